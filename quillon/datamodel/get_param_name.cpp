// GetParameterNames.
#include "get_param_name.h"

#include <cstring>
#include <string>

#include "TRF_param.h"
#include "logger.h"
#include "reply_stream.h"
#include "soapgen.h"

namespace {

// count is the number of ParameterInfoStruct entries written, which is handed to reply_list_end.
// budget tracks the bytes spent against the limit of one message.
struct NameList {
    int count;
    ReplyBudget budget;
};

// Adds one ParameterInfoStruct. 0, or 9002 when it could not be built, 9004
// when the reply would no longer fit one message.
int add_info(NameList *out, const std::string &name, int rw)
{
    // <ParameterInfoStruct><Name>N</Name><Writable>1</Writable></ParameterInfoStruct>
    const size_t size = sizeof "<ParameterInfoStruct><Name></Name><Writable>1</Writable></ParameterInfoStruct>" - 1 +
                        xml_text_size(name.c_str());
    // The size is the fixed markup plus the escaped name. It is checked before anything is
    // written, so a refused entry leaves no partial struct.
    if (const int code = spend_reply(&out->budget, size, "GetParameterNames"); code != 0)
        return code;
    XmlOut *o = &reply_text;
    xml_start(o, "ParameterInfoStruct");
    xml_text_element(o, "Name", name.c_str());
    // Any rw of 1 or more reports as writable, so write-only (1) and read-write (2) both give 1.
    xml_int_element(o, "Writable", rw >= 1 ? 1 : 0);
    xml_close(o, "ParameterInfoStruct");
    ++out->count;
    return 0;
}

// Stops at the first failing entry and returns its code; the entries already written stay.
int add_params(NameList *out, const TRFObject *obj, const std::string &path)
{
    for (const TRFParam *p = obj->params; p != nullptr; p = p->next)
        if (const int code = add_info(out, path + p->name, p->rw); code != 0)
            return code;
    return 0;
}

// One object of the NextLevel 0 walk: its path, then its parameters.
int emit_object_names(TRFObject *obj, const std::string &path, void *ctx)
{
    // As a get_param_obj_path callback, ctx is the NameList that list_names passed in.
    auto *out = static_cast<NameList *>(ctx);
    if (const int code = add_info(out, path, obj->rw); code != 0)
        return code;
    return add_params(out, obj, path);
}

// Reads ParameterPath and NextLevel. 0, or 9005.
int read_args(mxml_node_t *method, const char **path, int *next_level)
{
    bool have_path = false;
    bool have_level = false;
    // The loop ends once both arguments are read. A second ParameterPath that comes before
    // NextLevel replaces the first, and anything after both is ignored.
    for (mxml_node_t *c = first_elem(method); c != nullptr && !(have_path && have_level); c = next_elem(c)) {
        if (elem_named(c, "ParameterPath")) {
            const char *t = elem_text(c);
            *path = t != nullptr ? t : "";
            have_path = true;
        } else if (elem_named(c, "NextLevel")) {
            const char *t = elem_text(c);
            if (t == nullptr) {
                LOG(LOG_FAIL, MOD_SESSION, "no NextLevel in ACS request");
                return 9005;
            }
            // Only "true", "1", "false" and "0" are accepted; "TRUE", for example, gives 9005.
            if (std::strcmp(t, "true") == 0 || std::strcmp(t, "1") == 0)
                *next_level = 1;
            else if (std::strcmp(t, "false") == 0 || std::strcmp(t, "0") == 0)
                *next_level = 0;
            else
                return 9005;
            have_level = true;
        }
    }
    if (!(have_path && have_level)) {
        LOG(LOG_FAIL, MOD_SESSION, "there is no correct parameter for GetParameterNames\n");
        return 9005;
    }
    return 0;
}

// Fills the list for path and next_level: 0 or the fault code.
int list_names(NameList *out, const char *path, int next_level)
{
    // The shape of the path picks the case: empty means the whole tree from root, a trailing "."
    // means an object, and anything else means a single parameter.
    const size_t len = std::strlen(path);
    if (len == 0) {
        LOG(LOG_TRACE, MOD_SESSION, "parameter path at top level\n");
        // With NextLevel true at the top level, only the root object's own name is listed, for
        // example "Device." for a root named Device.
        if (next_level == 1)
            return add_info(out, std::string(root.name) + ".", root.rw);
        return get_param_obj_path(&root, "", emit_object_names, out);
    }
    if (path[len - 1] == '.') {
        LOG(LOG_TRACE, MOD_SESSION, "parameter path is partial path\n");
        auto *obj = static_cast<TRFObject *>(param_search(path));
        if (obj == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "partial path search parameter path failure\n");
            return 9005;
        }
        const std::string prefix = path;
        // With NextLevel false, the object's own entry and its parameters come first, then every
        // object below it through get_param_obj_path.
        if (next_level == 0) {
            if (const int code = emit_object_names(obj, prefix, out); code != 0)
                return code;
            return obj->next_layer != nullptr ? get_param_obj_path(obj->next_layer, prefix, emit_object_names, out)
                                              : 0;
        }
        // With NextLevel true, the object's parameters are listed, then each direct child that is
        // not a template, and nothing deeper.
        if (const int code = add_params(out, obj, prefix); code != 0)
            return code;
        for (const TRFObject *c = obj->next_layer; c != nullptr; c = c->next)
            if (!is_template(c))
                if (const int code = add_info(out, prefix + c->name + ".", c->rw); code != 0)
                    return code;
        return 0;
    }
    LOG(LOG_TRACE, MOD_SESSION, "ACS request parameter path is full path\n");
    auto *p = static_cast<TRFParam *>(param_search(path));
    if (p == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "full path search parameter path failure\n");
        return 9005;
    }
    // A parameter that exists still faults with 9003 when NextLevel is true.
    if (next_level == 1)
        return 9003;
    return add_info(out, path, p->rw);
}

} // namespace

int process_getparamname(mxml_node_t *method)
{
    // path points either into the request's text or at a literal, so method must stay alive until
    // list_names has finished.
    const char *path = "";
    int next_level = 0;
    if (const int code = read_args(method, &path, &next_level); code != 0)
        return fault_reply("GetParameterNames", code);

    mxml_node_t *resp = gen_soap_frame("GetParameterNamesResponse");
    mxml_node_t *list = resp != nullptr ? mxmlNewElement(resp, "ParameterList") : nullptr;
    if (list == nullptr) {
        drop_reply(resp);
        return fault_reply("GetParameterNames", 9002);
    }
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
    NameList out{0, {}};
    start_reply_budget(&out.budget, "ParameterList", "cwmp:ParameterInfoStruct");
    ReplyList reply;
    // Each step runs only if the one before it succeeded. Any failure drops the partial list and
    // replies with the first failing code: 9002, or the code from list_names.
    int code = reply_list_begin(&reply, list, "cwmp:ParameterInfoStruct", out.budget.limit) != 0 ? 9002 : 0;
    if (code == 0)
        code = list_names(&out, path, next_level);
    if (code == 0 && reply_list_end(&reply, out.count) != 0)
        code = 9002;
    if (code != 0) {
        reply_list_drop(&reply);
        LOG(LOG_FAIL, MOD_SESSION, "generate parameter list failed, then generate soap fault\n");
        return fault_reply("GetParameterNames", code);
    }
    return 0;
}
