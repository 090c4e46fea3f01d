// Download tasks. The file transfer client is not part of this build: a
// download task reports failure and is dropped, and nothing stored is
// resumed.
#include "download.h"

#include <cstdlib>

#include "logger.h"

int download_at_once_flag;
char *imageptr;
int dl_len;
int imagetype;

int handle_download(TaskNode *node)
{
    LOG(LOG_NOTICE, MOD_SESSION, "download task error\n");
    free_task_node(node);
    return -1;
}

int handle_download_task(TR_download *, TaskNode *)
{
    LOG(LOG_NOTICE, MOD_SESSION, "handle_download_task failed\n");
    return -1;
}

int init_download_phase1(TaskNode *)
{
    return -1;
}

int init_download_phase2(void)
{
    return 0;
}
