// SetParameterValues: validate every entry, write them through the device
// library, store the ParameterKey.
#include "set_param_val.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TRF_param.h"
#include "board.h"
#include "event_list.h"
#include "fixed_str.h"
#include "hex.h"
#include "get_param_val.h"
#include "global_res.h"
#include "logger.h"
#include "rpc_handlers.h"
#include "rpc_util.h"
#include "soap_fault.h"
#include "soapgen.h"
#include "xml_find.h"

namespace {

// One ParameterValueStruct of the request.
struct SetEntry {
    mxml_node_t *name = nullptr;  // the Name element
    mxml_node_t *value = nullptr; // the Value element
    TRFParam *param = nullptr;
    int fault = 0;
};

// Per-request state of one SetParameterValues.
struct SetRequest {
    std::vector<SetEntry> entries;
    mxml_node_t *key = nullptr; // the ParameterKey element
    bool fault = false;
    int status = 0;
};

// The number in "...[N]..." of a SOAP-ENC:arrayType value; -1 when there is
// none or it is not a number of entries.
long array_count(const char *array_type)
{
    const char *open = array_type != nullptr ? std::strchr(array_type, '[') : nullptr;
    if (open == nullptr || std::strchr(open, ']') == nullptr)
        return -1;
    errno = 0;
    char *end = nullptr;
    const long n = std::strtol(open + 1, &end, 10);
    if (end == open + 1 || *end != ']' || errno != 0 || n < 0 || n > INT_MAX)
        return -1;
    return n;
}

// Reads ParameterList and ParameterKey. 0, or -1 for a malformed request.
int read_request(mxml_node_t *method, SetRequest *req)
{
    for (mxml_node_t *c = first_elem(method); c != nullptr; c = next_elem(c)) {
        if (elem_named(c, "ParameterKey")) {
            req->key = c;
            continue;
        }
        if (!elem_named(c, "ParameterList"))
            continue;
        const long count = array_count(xml_find_attr(c, ":arrayType"));
        if (count < 0) {
            LOG(LOG_FAIL, MOD_SESSION, "bad arrayType of ParameterList\n");
            return -1;
        }
        long found = 0;
        for (mxml_node_t *s = first_elem(c); s != nullptr; s = next_elem(s)) {
            if (found == count) {
                LOG(LOG_FAIL, MOD_SESSION, "ParameterList holds more entries than declared\n");
                return -1;
            }
            if (!elem_named(s, "ParameterValueStruct"))
                continue;
            SetEntry e;
            for (mxml_node_t *f = first_elem(s); f != nullptr; f = next_elem(f)) {
                if (elem_named(f, "Name"))
                    e.name = f;
                else if (elem_named(f, "Value"))
                    e.value = f;
            }
            req->entries.push_back(e);
            ++found;
        }
        // Entries declared but missing stand as one nameless entry, which
        // validation faults; a huge count allocates nothing.
        if (found < count)
            req->entries.emplace_back();
    }
    return 0;
}

// Validates one entry (valid_param): 0 or its fault code.
int valid_param(SetEntry *e)
{
    const char *name = elem_text(e->name);
    const size_t len = name != nullptr ? std::strlen(name) : 0;
    if (len == 0 || name[len - 1] == '.')
        return 9005;
    e->param = static_cast<TRFParam *>(param_search(name));
    if (e->param == nullptr)
        return 9005;
    const char *type = xml_find_attr(e->value, ":type");
    const char *colon = type != nullptr ? std::strchr(type, ':') : nullptr;
    if (colon == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Don't support this data type\n");
        return 9006;
    }
    const char code = param_type_code(colon + 1);
    if (code == 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Don't support this data type\n");
        return 9006;
    }
    if (code != e->param->type)
        return 9006;
    if (e->param->rw == 0)
        return 9008;
    return 0;
}

// Writes one validated entry (set_param_val): 0 or its fault code.
int set_param_val(SetEntry *e, SetRequest *req)
{
    TRFParam *p = e->param;
    const char *text = elem_text(e->value);
    if (text == nullptr && p->type != 's' && p->type != 'B')
        return 9007;
    std::vector<char> value(BOARD_TEXT_SIZE, '\0');
    if (const int code = convert_param_value(p->type, text, value.data()); code != 0)
        return code;
    int locate[TRF_LOCATE_SLOTS];
    std::memcpy(locate, p->parent->locate, sizeof locate);
    switch (call_dev_func(p->dev_func, BOARD_SET, value.data(), locate)) {
    case BOARD_SET_APPLIED:
        return 0;
    case BOARD_SET_REBOOT:
        if (queue_task("dev_reboot") != 0)
            return 9002;
        req->status = 1;
        return 0;
    case BOARD_SET_DIAGNOSTIC:
        return queue_task("dev_diagnostic") != 0 ? 9002 : 0;
    case BOARD_SET_BOOTSTRAP:
        if (add_event("0 BOOTSTRAP", "") == 0)
            sem_post(&SEM_INFORM);
        return 0;
    case BOARD_SET_INVALID:
        return 9007;
    default:
        return 9002;
    }
}

// Answers with the fault 9003 listing every faulted entry.
int fault_entries(const SetRequest &req)
{
    mxml_node_t *fault = gen_method_fault(xmlroot, "SetParameterValues", 9003);
    if (fault == nullptr)
        return -1;
    for (const SetEntry &e : req.entries) {
        if (e.fault == 0)
            continue;
        const char *name = elem_text(e.name);
        if (gen_para_fault(fault, "SetParameterValues", name != nullptr ? name : "", e.fault) == nullptr)
            return -1;
    }
    return 0;
}

// Hands key (null: empty) to the device library's paramkey function; its
// result.
int call_paramkey(const char *key)
{
    std::vector<char> value(BOARD_TEXT_SIZE, '\0');
    (void)copy_field(value.data(), value.size(), key);
    int locate[TRF_LOCATE_SLOTS] = {};
    return call_dev_func(pk_dev_func, BOARD_SET, value.data(), locate);
}

} // namespace

int convert_param_value(char type, const char *text, char *out)
{
    if (text == nullptr)
        text = "";
    switch (type) {
    case 's':
    case 'B':
        // A value the field cannot hold whole is refused rather than cut:
        // the device would otherwise store something the ACS never sent.
        return copy_field(out, BOARD_TEXT_SIZE, text) == 0 ? 0 : 9007;
    case 'b': {
        int32_t v = 0;
        if (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0)
            v = 1;
        else if (std::strcmp(text, "false") != 0 && std::strcmp(text, "0") != 0)
            return 9007;
        std::memcpy(out, &v, sizeof v);
        return 0;
    }
    case 'i':
    case 'u': {
        const bool negative = type == 'i' && text[0] == '-';
        if (!all_digits(negative ? text + 1 : text))
            return 9007;
        errno = 0;
        const long long n = std::strtoll(text, nullptr, 10);
        const bool fits = errno == 0 && (type == 'i' ? n >= INT32_MIN && n <= INT32_MAX : n <= UINT32_MAX);
        if (!fits)
            return 9007;
        const uint32_t bits = static_cast<uint32_t>(n);
        std::memcpy(out, &bits, sizeof bits);
        return 0;
    }
    case 'd': {
        int32_t seconds = 0;
        if (parse_dev_time(text, &seconds) != 0)
            return 9007;
        std::memcpy(out, &seconds, sizeof seconds);
        return 0;
    }
    default:
        LOG(LOG_FAIL, MOD_SESSION, "Don't support this data type\n");
        return 9002;
    }
}

int set_param_key_device(int status, const char *key, const char *method)
{
    switch (call_paramkey(key)) {
    case 0:
        return 0;
    case 1:
        if (status != 0 || queue_task("dev_reboot") == 0)
            return 0;
        return fault_reply(method, 9002) == 0 ? 1 : -1;
    case -2:
        LOG(LOG_FAIL, MOD_SESSION, "set param_key value invalid !\n");
        return fault_reply(method, 9007) == 0 ? 1 : -1;
    default:
        LOG(LOG_FAIL, MOD_SESSION, "set param_key unknown error!\n");
        return fault_reply(method, 9002) == 0 ? 1 : -1;
    }
}

int process_set_param_val(mxml_node_t *method)
{
    if (first_elem(method) == nullptr)
        return -1;
    SetRequest req;
    if (read_request(method, &req) != 0)
        return -1;
    for (SetEntry &e : req.entries) {
        e.fault = valid_param(&e);
        req.fault = req.fault || e.fault != 0;
    }
    if (!req.fault) {
        for (SetEntry &e : req.entries) {
            e.fault = set_param_val(&e, &req);
            req.fault = req.fault || e.fault != 0;
        }
    }
    if (req.fault)
        return fault_entries(req);

    // The key is stored only when every value was written; the device's
    // answer does not change the reply.
    (void)call_paramkey(elem_text(req.key));

    mxml_node_t *resp = gen_soap_frame("SetParameterValuesResponse");
    mxml_node_t *status = resp != nullptr ? mxmlNewElement(resp, "Status") : nullptr;
    if (status == nullptr || mxmlNewInteger(status, req.status) == nullptr) {
        drop_reply(resp);
        return -1;
    }
    return 0;
}
