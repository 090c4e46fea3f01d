// The pending request list.
#include "cpe_req_list.h"

#include <cstdlib>
#include <cstring>

#include "event_list.h"
#include "fixed_str.h"
#include "logger.h"
#include "tc_queue.h"
#include "transfercomplete.h"

// Sentinel; see cpe_req_list.h for who may touch the list.
CpeRequest cpe_req_list_head;

int init_request(void)
{
    cpe_req_list_head.next = &cpe_req_list_head;
    cpe_req_list_head.prev = &cpe_req_list_head;
    return 0;
}

namespace {

// Appends a request for name that takes data. 0 or -1.
int append_req(const char *name, void *data, uint32_t result_id)
{
    auto *r = static_cast<CpeRequest *>(calloc(1, sizeof(CpeRequest)));
    if (r == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't allocate enough memory for cpe_req_list\n");
        return -1;
    }
    copy_field(r->name, sizeof r->name, name);
    r->data = data;
    r->result_id = result_id;
    r->next = &cpe_req_list_head;
    r->prev = cpe_req_list_head.prev;
    cpe_req_list_head.prev->next = r;
    cpe_req_list_head.prev = r;
    return 0;
}

} // namespace

int add_req(const char *name, void *data)
{
    if (search_req_node(name) != nullptr)
        return 0;
    return append_req(name, data, 0);
}

int add_transfer_req(TR_transfer *t, uint32_t id)
{
    for (const CpeRequest *r = cpe_req_list_head.next; r != &cpe_req_list_head; r = r->next)
        if (r->result_id == id && strcmp(r->name, "TransferComplete") == 0)
            return 1;
    return append_req("TransferComplete", t, id);
}

int count_req_list(const CpeRequest *head)
{
    int n = 0;
    for (const CpeRequest *r = head->next; r != head; r = r->next)
        ++n;
    return n;
}

CpeRequest *search_req_node(const char *name)
{
    if (cpe_req_list_head.next == &cpe_req_list_head) {
        LOG(LOG_TRACE, MOD_SESSION, "requset list have no request node\n");
        return nullptr;
    }
    for (CpeRequest *r = cpe_req_list_head.next; r != &cpe_req_list_head; r = r->next)
        if (strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

int count_unsent_req(void)
{
    int n = 0;
    for (const CpeRequest *r = cpe_req_list_head.next; r != &cpe_req_list_head; r = r->next)
        n += r->sent == 0 ? 1 : 0;
    return n;
}

CpeRequest *first_unsent_req(void)
{
    for (CpeRequest *r = cpe_req_list_head.next; r != &cpe_req_list_head; r = r->next)
        if (r->sent == 0)
            return r;
    return nullptr;
}

void req_list_new_session(void)
{
    for (CpeRequest *r = cpe_req_list_head.next; r != &cpe_req_list_head; r = r->next)
        r->sent = 0;
}

int insert_request(CpeRequest *request, mxml_node_t *)
{
    if (strcmp(request->name, "TransferComplete") != 0)
        return 0;
    // gen_tran_comp_method builds into xmlroot, the document being sent.
    if (gen_tran_comp_method(static_cast<const TR_transfer *>(request->data)) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Insert TransferComplete method failure");
        return -1;
    }
    return 0;
}

void del_req(CpeRequest *request)
{
    const bool transfer = strcmp(request->name, "TransferComplete") == 0;
    if (transfer && request->result_id != 0 && tc_remove(request->result_id) != 0)
        LOG(LOG_FAIL, MOD_SESSION, "transfer result %u stays stored\n", request->result_id);
    request->prev->next = request->next;
    request->next->prev = request->prev;
    free(request->data);
    free(request);
    // The transfers' event goes with the last of their results.
    if (transfer && search_req_node("TransferComplete") == nullptr)
        (void)del_event("7 TRANSFER COMPLETE");
}
