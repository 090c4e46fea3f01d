// init_cpe: creates the agent's global resources in their fixed order.
#include "init.h"

#include <cstdint>
#include <cstdio>
#include <dlfcn.h>

#include "CLI.h"
#include "TRF_param.h"
#include "agent_conf.h"
#include "board.h"
#include "cfgdb.h"
#include "cpe_req_list.h"
#include "diagnostics.h"
#include "event.h"
#include "global_res.h"
#include "logger.h"
#include "qbuf.h"
#include "router_root.h"
#include "stun_conf.h"
#include "tls.h"

namespace {

constexpr unsigned int kCdbidTr181 = 0x30000a;

#define FAIL_IF(cond, ...)                                                                                             \
    do {                                                                                                               \
        if (cond) {                                                                                                    \
            LOG(LOG_FAIL, MOD_STARTUP, __VA_ARGS__);                                                                   \
            return -1;                                                                                                 \
        }                                                                                                              \
    } while (0)

void read_tr181(void)
{
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return;
    (void)read_cfgdb(h, kCdbidTr181, &tr181, 4, CDB_R_ZERO);
    close_cfgdb(h);
}

// The limit of one message; a missing or non-positive key keeps the
// default.
void read_max_reply_size(void)
{
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return;
    int32_t limit = 0;
    if (read_cfgdb(h, CDBID_MAX_REPLY_SIZE, &limit, 4, CDB_R_ZERO) >= 0 && limit > 0)
        max_reply_size = static_cast<size_t>(limit);
    close_cfgdb(h);
}

int open_board_library(void)
{
    char path[512];
    if (router_path(path, sizeof path, "/lib/libboard.so") != 0) {
        LOG(LOG_FAIL, MOD_STARTUP, "the path of the device library is too long\n");
        return -1;
    }
    handle = dlopen(path, RTLD_LAZY);
    if (handle == nullptr) {
        const char *err = dlerror();
        LOG(LOG_FAIL, MOD_STARTUP, "%s\n", err != nullptr ? err : path);
        return -1;
    }
    return 0;
}

int call_init_cfgdb(void)
{
    auto fn = reinterpret_cast<board_void_fn>(board_symbol("init_cfgdb", MOD_STARTUP));
    return fn != nullptr && fn() == 0 ? 0 : -1;
}

// The settings the start-up writes (the device library's defaults, the
// copies of the configuration files, the agent's and STUN settings) go to
// disk in one synced transaction when this ends, or, after a power cut
// before that, not at all. Ended before any thread starts.
class StartupBatch {
public:
    StartupBatch() : handle_(open_cfgdb(nullptr, 0))
    {
        if (handle_ > 0 && begin_batch_cfgdb(handle_) != 0)
            LOG(LOG_FAIL, MOD_STARTUP, "begin_batch_cfgdb failed\n");
        else
            batched_ = handle_ > 0;
    }
    ~StartupBatch() { end(); }
    StartupBatch(const StartupBatch &) = delete;
    StartupBatch &operator=(const StartupBatch &) = delete;

    // Commits; 0 or -1.
    int end()
    {
        int rc = 0;
        if (batched_ && end_batch_cfgdb(handle_, 1) != 0) {
            LOG(LOG_FAIL, MOD_STARTUP, "the start-up settings could not be stored\n");
            rc = -1;
        }
        batched_ = false;
        if (handle_ > 0)
            close_cfgdb(handle_);
        handle_ = 0;
        return rc;
    }

private:
    int handle_;
    bool batched_ = false;
};

} // namespace

int init_cpe(void)
{
    read_tr181();
    if (init_conf_path() != 0) {
        printf("Invoke init_conf_path() failed\n");
        return -1;
    }
    if (init_logger() != 0) {
        printf("initialize logger failed\n");
        return -1;
    }
    if (open_board_library() != 0)
        return -1;
    StartupBatch batch;
    FAIL_IF(call_init_cfgdb() != 0, "Initialize cfgdb failed\n");
    FAIL_IF(init_event_list() != 0, "Initialize event_list_head failed\n");
    FAIL_IF(init_changed_param_name_list() != 0, "Initialize changed_param_name_list_head failed\n");
    FAIL_IF(pthread_mutex_init(&tree_lock, nullptr) != 0, "Init Mutex tree_lock failed.\n");
    FAIL_IF(sem_init(&SEM_SEND, 0, 0) != 0, "Semaphore SEM_SEND initialization failed\n");
    FAIL_IF(sem_init(&SEM_RECV, 0, 0) != 0, "Semaphore SEM_RECV initialization failed\n");
    FAIL_IF(sem_init(&SEM_INFORM, 0, 0) != 0, "Semaphore SEM_INFORM initialization failed\n");
    FAIL_IF(sem_init(&SEM_CONNECTED, 0, 1) != 0, "Semaphore SEM_CONNECTED initialization failed\n");
    FAIL_IF(sem_init(&SEM_HANDLER_ABORT, 0, 0) != 0, "Semaphore SEM_HANDLER_ABORT initialization failed\n");
    FAIL_IF(init_object_tree() != 0, "initialize object tree failed\n");
    // The TLS files: reported now when unusable; sessions then fail and retry.
    tls_set_model_files(ca_cert_path, client_cert_path, client_key_path);
    (void)tls_check_settings();
    FAIL_IF(init_agent_conf() != 0, "Initialize agent_conf failed.\n");
    FAIL_IF(init_stun_conf() != 0, "Init stun_conf failed.\n");
    (void)check_first_install(); // its record goes with the other settings
    FAIL_IF(batch.end() != 0, "Storing the start-up settings failed.\n");
    FAIL_IF(init_dldiag_info() != 0, "Initialize dldiag_info failed.\n");
    FAIL_IF(init_uldiag_info() != 0, "Initialize uldiag_info failed.\n");
    FAIL_IF(init_udpdiag_info() != 0, "Initialize udpdiag_info failed.\n");
    FAIL_IF(init_iv() != 0, "Invoke init_iv() failed.\n");
    FAIL_IF(init_timer() != 0, "Initialize thread p_timer failed\n");
    FAIL_IF(init_try_time() != 0, "Invoke init_try_time() failed\n");
    FAIL_IF(init_list_member(&empty_qbuf_list) != 0, "Initialize empty_qbuf_head failed\n");
    FAIL_IF(init_list_member(&send_qbuf_list) != 0, "Initialize send_qbuf_head failed\n");
    FAIL_IF(init_list_member(&recv_qbuf_list) != 0, "Initialize recv_qbuf_head failed\n");
    FAIL_IF(empty_qbuf_list.create(&empty_qbuf_list, QBUF_POOL_SIZE) != 0, "Initialize empty_qbuf_head failed.\n");
    read_max_reply_size();
    FAIL_IF(init_request() != 0, "Initialize cpe_req_list_head failed\n");
    return 0;
}
