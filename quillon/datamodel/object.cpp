// AddObject and DeleteObject, and the one AddObject made at start-up.
#include "object.h"

#include <cstring>
#include <string>

#include "TRF_param.h"
#include "board.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "param_attri.h"
#include "rpc_handlers.h"
#include "rpc_util.h"
#include "set_param_val.h"
#include "soapgen.h"

namespace {

// read_obj_args keeps at most kObjectNameSize - 1 characters of ObjectName, so longer text is cut
// short rather than refused.
constexpr size_t kObjectNameSize = BOARD_TEXT_SIZE + 1; // 12000 characters kept
// read_obj_args discards copy_field's result for the key, so a ParameterKey too long for this
// field does not fault the request.
constexpr size_t kParamKeySize = 36;                    // 35 characters kept

// The arguments of one AddObject or DeleteObject.
struct ObjRequest {
    std::string object_name;
    char param_key[kParamKeySize] = {};
};

// Reads ObjectName and ParameterKey: 0, or 9005.
int read_obj_args(mxml_node_t *method, ObjRequest *req)
{
    mxml_node_t *c = first_elem(method);
    if (c == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "empty method body\n");
        return 9005;
    }
    bool have_name = false;
    bool have_key = false;
    // The loop stops as soon as both arguments were seen, so no element after that point is read.
    // Elements with other names are skipped, and an ObjectName repeated before the key was seen
    // replaces the earlier one.
    for (; c != nullptr && !(have_name && have_key); c = next_elem(c)) {
        if (elem_named(c, "ObjectName")) {
            const char *t = elem_text(c);
            if (t == nullptr || t[0] == '\0') {
                LOG(LOG_FAIL, MOD_SESSION, "argument ObjectName is empty\n");
                return 9005;
            }
            req->object_name.assign(t, strnlen(t, kObjectNameSize - 1));
            have_name = true;
        } else if (elem_named(c, "ParameterKey")) {
            (void)copy_field(req->param_key, sizeof req->param_key, elem_text(c));
            have_key = true;
        }
    }
    if (!(have_name && have_key)) {
        LOG(LOG_FAIL, MOD_SESSION, "Only have one argument or none in ACS request\n");
        return 9005;
    }
    return 0;
}

// A name starting with a digit marks an instance or the template "0", so an object like "X.1."
// counts as an instance and "X." does not.
bool is_instance(const TRFObject *obj) { return obj->name[0] >= '0' && obj->name[0] <= '9'; }

// Steps 1 to 4 of AddObject: *obj is the multi-instance object at path that
// may take one more instance. 0 or the fault code (logged).
int addable_object(const char *path, TRFObject **obj)
{
    const size_t len = strlen(path);
    if (len == 0 || path[len - 1] != '.') {
        LOG(LOG_FAIL, MOD_SESSION, "ObjectName is not a partial name\n");
        return 9005;
    }
    auto *o = static_cast<TRFObject *>(param_search(path));
    if (o == nullptr || is_instance(o)) {
        LOG(LOG_FAIL, MOD_SESSION, "Object path is invalid!\n");
        return 9005;
    }
    if (o->rw == 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Object %s is not writable\n", path);
        return 9001;
    }
    // The first child must be the template "0". Every sibling after it is a live instance, so they
    // are counted against max. For example, with max 4 and children "0","1","2","3" there are 3
    // instances and one more may be added; once "4" exists too, 4 >= 4 gives 9004.
    const TRFObject *tmpl = o->next_layer;
    if (tmpl == nullptr || strcmp(tmpl->name, "0") != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "in param.xml the %s the next layer obj name is not \"0\"!\n", path);
        return 9002;
    }
    int instances = 0;
    for (const TRFObject *i = tmpl->next; i != nullptr; i = i->next)
        ++instances;
    if (instances >= o->max) {
        LOG(LOG_FAIL, MOD_SESSION, "device exist multi object num is equal to or more than max isntance!\n");
        return 9004;
    }
    *obj = o;
    return 0;
}

// Calls the object's obj_dev_func; -1 when it does not resolve.
int call_obj_func(const TRFObject *owner, int op, int *inout, const int *locate_of)
{
    auto fn = reinterpret_cast<board_object_fn>(board_symbol(owner->obj_dev_func, MOD_SESSION));
    if (fn == nullptr)
        return -1;
    // The device function gets a copy of the locate slots, so anything it writes there does not
    // reach the tree's object.
    int locate[TRF_LOCATE_SLOTS];
    memcpy(locate, locate_of, sizeof locate);
    return fn(op, inout, locate);
}

// The Status of a device result: 0 or 1, or the fault code 9002.
int device_status(int result)
{
    // A result of 1 asks for a reboot: Status becomes 1 only if the reboot task was queued,
    // otherwise 9002. Any result other than 0 or 1 is 9002.
    if (result == 0)
        return 0;
    if (result == 1)
        return queue_task("dev_reboot") == 0 ? 1 : 9002;
    return 9002;
}

// The reply of a successful AddObject or DeleteObject.
int object_response(const char *name, const int *instance, int status)
{
    mxml_node_t *resp = gen_soap_frame(name);
    // For DeleteObject, instance is null and num is just resp, so no InstanceNumber element is
    // made and only Status follows the frame.
    mxml_node_t *num = resp != nullptr && instance != nullptr ? mxmlNewElement(resp, "InstanceNumber") : resp;
    if (num == nullptr || (instance != nullptr && mxmlNewInteger(num, *instance) == nullptr)) {
        drop_reply(resp);
        return -1;
    }
    mxml_node_t *st = mxmlNewElement(resp, "Status");
    if (st == nullptr || mxmlNewInteger(st, status) == nullptr) {
        drop_reply(resp);
        return -1;
    }
    return 0;
}

} // namespace

int process_addobj(mxml_node_t *method)
{
    static const char kMethod[] = "AddObject";
    ObjRequest req;
    TRFObject *obj = nullptr;
    int code = read_obj_args(method, &req);
    if (code == 0)
        code = addable_object(req.object_name.c_str(), &obj);
    if (code != 0)
        return fault_reply(kMethod, code);
    // The device function writes the new instance number into number. A number of 0 or below, or a
    // tree that cannot mirror it, faults with 9002 after the device already added the instance.
    int number = 0;
    const int result = call_obj_func(obj, BOARD_ADD, &number, obj->locate);
    const int status = device_status(result);
    // A status above 1 is a fault code. It is logged only when the device itself failed; a result
    // of 1 whose reboot could not be queued faults without a log line.
    if (status > 1) {
        if (result != 1)
            LOG(LOG_FAIL, MOD_SESSION, "add object to device fail!\n");
        return fault_reply(kMethod, status);
    }
    if (number <= 0 || add_object_tree(number, obj) != 0)
        return fault_reply(kMethod, 9002);
    LOG(LOG_TRACE, MOD_SESSION, "add object %d success!\n", number);
    // When set_param_key_device gives a nonzero result, no response is built here: 1 returns 0 and
    // anything else returns -1.
    const int key = set_param_key_device(status, req.param_key, kMethod);
    if (key != 0)
        return key == 1 ? 0 : -1;
    return object_response("AddObjectResponse", &number, status);
}

int process_delobj(mxml_node_t *method)
{
    static const char kMethod[] = "DeleteObject";
    ObjRequest req;
    if (const int code = read_obj_args(method, &req); code != 0)
        return fault_reply(kMethod, code);
    const char *path = req.object_name.c_str();
    const size_t len = req.object_name.size();
    // Only an existing instance path ending in "." may be deleted; the multi-instance object
    // itself and its template "0" both give 9005.
    auto *inst = len > 0 && path[len - 1] == '.' ? static_cast<TRFObject *>(param_search(path)) : nullptr;
    if (inst == nullptr || !is_instance(inst) || is_template(inst)) {
        LOG(LOG_FAIL, MOD_SESSION, "delete object path is invalid!\n");
        return fault_reply(kMethod, 9005);
    }
    TRFObject *parent = inst->parent;
    if (parent == nullptr)
        return fault_reply(kMethod, 9005);
    if (parent->rw == 0)
        return fault_reply(kMethod, 9001);
    // The parent's obj_dev_func does the delete, given the instance number parsed from the node
    // name and the instance's own locate slots.
    int number = atoi(inst->name);
    const int result = call_obj_func(parent, BOARD_DELETE, &number, inst->locate);
    const int status = device_status(result);
    if (status > 1) {
        if (result != 1)
            LOG(LOG_FAIL, MOD_SESSION, "Delete object to device fail\n");
        return fault_reply(kMethod, status);
    }
    const int key = set_param_key_device(status, req.param_key, kMethod);
    if (key != 0)
        return key == 1 ? 0 : -1;
    // The order matters: the device delete comes first, then the key, then the attri.conf records
    // under path. del_object comes last because del_attri_conf still reads inst. A failed database
    // copy is only logged, since the file is already changed.
    if (del_attri_conf(path, inst) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "delete parameter path in attri_conf fail!\n");
        return -1;
    }
    // Keep the database copy in step with the file.
    if (copy_attr_conf_to_cdb() != 0)
        LOG(LOG_FAIL, MOD_SESSION, "attri.conf not copied into the database\n");
    del_object(parent, inst);
    return object_response("DeleteObjectResponse", nullptr, status);
}

int init_addobj(const char *path)
{
    // tree_lock is held across the checks, the device call and the tree update, so no other tree
    // change can come between them.
    pthread_mutex_lock(&tree_lock);
    int rc = -1;
    TRFObject *obj = nullptr;
    if (addable_object(path, &obj) == 0) {
        int number = 0;
        (void)call_obj_func(obj, BOARD_ADD, &number, obj->locate); // the result is not checked at start-up
        rc = add_object_tree(number, obj);
        if (rc == 0)
            LOG(LOG_TRACE, MOD_SESSION, "add object %d success!\n", number);
    }
    pthread_mutex_unlock(&tree_lock);
    return rc;
}
