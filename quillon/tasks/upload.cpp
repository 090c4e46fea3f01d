// The Upload RPC and the upload task: the RPC answers at once and queues
// the task; after the session the task sends the file and reports the
// result with a TransferComplete.
#include "upload.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cpe_req_list.h"
#include "download.h"
#include "event_list.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "rpc_util.h"
#include "soap_fault.h"
#include "soapgen.h"
#include "tc_queue.h"
#include "transfer.h"

void get_ul_param(mxml_node_t *element, TR_upload *args)
{
    for (mxml_node_t *e = first_elem(element); e != nullptr; e = next_elem(e)) {
        const char *name = mxmlGetElement(e);
        if (name == nullptr)
            continue;
        const char *text = elem_text(e);
        const bool empty = text == nullptr || text[0] == '\0';
        if (strcmp(name, "CommandKey") == 0) {
            if (empty)
                LOG(LOG_NOTICE, MOD_SESSION, "the CommandKey is empty!\n");
            else
                (void)copy_field(args->command_key, sizeof args->command_key, text);
        } else if (strcmp(name, "Username") == 0 || strcmp(name, "Password") == 0) {
            char *field = name[0] == 'U' ? args->username : args->password;
            if (!empty)
                (void)copy_field(field, TR_TEXT_SIZE, text);
        } else if (strcmp(name, "FileType") == 0 || strcmp(name, "URL") == 0 || strcmp(name, "DelaySeconds") == 0) {
            if (empty) {
                LOG(LOG_FAIL, MOD_SESSION, "element child is NULL, fail!\n");
                return;
            }
            if (name[0] == 'F')
                (void)copy_field(args->file_type, sizeof args->file_type, text);
            else if (name[0] == 'U')
                (void)copy_field(args->url, sizeof args->url, text);
            else
                args->delay_seconds = atoi(text);
        }
    }
}

int trf_upload(const TR_upload *args, uint32_t *start_time, uint32_t *complete_time)
{
    *start_time = static_cast<uint32_t>(time(nullptr));
    const int rc = dev_upload(args->file_type, args->url, args->username, args->password);
    *complete_time = static_cast<uint32_t>(time(nullptr));
    return rc;
}

int gen_ul_resp(void)
{
    const DlStatus status = {1, 0, 0};
    return gen_transfer_resp("UploadResponse", &status);
}

namespace {

// The result record of the upload queued in this session; session handler
// thread only.
uint32_t upload_result_id;

} // namespace

int process_ul(mxml_node_t *element)
{
    // One upload a session: the task list holds one.
    if (task_list_has("trf_upload")) {
        LOG(LOG_FAIL, MOD_SESSION, "an upload is already queued: refused\n");
        return fault_reply("Upload", 9004);
    }
    auto *up = static_cast<TR_upload *>(calloc(1, sizeof(TR_upload)));
    if (up == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Unable allocate memory for upload\n");
        return fault_reply("Upload", 9002);
    }
    get_ul_param(element, up);
    if (up->delay_seconds > 0)
        transfer_wait(static_cast<uint32_t>(up->delay_seconds));
    // Stored before the answer: from here on the upload is reported, also
    // after a crash or a reboot before it ran.
    TR_transfer result{};
    (void)copy_field(result.command_key, sizeof result.command_key, up->command_key);
    uint32_t id = 0;
    if (tc_add(TC_UPLOAD, &result, &id) != 0) {
        free(up);
        return fault_reply("Upload", 9004);
    }
    if (gen_ul_resp() != 0 || add_task_list("trf_upload", up) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Generate upload response failure\n");
        (void)tc_remove(id);
        free(up);
        return -1;
    }
    upload_result_id = id;
    return 0;
}

int handle_upload(TaskNode *node)
{
    auto *args = static_cast<TR_upload *>(node->func_param_struct);
    if (args == nullptr) {
        free_task_node(node);
        return -1;
    }
    TR_transfer t{};
    (void)copy_field(t.command_key, sizeof t.command_key, args->command_key);
    // An upload queued without its record gets one before it runs.
    uint32_t id = upload_result_id;
    upload_result_id = 0;
    if (id == 0 && tc_add(TC_UPLOAD, &t, &id) != 0) {
        free_task_node(node);
        return -1;
    }
    const int rc = trf_upload(args, &t.start_time, &t.complete_time);
    free_task_node(node);
    set_transfer_fault(&t, rc);
    return report_transfer_result(id, &t);
}
