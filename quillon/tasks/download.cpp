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
#include "event.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "rpc_util.h"
#include "soap_fault.h"
#include "soapgen.h"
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
constexpr int kSendWaitSeconds = 60;   // bound of the wait for the session's first message

template <typename Fn> Fn task_fn(const char *name)
{
    return reinterpret_cast<Fn>(board_symbol(name, MOD_SESSION));
}

// Writes the image in memory by its type; 0 when written (or nothing to
// write), else the writer's result.
int write_image(board_data_fn config, board_data_fn web, board_data_fn flash)
{
    board_data_fn writer = imagetype == 3 ? config : imagetype == 2 ? web : imagetype == 1 ? flash : nullptr;
    if (writer == nullptr || imageptr == nullptr)
        return 0;
    return writer(imageptr, dl_len);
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

int queue_transfer_complete(TR_transfer *t)
{
    char key[TR_COMMAND_KEY_SIZE];
    (void)copy_field(key, sizeof key, t->command_key);
    if (search_req_node("TransferComplete") != nullptr || add_req("TransferComplete", t) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Add TransferComplete request failed\n");
        free(t);
        return -1;
    }
    if (add_event("7 TRANSFER COMPLETE", key) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Add Transfer Complete node in event_list failed\n");
        return -1;
    }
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
    if (down->file_size <= kAtOnceSize && down->delay_seconds <= kAtOnceDelay) {
        download_at_once_flag = 1;
        DlStatus st = {1, 0, 0};
        const int rc = trf_download(down, &st.start_time, &st.complete_time);
        if (rc != 0 && rc != 9010 && rc != 9018) {
            free(down);
            return fault_reply("download", rc);
        }
        TR_transfer result{};
        (void)copy_field(result.command_key, sizeof result.command_key, down->command_key);
        free(down);
        result.start_time = st.start_time;
        result.complete_time = st.complete_time;
        result.fault_struct.fault_code = rc;
        if (rc != 0)
            (void)transfer_fault_string(rc, result.fault_struct.fault_string, sizeof result.fault_struct.fault_string);
        if (gen_dl_resp(&st) != 0 || add_task_list("trf_download", nullptr) != 0) {
            free_image();
            return -1;
        }
        if (write_dl_conf(dl_conf_path, DL_FLAG_TRANSFER, &result) != 0) {
            LOG(LOG_FAIL, MOD_SESSION, "Write doamload to dl_conf failed\n");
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
    // A download already queued in this session keeps its own arguments.
    if (!task_list_holds(down))
        free(down);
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
        free_image();
        return -1;
    }
    LOG(LOG_TRACE, MOD_SESSION, "Delete download task success\n");
    (void)write_task_to_file();
    if (write_image(config, web, flash) != 0)
        LOG(LOG_FAIL, MOD_SESSION, "write the downloaded file failed\n");
    free_image();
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
    auto *t = static_cast<TR_transfer *>(calloc(1, sizeof(TR_transfer)));
    if (t == nullptr)
        return -1;
    const int rc = trf_download(args, &t->start_time, &t->complete_time);
    (void)copy_field(t->command_key, sizeof t->command_key, args->command_key);
    if (rc != 0) {
        t->fault_struct.fault_code = rc;
        if (!transfer_fault_string(rc, t->fault_struct.fault_string, sizeof t->fault_struct.fault_string)) {
            free(t);
            return -1;
        }
        if (queue_transfer_complete(t) != 0)
            return -1;
        sem_post(&SEM_INFORM);
        // Reported: a download still stored for a later start is not run
        // and reported a second time.
        if (flag_dl_conf(dl_conf_path) == DL_FLAG_DOWNLOAD) {
            DlConfRecord stale{};
            (void)read_dl_conf(dl_conf_path, &stale);
            explicit_bzero(&stale, sizeof stale);
        }
        return -3;
    }
    bool stored = true;
    if (imagetype == 3 || imagetype == 2) {
        if ((imagetype == 3 ? config : web)(imageptr, dl_len) != 0) {
            t->fault_struct.fault_code = 9002;
            (void)copy_field(t->fault_struct.fault_string, sizeof t->fault_struct.fault_string, "Internal error");
        }
        stored = write_dl_conf(dl_conf_path, DL_FLAG_TRANSFER, t) == 0;
    } else if (imagetype == 1) {
        stored = write_dl_conf(dl_conf_path, DL_FLAG_TRANSFER, t) == 0;
        if (stored && flash(imageptr, dl_len) != 0) {
            t->fault_struct.fault_code = 9002;
            (void)copy_field(t->fault_struct.fault_string, sizeof t->fault_struct.fault_string, "Internal error");
            stored = write_dl_conf(dl_conf_path, DL_FLAG_TRANSFER, t) == 0;
        }
    }
    free(t);
    free_image();
    if (!stored)
        return -1;
    LOG(LOG_NOTICE, MOD_SESSION, "Success download then will reboot system\n");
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
    const int flag = flag_dl_conf(dl_conf_path);
    if (flag == DL_FLAG_TRANSFER) {
        LOG(LOG_NOTICE, MOD_SESSION, "The flag of %s is 1 (TransferComplete)\n", dl_conf_path);
        DlConfRecord rec{};
        auto *t = static_cast<TR_transfer *>(calloc(1, sizeof(TR_transfer)));
        if (t == nullptr || read_dl_conf(dl_conf_path, &rec) != 0 || rec.flag != DL_FLAG_TRANSFER) {
            LOG(LOG_FAIL, MOD_SESSION, "Invode read_dl_conf() failed\n");
            free(t);
            return 0;
        }
        *t = rec.transfer;
        (void)queue_transfer_complete(t);
        return 0;
    }
    if (flag != DL_FLAG_DOWNLOAD)
        return 0;
    // Let the session's first message go out before the transfer.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kSendWaitSeconds;
    int waited;
    do
        waited = sem_timedwait(&SEM_SEND, &deadline);
    while (waited != 0 && errno == EINTR);
    if (waited == 0)
        sem_post(&SEM_SEND);
    DlConfRecord rec{};
    if (read_dl_conf(dl_conf_path, &rec) != 0 || rec.flag != DL_FLAG_DOWNLOAD)
        return 0;
    download_at_once_flag = 0;
    (void)handle_download_task(&rec.download, nullptr);
    explicit_bzero(&rec, sizeof rec);
    return 0;
}
