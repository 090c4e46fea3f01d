// The Download RPC and the download tasks: a file transferred during the
// session waits in memory to be written to flash after it; a deferred one
// is transferred after the session or, for a long delay, when stored
// downloads are resumed; the result reaches the ACS in a TransferComplete.
#include "download.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <semaphore.h>

#include "CLI.h"
#include "TRF_param.h"
#include "agent_conf.h"
#include "board.h"
#include "cpe_req_list.h"
#include "event_list.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "rpc_util.h"
#include "soap_fault.h"
#include "soapgen.h"
#include "tc_queue.h"
#include "transfer.h"

int download_at_once_flag;
char *imageptr;
int dl_len;
int imagetype;
int transfer_second_ms = 1000;

namespace {

constexpr uint32_t kWaitLimit = 200;   // a longer DelaySeconds is not waited out in the RPC
constexpr uint32_t kAtOnceSize = 99;   // at once only up to this FileSize
constexpr uint32_t kAtOnceDelay = 69;  // and up to this DelaySeconds

template <typename Fn> Fn task_fn(const char *name)
{
    return reinterpret_cast<Fn>(board_symbol(name, MOD_SESSION));
}

// The result record of the image in memory (0: none) and its values so
// far; the image's owner: the session handler thread, or the event loop
// while it holds the connection slot.
uint32_t image_result_id;
TR_transfer image_result;

// Writes the image in memory by its type: 0 when written, else the fault
// to report: the writer's own when it returned a CWMP fault code, else 9002;
// 9018 for a type no writer takes.
int write_image(board_data_fn config, board_data_fn web, board_data_fn flash)
{
    board_data_fn writer = imagetype == 3 ? config : imagetype == 2 ? web : imagetype == 1 ? flash : nullptr;
    if (writer == nullptr || imageptr == nullptr)
        return 9018;
    const int rc = writer(imageptr, dl_len);
    if (rc == 0)
        return 0;
    LOG(LOG_FAIL, MOD_SESSION, "write the downloaded file failed: %d\n", rc);
    char text[TR_FAULT_STRING_SIZE];
    return rc >= 9000 && rc <= 9899 && get_fault_string(rc, text, sizeof text) == 0 ? rc : 9002;
}

// Drops the image in memory; its record, when it still waits, gets the
// outcome code (0: written).
void drop_image(int code)
{
    if (image_result_id != 0) {
        set_transfer_fault(&image_result, code);
        if (tc_finish(image_result_id, &image_result) != 0)
            LOG(LOG_FAIL, MOD_SESSION, "the result of %s was not stored\n", image_result.command_key);
        image_result_id = 0;
    }
    free_image();
}

mxml_node_t *time_or_unknown(mxml_node_t *parent, const char *name, uint32_t seconds)
{
    // An empty dateTime is not valid CWMP: a time not known is the
    // Unknown Time.
    if (seconds == 0)
        return gen_text_element(parent, name, CWMP_UNKNOWN_TIME);
    char text[CWMP_TIME_SIZE];
    if (format_time(static_cast<time_t>(seconds), text) != 0)
        return nullptr;
    return gen_text_element(parent, name, text);
}

} // namespace

void set_transfer_fault(TR_transfer *t, int code)
{
    t->fault_struct.fault_code = code;
    t->fault_struct.fault_string[0] = '\0';
    if (code != 0 && !transfer_fault_string(code, t->fault_struct.fault_string, sizeof t->fault_struct.fault_string))
        (void)copy_field(t->fault_struct.fault_string, sizeof t->fault_struct.fault_string, "Internal error");
}

bool transfer_fault_string(int code, char *out, size_t size)
{
    if (code == 9018) {
        (void)copy_field(out, size, "File corrupted or otherwise unusable");
        return true;
    }
    if (get_fault_string(code, out, size) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Unknow this fault code\n");
        return false;
    }
    return true;
}

int report_transfer_result(uint32_t id, const TR_transfer *t)
{
    if (tc_finish(id, t) != 0)
        return -1;
    if (add_event("7 TRANSFER COMPLETE", t->command_key) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Add Transfer Complete node in event_list failed\n");
        return -1;
    }
    sem_post(&SEM_INFORM);
    return 0;
}

void transfer_wait(uint32_t seconds)
{
    uint64_t ms = static_cast<uint64_t>(seconds) * static_cast<uint64_t>(transfer_second_ms);
    timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void get_dl_param(mxml_node_t *element, TR_download *args)
{
    for (mxml_node_t *e = first_elem(element); e != nullptr; e = next_elem(e)) {
        const char *name = mxmlGetElement(e);
        const char *text = elem_text(e);
        if (name == nullptr || text == nullptr)
            continue;
        const struct {
            const char *name;
            char *field;
            size_t size;
        } texts[] = {
            {"CommandKey", args->command_key, sizeof args->command_key},
            {"FileType", args->file_type, sizeof args->file_type},
            {"URL", args->url, sizeof args->url},
            {"Username", args->username, sizeof args->username},
            {"Password", args->password, sizeof args->password},
            {"TargetFileName", args->target_file_name, sizeof args->target_file_name},
            {"SuccessURL", args->success_url, sizeof args->success_url},
            {"FailureURL", args->failure_url, sizeof args->failure_url},
        };
        for (const auto &t : texts)
            if (strcmp(name, t.name) == 0)
                (void)copy_field(t.field, t.size, text);
        if (strcmp(name, "FileSize") == 0)
            args->file_size = static_cast<uint32_t>(atoi(text));
        else if (strcmp(name, "DelaySeconds") == 0)
            args->delay_seconds = static_cast<uint32_t>(atoi(text));
    }
}

int trf_download(TR_download *args, uint32_t *start_time, uint32_t *complete_time)
{
    *start_time = static_cast<uint32_t>(time(nullptr));
    const int rc = dev_download_file(args);
    *complete_time = static_cast<uint32_t>(time(nullptr));
    return rc;
}

int gen_transfer_resp(const char *name, const DlStatus *status)
{
    mxml_node_t *method = gen_soap_frame(name);
    mxml_node_t *s = method != nullptr ? mxmlNewElement(method, "Status") : nullptr;
    if (s == nullptr || mxmlNewInteger(s, status->status) == nullptr ||
        time_or_unknown(method, "StartTime", status->start_time) == nullptr ||
        time_or_unknown(method, "CompleteTime", status->complete_time) == nullptr) {
        if (method != nullptr)
            drop_reply(method);
        return -1;
    }
    return 0;
}

int gen_dl_resp(const DlStatus *status)
{
    return gen_transfer_resp("DownloadResponse", status);
}

int process_dl(mxml_node_t *element)
{
    auto *down = static_cast<TR_download *>(calloc(1, sizeof(TR_download)));
    if (down == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Unable allocate memory for down\n");
        append_trace("process_dl Unable allocate memory for down\n");
        return -1;
    }
    get_dl_param(element, down);
    if (down->delay_seconds <= kWaitLimit)
        transfer_wait(down->delay_seconds);
    const bool long_delay = down->delay_seconds > kWaitLimit;
    const bool at_once = down->file_size <= kAtOnceSize && down->delay_seconds <= kAtOnceDelay;
    // One deferred download at a time: the download state record holds one.
    if (!at_once && (task_list_has("trf_download") || flag_dl_conf(dl_conf_path) == DL_FLAG_DOWNLOAD)) {
        LOG(LOG_FAIL, MOD_SESSION, "a download is already waiting: %s refused\n", down->command_key);
        free(down);
        return fault_reply("download", 9004);
    }
    if (at_once) {
        // A later image replaces an earlier one of the same session.
        drop_image(9010);
        download_at_once_flag = 1;
        TR_transfer result{};
        (void)copy_field(result.command_key, sizeof result.command_key, down->command_key);
        const int rc = trf_download(down, &result.start_time, &result.complete_time);
        free(down);
        if (rc != 0 && rc != 9010 && rc != 9018)
            return fault_reply("download", rc);
        // The image waits for its write after the session: its record says
        // so until then. A failed transfer's result is known now.
        set_transfer_fault(&result, rc);
        uint32_t id = 0;
        if (tc_add(rc == 0 ? TC_DOWNLOAD : TC_DONE, &result, &id) != 0) {
            free_image();
            return fault_reply("download", 9004);
        }
        if (rc == 0) {
            image_result_id = id;
            image_result = result;
        }
        const DlStatus st = {1, result.start_time, result.complete_time};
        if (gen_dl_resp(&st) != 0 || add_task_list("trf_download", nullptr) != 0) {
            drop_image(9002);
            return -1;
        }
        return 0;
    }
    download_at_once_flag = 0;
    const DlStatus st = {1, 0, 0};
    if (gen_dl_resp(&st) != 0) {
        append_trace("tracer process_dlDownload Download successful gen_dl_resp!=0 free down:4 error  \n");
        free(down);
        return -1;
    }
    if (long_delay) {
        append_trace("tracer process_dlDownload Download successful ready write_dl_conf to free down\n");
        const int rc = write_dl_conf(dl_conf_path, DL_FLAG_DOWNLOAD, down);
        free(down);
        if (rc != 0) {
            LOG(LOG_FAIL, MOD_SESSION, "Write doamload to dl_conf failed\n");
            return -1;
        }
        return 0;
    }
    append_trace("tracer process_dlDownload Download successful ready add_task_list to free down  \n");
    if (add_task_list("trf_download", down) != 0) {
        append_trace("tracer process_dlDownload Download successful add_task_list!=0 free down:4 error  \n");
        free(down);
        return -1;
    }
    return 0;
}

int handle_download(TaskNode *node)
{
    if (download_at_once_flag == 0) {
        auto *args = static_cast<TR_download *>(node->func_param_struct);
        if (args == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "download task error\n");
            free_task_node(node);
            return -1;
        }
        if (handle_download_task(args, node) == 0)
            return 0;
        LOG(LOG_FAIL, MOD_SESSION, "handle_download_task failed\n");
        free_task_node(node);
        return -1;
    }
    const auto config = task_fn<board_data_fn>(dev_writestreamtoflash_func);
    const auto web = task_fn<board_data_fn>(dev_writestreamtoflash_web_func);
    const auto flash = task_fn<board_data_fn>(dev_flashimage_func);
    const auto reboot = task_fn<board_void_fn>(dev_reboot_func);
    free_task_node(node);
    if (config == nullptr || web == nullptr || flash == nullptr || reboot == nullptr) {
        drop_image(9002);
        return -1;
    }
    LOG(LOG_TRACE, MOD_SESSION, "Delete download task success\n");
    (void)write_task_to_file();
    // A transfer that failed left no image: its result is stored already,
    // and the device reboots all the same.
    drop_image(image_result_id != 0 ? write_image(config, web, flash) : 0);
    note_reboot_requested();
    (void)reboot();
    return 0;
}

int handle_download_task(TR_download *args, TaskNode *node)
{
    (void)node;
    const auto config = task_fn<board_data_fn>(dev_writestreamtoflash_func);
    const auto web = task_fn<board_data_fn>(dev_writestreamtoflash_web_func);
    const auto flash = task_fn<board_data_fn>(dev_flashimage_func);
    const auto reboot = task_fn<board_void_fn>(dev_reboot_func);
    if (config == nullptr || web == nullptr || flash == nullptr || reboot == nullptr)
        return -1;
    if (task_fn<board_void_fn>(dev_killallapps_func) == nullptr)
        return 9002;
    // The result record first, in progress; then the stored arguments are
    // let go: a cut-off transfer is reported, never run twice.
    TR_transfer t{};
    (void)copy_field(t.command_key, sizeof t.command_key, args->command_key);
    uint32_t id = 0;
    if (tc_add(TC_DOWNLOAD, &t, &id) != 0)
        return -1;
    if (clear_dl_conf(dl_conf_path) != 0)
        LOG(LOG_FAIL, MOD_SESSION, "the stored download was not let go\n");
    drop_image(9010);
    const int rc = trf_download(args, &t.start_time, &t.complete_time);
    if (rc != 0) {
        set_transfer_fault(&t, rc);
        return report_transfer_result(id, &t) == 0 ? -3 : -1;
    }
    set_transfer_fault(&t, write_image(config, web, flash));
    free_image();
    if (tc_finish(id, &t) != 0)
        return -1;
    LOG(LOG_NOTICE, MOD_SESSION, "Success download then will reboot system\n");
    note_reboot_requested();
    (void)reboot();
    return 0;
}

int init_download_phase1(TaskNode *node)
{
    if (flag_dl_conf(dl_conf_path) != DL_FLAG_DOWNLOAD)
        return -1;
    LOG(LOG_NOTICE, MOD_SESSION, "The flag of %s is 0 (Download)\n", dl_conf_path);
    DlConfRecord rec{};
    if (read_dl_conf(dl_conf_path, &rec) != 0 || rec.flag != DL_FLAG_DOWNLOAD)
        return -1;
    download_at_once_flag = 0;
    const int rc = handle_download_task(&rec.download, node);
    explicit_bzero(&rec, sizeof rec);
    return rc;
}

int init_download_phase2(void)
{
    if (flag_dl_conf(dl_conf_path) != DL_FLAG_DOWNLOAD)
        return 0;
    DlConfRecord rec{};
    if (read_dl_conf(dl_conf_path, &rec) != 0 || rec.flag != DL_FLAG_DOWNLOAD)
        return 0;
    LOG(LOG_NOTICE, MOD_SESSION, "The flag of %s is 0 (Download)\n", dl_conf_path);
    download_at_once_flag = 0;
    (void)handle_download_task(&rec.download, nullptr);
    explicit_bzero(&rec, sizeof rec);
    return 0;
}
