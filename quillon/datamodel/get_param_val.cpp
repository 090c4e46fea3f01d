/*
 * Answers GetParameterValues by resolving each requested name with param_search. A full parameter
 * path is read once. A path ending in "." emits the object's parameters and then walks every
 * object below it through get_param_obj_path; an empty name is taken as "InternetGatewayDevice.".
 * Each value comes from get_param_val, which looks up the parameter's dev_func in the library
 * behind handle, calls it with a copy of the parent's locate slots, and formats the result by type
 * letter. gen_param_struct checks each entry against the reply budget before writing it to
 * reply_text, and the first fault code ends the request.
 */
#include "get_param_val.h"

#include "TRF_param.h"
#include "board.h"
#include "comm.h"
#include "global_res.h"
#include "logger.h"
#include "reply_stream.h"
#include "router_root.h"
#include "rpc_handlers.h"
#include "rpc_util.h"
#include "soapgen.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Appends "tracer error func_name is :NAME" to /tmp/tracer.
void trace_missing(const char *name)
{
    // Failing to build the path or open the file is silent. The name is cut to 200 characters so
    // the line always fits the 256-byte buffer.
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

void reachable_param_value(const char *name, char *value, size_t size)
{
    if (std::strcmp(name, "ConnectionRequestURL") != 0)
        return;
    char local[ACS_IP_SIZE];
    acs_local_address(local, sizeof local);
    char host[ACS_IP_SIZE + 2];
    const char *start = std::strstr(value, "://");
    // The value is left as it is when there is no local address, no "://" in the value, or
    // url_host fails.
    if (local[0] == '\0' || start == nullptr || !url_host(local, host, sizeof host))
        return;
    start += 3;
    // The old host: an IPv6 literal to its "]", else up to a port or path.
    const char *end = start;
    if (*end == '[') {
        end = std::strchr(end, ']');
        if (end == nullptr)
            return;
        ++end;
    } else {
        // Without brackets, the host ends at the first ':' or '/', or at the end of the text.
        end += std::strcspn(end, ":/");
    }
    const std::string url = std::string(value, static_cast<size_t>(start - value)) + host + end;
    // The new URL is written only if it fits together with its terminator; otherwise the old value
    // stays.
    if (url.size() < size)
        std::memcpy(value, url.c_str(), url.size() + 1);
}

int call_dev_func(const char *name, int op, void *value, int *locate)
{
    // Every lookup failure returns -1 and is both logged and appended to the tracer file;
    // otherwise the device function's own return value is passed back unchanged.
    if (name == nullptr || name[0] == '\0' || handle == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "ERROR : %s , func_name = %s\n", "the device library is not open",
            name != nullptr ? name : "");
        trace_missing(name != nullptr ? name : "");
        return -1;
    }
    // Clearing dlerror first means the message read after a null dlsym belongs to this lookup.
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

namespace {

// The parameter types: the code of TRFParam::type, the SOAP type written on
// read, and the xsi:type names a write may carry.
struct ParamType {
    char code;
    const char *soap;
    // A null-terminated list of names; 11 slots hold the ten 's' names plus the terminator.
    const char *accepted[11];
};

constexpr ParamType kParamTypes[] = {
    {'s', "xsd:string",
     {"string", "IPAddress", "IPv4Address", "IPv6Address", "MACAddress", "IPPrefix", "IPv4Prefix", "IPv6Prefix",
      "hexBinary", "Alias", nullptr}},
    {'u', "xsd:unsignedInt", {"unsignedInt", "StatsCounter32", "StatsCounter64", "unsignedLong", nullptr}},
    {'i', "xsd:int", {"int", nullptr}},
    {'b', "xsd:boolean", {"boolean", nullptr}},
    {'d', "xsd:dateTime", {"dateTime", nullptr}},
    {'B', "xsd:base64", {"base64", nullptr}},
};

// Emits the parameters of one object of a partial-path walk.
int emit_object_values(TRFObject *obj, const std::string &path, void *ctx)
{
    // ctx is the ValueWalk handed to get_param_obj_path. The first parameter that fails stops this
    // object with its code.
    auto *w = static_cast<ValueWalk *>(ctx);
    for (TRFParam *p = obj->params; p != nullptr; p = p->next) {
        const std::string name = path + p->name;
        if (const int code = gen_param_struct(w, name.c_str(), p); code != 0)
            return code;
    }
    return 0;
}

// Emits one requested name (gen_param_node): a parameter, or an object with
// everything below it. 0 or the fault code.
int gen_param_node(const char *name, ValueWalk *w)
{
    const size_t len = std::strlen(name);
    // A name that does not end in "." is a parameter; an empty name falls through to the object
    // case.
    if (len > 0 && name[len - 1] != '.') {
        auto *p = static_cast<TRFParam *>(param_search(name));
        if (p == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "Find parameter: %s failed\n", name);
            return 9005;
        }
        return gen_param_struct(w, name, p);
    }
    // An empty name stands for the TR-098 root, so the walk covers that whole tree.
    const char *path = len == 0 ? "InternetGatewayDevice." : name;
    auto *obj = static_cast<TRFObject *>(param_search(path));
    if (obj == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Find Object failed\n");
        return 9005;
    }
    if (const int code = emit_object_values(obj, path, w); code != 0)
        return code;
    // The object's own parameters come first, then every object below it.
    return obj->next_layer != nullptr ? get_partialpath_value(obj->next_layer, path, w) : 0;
}

} // namespace

// Returns null for a type letter not in kParamTypes, which get_param_val turns into 9002.
const char *param_type_name(char code)
{
    for (const ParamType &t : kParamTypes)
        if (t.code == code)
            return t.soap;
    return nullptr;
}

// Maps a written type name to its letter, for example "StatsCounter32" to 'u'. The match is exact
// and case-sensitive, and an unknown or null name gives 0.
char param_type_code(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const ParamType &t : kParamTypes)
        for (const char *const *a = t.accepted; *a != nullptr; ++a)
            if (std::strcmp(*a, name) == 0)
                return t.code;
    return 0;
}

int get_param_val(TRFParam *p, std::string *text, const char **soap)
{
    *soap = param_type_name(p->type);
    if (*soap == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Don't support this data type\n");
        return 9002;
    }
    // text is cleared before any return, so a write-only parameter reads as empty text.
    text->clear();
    // A write-only value (a password) reads as empty, and the device is not
    // asked for it.
    if (p->rw == 1)
        return 0;
    int locate[TRF_LOCATE_SLOTS];
    // The device function gets a copy of the parent's locate slots, so it cannot change the slots
    // stored in the tree.
    std::memcpy(locate, p->parent->locate, sizeof locate);
    if (p->type == 's' || p->type == 'B') {
        // The library writes NUL-terminated text into a zeroed buffer; the
        // last byte stays 0 whatever it does.
        std::string buf(BOARD_TEXT_SIZE + 1, '\0');
        if (call_dev_func(p->dev_func, BOARD_GET, buf.data(), locate) != 0)
            return 9002;
        if (p->type == 's')
            reachable_param_value(p->name, buf.data(), buf.size());
        text->assign(buf.c_str());
        return 0;
    }
    // Every other type is read as one 32-bit integer and formatted by its letter: 'u' as unsigned,
    // so -1 reads as 4294967295; 'b' as "1" or "0"; 'd' through format_dev_time; and 'i' as
    // signed.
    int32_t v = 0;
    if (call_dev_func(p->dev_func, BOARD_GET, &v, locate) != 0)
        return 9002;
    if (p->type == 'd') {
        char when[DEV_TIME_TEXT_SIZE];
        if (format_dev_time(v, when) != 0)
            return 9002;
        text->assign(when);
    } else if (p->type == 'u') {
        *text = std::to_string(static_cast<uint32_t>(v));
    } else if (p->type == 'b') {
        text->assign(1, v != 0 ? '1' : '0');
    } else {
        *text = std::to_string(v);
    }
    return 0;
}

int gen_param_struct(ValueWalk *w, const char *name, TRFParam *p)
{
    std::string text;
    const char *soap = nullptr;
    // Any read failure becomes 9002, whatever its cause.
    if (get_param_val(p, &text, &soap) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "get parameter %s value failed\n", name);
        return 9002;
    }
    // <ParameterValueStruct><Name>N</Name><Value xsi:type="T">V</Value></ParameterValueStruct>
    const size_t size = sizeof "<ParameterValueStruct><Name></Name><Value xsi:type=\"\">" - 1 +
                        sizeof "</Value></ParameterValueStruct>" - 1 + xml_text_size(name) + std::strlen(soap) +
                        xml_text_size(text.c_str());
    // The size counts the fixed markup, the escaped name and value, and the type name. spend_reply
    // is asked before anything is written, so a refused entry leaves no partial struct.
    if (const int code = spend_reply(&w->budget, size, "GetParameterValues"); code != 0)
        return code;
    XmlOut *o = &reply_text;
    xml_start(o, "ParameterValueStruct");
    xml_text_element(o, "Name", name);
    xml_open(o, "Value");
    xml_attr(o, "xsi:type", soap);
    xml_open_end(o);
    xml_text(o, text.c_str());
    xml_close(o, "Value");
    xml_close(o, "ParameterValueStruct");
    ++w->count;
    return 0;
}

int get_partialpath_value(TRFObject *node, const std::string &prefix, ValueWalk *w)
{
    return get_param_obj_path(node, prefix, emit_object_values, w);
}

int process_get_param_val(mxml_node_t *method)
{
    // Unlike the later failures, a frame or list that cannot be made returns -1 and sends no fault
    // reply.
    mxml_node_t *resp = gen_soap_frame("GetParameterValuesResponse");
    mxml_node_t *list = resp != nullptr ? mxmlNewElement(resp, "ParameterList") : nullptr;
    if (list == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "generate parameter list node failed\n");
        return -1;
    }
    // The search goes down through first child elements only, so ParameterNames must lie on that
    // chain.
    mxml_node_t *names = first_elem(method);
    while (names != nullptr && !elem_named(names, "ParameterNames"))
        names = first_elem(names);
    ValueWalk w{0, {}};
    start_reply_budget(&w.budget, "ParameterList", "cwmp:ParameterValueStruct");
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
    ReplyList out;
    if (reply_list_begin(&out, list, "cwmp:ParameterValueStruct", w.budget.limit) != 0) {
        reply_list_drop(&out);
        return fault_reply("GetParameterValues", 9002);
    }
    int code = 0;
    for (mxml_node_t *c = first_elem(names); c != nullptr && code == 0; c = next_elem(c)) {
        const char *ename = mxmlGetElement(c);
        // Only string or xsd:string children count as names; other elements are skipped.
        if (std::strcmp(ename, "string") != 0 && std::strcmp(ename, "xsd:string") != 0)
            continue;
        const char *name = elem_text(c);
        // A string element without text is asked for as "", which means the whole TR-098 tree.
        code = gen_param_node(name != nullptr ? name : "", &w);
    }
    // Closing the list can still fail after every value was written; that, too, drops the list and
    // sends fault 9002.
    if (code == 0 && reply_list_end(&out, w.count) != 0)
        code = 9002;
    if (code != 0) {
        reply_list_drop(&out);
        LOG(LOG_FAIL, MOD_SESSION, "generate parameter value node failed\n");
        return fault_reply("GetParameterValues", code);
    }
    return 0;
}
