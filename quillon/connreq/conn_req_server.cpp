// The HTTP connection request server.
#include "conn_req_server.h"

#include "global_res.h"
#include "logger.h"

// Written once by init_CRS.
pthread_t p_CRS;

namespace {

// The server itself is not part of this build: the thread exists, accepts
// nothing and stays idle, so no connection request can start a session.
void *conn_req_ser(void *)
{
    LOG(LOG_NOTICE, MOD_SESSION, "connection request server is not available in this build\n");
    idle_forever();
}

} // namespace

int init_CRS(void)
{
    return start_thread_classified(&p_CRS, conn_req_ser, nullptr, "p_CRS", MOD_SESSION);
}
