// The upload task. The file transfer client is not part of this build: the
// task reports failure and is dropped.
#include "upload.h"

#include "logger.h"

int handle_upload(TaskNode *node)
{
    LOG(LOG_NOTICE, MOD_SESSION, "upload task dropped\n");
    free_task_node(node);
    return -1;
}
