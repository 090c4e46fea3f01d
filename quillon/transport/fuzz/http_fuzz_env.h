// Process set-up shared by the HTTP fuzz targets: a temporary ROUTER_ROOT
// for the redirect keys, the retry schedule's state, a silent logger.
#ifndef QUILLON_TRANSPORT_FUZZ_HTTP_FUZZ_ENV_H
#define QUILLON_TRANSPORT_FUZZ_HTTP_FUZZ_ENV_H

#include "event_list.h"
#include "global_res.h"
#include "logger.h"

#include <cstdlib>
#include <filesystem>
#include <semaphore.h>

inline void http_fuzz_init()
{
    def_level = 0;
    static char root[] = "/tmp/quillon-http-fuzz-XXXXXX";
    if (mkdtemp(root) != nullptr) {
        setenv("ROUTER_ROOT", root, 1);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
    }
    (void)init_try_time();
    set_max_try_time(3);
    sem_init(&SEM_INFORM, 0, 0);
    (void)init_event_list();
}

// Frees what one input may have left behind.
inline void http_fuzz_reset()
{
    (void)del_event("M RETRY CONNECT");
}

#endif
