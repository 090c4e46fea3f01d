// The STUN client.
#include "stun_client.h"

#include "global_res.h"
#include "logger.h"

// Written once by init_stun.
pthread_t p_stun;

namespace {

// The client itself is not part of this build: the thread sends nothing and
// stays idle.
void *stun_client(void *)
{
    LOG(LOG_NOTICE, MOD_STUN, "STUN client is not available in this build\n");
    idle_forever();
}

} // namespace

int init_stun(void)
{
    return start_thread_classified(&p_stun, stun_client, nullptr, "p_stun", MOD_STUN);
}
