// AddObject and DeleteObject.
#include "object.h"

#include <cstring>

#include "TRF_param.h"
#include "board.h"
#include "global_res.h"
#include "logger.h"

namespace {

// Steps 1 to 4 of AddObject: the multi-instance object at path that may
// take one more instance, or nullptr (logged).
TRFObject *addable_object(const char *path)
{
    const size_t len = strlen(path);
    auto *obj = len > 0 && path[len - 1] == '.' ? static_cast<TRFObject *>(param_search(path)) : nullptr;
    if (obj == nullptr || (obj->name[0] >= '0' && obj->name[0] <= '9')) {
        LOG(LOG_FAIL, MOD_SESSION, "Object path is invalid!\n");
        return nullptr;
    }
    if (obj->rw == 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Object %s is not writable\n", path);
        return nullptr;
    }
    const TRFObject *tmpl = obj->next_layer;
    if (tmpl == nullptr || strcmp(tmpl->name, "0") != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "in param.xml the %s the next layer obj name is not \"0\"!\n", path);
        return nullptr;
    }
    int instances = 0;
    for (const TRFObject *i = tmpl->next; i != nullptr; i = i->next)
        ++instances;
    if (instances >= obj->max) {
        LOG(LOG_FAIL, MOD_SESSION, "device exist multi object num is equal to or more than max isntance!\n");
        return nullptr;
    }
    return obj;
}

} // namespace

int init_addobj(const char *path)
{
    pthread_mutex_lock(&tree_lock);
    int rc = -1;
    TRFObject *obj = addable_object(path);
    if (obj != nullptr) {
        auto fn = reinterpret_cast<board_object_fn>(board_symbol(obj->obj_dev_func, MOD_SESSION));
        if (fn != nullptr) {
            int number = 0;
            int locate[4];
            memcpy(locate, obj->locate, sizeof locate);
            (void)fn(BOARD_ADD, &number, locate); // the result is not checked at start-up
            rc = add_object_tree(number, obj);
            if (rc == 0)
                LOG(LOG_TRACE, MOD_SESSION, "add object %d success!\n", number);
        }
    }
    pthread_mutex_unlock(&tree_lock);
    return rc;
}
