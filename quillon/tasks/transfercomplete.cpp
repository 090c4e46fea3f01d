// TransferComplete requests and the ACS's answers to them.
#include "transfercomplete.h"

#include <cstdlib>
#include <cstring>

#include "cpe_req_list.h"
#include "event_list.h"
#include "fixed_str.h"
#include "logger.h"
#include "soapgen.h"
#include "tc_queue.h"

namespace {

mxml_node_t *time_element(mxml_node_t *parent, const char *name, uint32_t seconds)
{
    char text[CWMP_TIME_SIZE];
    if (format_time(static_cast<time_t>(seconds), text) != 0)
        return nullptr;
    return gen_text_element(parent, name, text);
}

mxml_node_t *build(const TR_transfer *r)
{
    mxml_node_t *method = gen_soap_frame("TransferComplete");
    if (method == nullptr || gen_text_element(method, "CommandKey", r->command_key) == nullptr)
        return nullptr;
    mxml_node_t *fault = mxmlNewElement(method, "FaultStruct");
    if (fault == nullptr)
        return nullptr;
    mxml_node_t *code = mxmlNewElement(fault, "FaultCode");
    if (code == nullptr || mxmlNewInteger(code, r->fault_struct.fault_code) == nullptr)
        return nullptr;
    char fault_string[TR_FAULT_STRING_SIZE];
    (void)copy_field(fault_string, sizeof fault_string, r->fault_struct.fault_string);
    if (gen_text_element(fault, "FaultString", fault_string) == nullptr)
        return nullptr;
    if (time_element(method, "StartTime", r->start_time) == nullptr ||
        time_element(method, "CompleteTime", r->complete_time) == nullptr)
        return nullptr;
    return method;
}

} // namespace

int gen_tran_comp_method(const TR_transfer *record)
{
    if (record == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "generate transfercomplete argument failed\n");
        return -1;
    }
    // The request carries its own cwmp:ID; the header values of the ACS's
    // message being answered are put back afterwards.
    const uint16_t saved_have = have_soap_head;
    char saved_id[HEADER_ID_SIZE];
    (void)copy_field(saved_id, sizeof saved_id, header_id_val);
    have_soap_head = 1;
    (void)copy_field(header_id_val, sizeof header_id_val, TRANSFER_COMPLETE_ID);
    const bool built = build(record) != nullptr;
    have_soap_head = saved_have;
    (void)copy_field(header_id_val, sizeof header_id_val, saved_id);
    if (!built) {
        LOG(LOG_FAIL, MOD_SESSION, "generate transfercomplete argument failed\n");
        return -1;
    }
    return 0;
}

int process_tran_comp_resp(mxml_node_t *)
{
    if (strcmp(header_id_val, TRANSFER_COMPLETE_ID) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "ID value is error in transfercompleter response\n");
        return -1;
    }
    header_id_val[0] = '\0';
    have_soap_head = 0;
    // The answer is for the oldest TransferComplete sent.
    CpeRequest *req = nullptr;
    for (CpeRequest *r = cpe_req_list_head.next; r != &cpe_req_list_head && req == nullptr; r = r->next)
        if (r->sent == 1 && strcmp(r->name, "TransferComplete") == 0)
            req = r;
    if (req == nullptr)
        req = search_req_node("TransferComplete");
    if (req == nullptr) {
        LOG(LOG_NOTICE, MOD_SESSION, "Can't Find TransferComplete node\n");
        return 0;
    }
    del_req(req);
    LOG(LOG_TRACE, MOD_SESSION, "Delete transfercomplete req_list successfully\n");
    return 0;
}

int load_transfer_results(void)
{
    TcQueuePtr q(tc_queue_new());
    if (q == nullptr || tc_load(q.get()) != 0)
        return -1;
    int rc = 0;
    for (int i = 0; i < q->count; ++i) {
        const TcResult &r = q->results[i];
        if (r.state != TC_DONE)
            continue;
        auto *t = static_cast<TR_transfer *>(malloc(sizeof(TR_transfer)));
        if (t == nullptr)
            return -1;
        *t = r.transfer;
        const int added = add_transfer_req(t, r.id);
        if (added != 0)
            free(t);
        if (added < 0 || add_event("7 TRANSFER COMPLETE", r.transfer.command_key) != 0) {
            LOG(LOG_FAIL, MOD_SESSION, "Add TransferComplete request failed\n");
            rc = -1;
        }
    }
    return rc;
}
