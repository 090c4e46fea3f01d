#include "get_param_val.h"

#include "board.h"
#include "global_res.h"
#include "logger.h"
#include "router_root.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Appends "tracer error func_name is :NAME" to /tmp/tracer.
void trace_missing(const char *name)
{
    char path[PATH_MAX];
    if (router_path(path, sizeof path, "/tmp/tracer") != 0)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[256];
    const int n = std::snprintf(line, sizeof line, "tracer error func_name is :%.200s\n", name);
    if (n > 0)
        (void)!write(fd, line, static_cast<size_t>(n));
    close(fd);
}

} // namespace

int call_dev_func(const char *name, int op, void *value, int *locate)
{
    if (name == nullptr || name[0] == '\0' || handle == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "ERROR : %s , func_name = %s\n", "the device library is not open",
            name != nullptr ? name : "");
        trace_missing(name != nullptr ? name : "");
        return -1;
    }
    dlerror();
    auto fn = reinterpret_cast<board_param_fn>(dlsym(handle, name));
    if (fn == nullptr) {
        const char *err = dlerror();
        LOG(LOG_FAIL, MOD_SESSION, "ERROR : %s , func_name = %s\n", err != nullptr ? err : "undefined symbol", name);
        trace_missing(name);
        return -1;
    }
    return fn(op, value, locate);
}
