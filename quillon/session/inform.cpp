// The Inform builder and the InformResponse.
#include "inform.h"

#include "CLI.h"
#include "TRF_param.h"
#include "board.h"
#include "event.h"
#include "fixed_str.h"
#include "get_param_val.h"
#include "global_res.h"
#include "logger.h"
#include "soap_fault.h"
#include "soapgen.h"
#include "xml_find.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Session state of the handler thread; only that thread reads or writes them.
int ACS_MAX_ENVELOPES = 1;
int inform_flag;

namespace {

// Names of the fixed parameters; the ninth comes from the device library.
const char *const kFixedParams[INFORM_FIXED_PARAMS] = {
    "InternetGatewayDevice.DeviceInfo.SpecVersion",
    "InternetGatewayDevice.DeviceInfo.HardwareVersion",
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.DeviceInfo.Description",
    "InternetGatewayDevice.DeviceInfo.Customerid",
    "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
    nullptr,
    "InternetGatewayDevice.DeviceSummary",
};

// Never sent to the ACS; it only makes the event loop try again.
constexpr char kRetryEvent[] = "M RETRY CONNECT";

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// Owns the arrays of one InformInfo.
struct InformArrays {
    std::unique_ptr<InformEvent[], FreeDeleter> events;
    std::unique_ptr<InformParam[], FreeDeleter> params;
};

// Calls one identity function into a scratch buffer large enough for any
// text the library writes, and keeps what fits the field.
int read_identity(const char *func, char *field, size_t size)
{
    auto scratch = std::unique_ptr<char[], FreeDeleter>(static_cast<char *>(std::calloc(1, BOARD_TEXT_SIZE)));
    if (scratch == nullptr)
        return -1;
    int locate[TRF_LOCATE_SLOTS] = {};
    if (call_dev_func(func, BOARD_GET, scratch.get(), locate) != 0)
        return -1;
    scratch[BOARD_TEXT_SIZE - 1] = '\0';
    (void)copy_field(field, size, scratch.get());
    return 0;
}

int get_deviceid_struct(DeviceIdStruct *id)
{
    const struct {
        const char *func;
        char *field;
        size_t size;
    } fields[] = {
        {manu_dev_func, id->manufacturer, sizeof id->manufacturer},
        {oui_dev_func, id->oui, sizeof id->oui},
        {class_dev_func, id->product_class, sizeof id->product_class},
        {serial_dev_func, id->serial_number, sizeof id->serial_number},
    };
    for (const auto &f : fields) {
        if (read_identity(f.func, f.field, f.size) != 0) {
            LOG(LOG_FAIL, MOD_SESSION, "Invoke dev_func failed.\n");
            return -1;
        }
    }
    return 0;
}

// Copies the events to send and marks every event of the list as sent.
int get_event_list(InformInfo *info, InformArrays *arrays)
{
    int rc = 0;
    pthread_mutex_lock(&event_list_lock);
    int count = 0;
    for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
        if (std::strcmp(n->code, kRetryEvent) != 0)
            ++count;
    if (count > 0) {
        arrays->events.reset(static_cast<InformEvent *>(std::calloc(static_cast<size_t>(count), sizeof(InformEvent))));
        if (arrays->events == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "Malloc memory for info.event._ptr failed!\n");
            rc = -1;
        }
    }
    if (rc == 0) {
        int i = 0;
        for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next) {
            n->sent = 1;
            if (std::strcmp(n->code, kRetryEvent) == 0)
                continue;
            InformEvent *e = &arrays->events[i++];
            (void)copy_field(e->code, sizeof e->code, n->code);
            (void)copy_field(e->command_key, sizeof e->command_key, n->command_key);
        }
        info->events = arrays->events.get();
        info->event_count = count;
    }
    pthread_mutex_unlock(&event_list_lock);
    return rc;
}

// The name of the ninth fixed parameter from the device library.
int get_wan_param_name(char *name, size_t size)
{
    auto fn = reinterpret_cast<board_text_fn>(board_symbol(wan_dev_func, MOD_SESSION));
    if (fn == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Invoke del_dll_func failed.\n");
        return -1;
    }
    char buf[BOARD_WAN_PARAM_SIZE] = {};
    if (fn(buf) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Call dll device func failed.\n");
        LOG(LOG_FAIL, MOD_SESSION, "Invoke del_dll_func failed.\n");
        return -1;
    }
    buf[sizeof buf - 1] = '\0';
    (void)copy_field(name, size, buf);
    return 0;
}

using FixedNames = char[INFORM_FIXED_PARAMS][INFORM_PARAM_NAME_SIZE];

bool is_fixed(const char *name, const FixedNames &fixed)
{
    for (const auto &f : fixed)
        if (std::strcmp(name, f) == 0)
            return true;
    return false;
}

// Whether the entries so far already hold this name.
bool is_listed(const char *name, const InformInfo *info)
{
    for (int i = INFORM_FIXED_PARAMS; i < info->param_count; ++i)
        if (std::strcmp(name, info->params[i].name) == 0)
            return true;
    return false;
}

// Counts the changed parameters that are none of the fixed ones.
int count_changed_params(const FixedNames &fixed)
{
    int count = 0;
    pthread_mutex_lock(&changed_param_name_list_lock);
    const ChangedParamNode *head = &changed_param_name_list_head;
    for (const ChangedParamNode *n = head->next; n != head; n = n->next)
        if (!is_fixed(n->name, fixed))
            ++count;
    pthread_mutex_unlock(&changed_param_name_list_lock);
    return count;
}

// Appends the changed parameters after the fixed ones and marks them as sent
// in this Inform. A name that appears twice (a node left from an Inform that
// was not answered beside a newer waiting one) gets one entry; nodes that
// arrived after the count wait for the next Inform.
void append_changed_params(InformInfo *info, const FixedNames &fixed, int capacity)
{
    pthread_mutex_lock(&changed_param_name_list_lock);
    ChangedParamNode *head = &changed_param_name_list_head;
    for (ChangedParamNode *n = head->next; n != head; n = n->next) {
        // A fixed parameter or a name already listed goes out once, and its
        // node is delivered with it.
        if (is_fixed(n->name, fixed) || is_listed(n->name, info)) {
            n->sent = 1;
            continue;
        }
        if (info->param_count >= capacity)
            break;
        n->sent = 1;
        InformParam *e = &info->params[info->param_count++];
        (void)copy_field(e->name, sizeof e->name, n->name);
    }
    pthread_mutex_unlock(&changed_param_name_list_lock);
}

// Steps that gather what the Inform carries; -1 turns it into a fault 9002.
int collect_inform(InformInfo *info, InformArrays *arrays)
{
    if (get_deviceid_struct(&info->device_id) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Invoke get_deviceid_struct failed.\n");
        return -1;
    }
    info->retry_count = inform_retry;
    info->max_envelopes = 1;
    if (get_event_list(info, arrays) != 0)
        return -1;

    char wan_name[BOARD_WAN_PARAM_SIZE];
    if (get_wan_param_name(wan_name, sizeof wan_name) != 0)
        return -1;

    // The fixed names first, so that the changed ones can be compared.
    char fixed[INFORM_FIXED_PARAMS][INFORM_PARAM_NAME_SIZE];
    for (int i = 0; i < INFORM_FIXED_PARAMS; ++i)
        (void)copy_field(fixed[i], sizeof fixed[i], i == INFORM_WAN_PARAM_INDEX ? wan_name : kFixedParams[i]);
    const int capacity = INFORM_FIXED_PARAMS + count_changed_params(fixed);
    arrays->params.reset(static_cast<InformParam *>(std::calloc(static_cast<size_t>(capacity), sizeof(InformParam))));
    if (arrays->params == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Malloc memory for info.parameterlist failed!\n");
        return -1;
    }
    info->params = arrays->params.get();
    for (int i = 0; i < INFORM_FIXED_PARAMS; ++i)
        (void)copy_field(info->params[i].name, sizeof info->params[i].name, fixed[i]);
    info->param_count = INFORM_FIXED_PARAMS;

    for (int i = 0; i < INFORM_FIXED_PARAMS; ++i) {
        if (get_para_val(i, info) != 0) {
            LOG(LOG_FAIL, MOD_SESSION, "Get_parameter's type and value failed! i=%d\n", i);
            return -1;
        }
    }
    append_changed_params(info, fixed, capacity);
    for (int i = INFORM_FIXED_PARAMS; i < info->param_count; ++i) {
        if (get_para_val(i, info) != 0) {
            LOG(LOG_FAIL, MOD_SESSION, "Get_parameter's type and value failed!\n");
            return -1;
        }
    }
    return 0;
}

mxml_node_t *gen_int_element(mxml_node_t *parent, const char *name, long long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    return gen_text_element(parent, name, text);
}

// The text and xsi:type of one value; -1 for a type the Inform cannot carry.
int format_value(const InformParam *p, char *text, size_t size, const char **xsd)
{
    int32_t number = 0;
    std::memcpy(&number, p->value, sizeof number);
    switch (p->type) {
    case 's':
        *xsd = "xsd:string";
        return 0;
    case 'i':
        *xsd = "xsd:int";
        std::snprintf(text, size, "%" PRId32, number);
        return 0;
    case 'u':
        *xsd = "xsd:unsignedInt";
        std::snprintf(text, size, "%" PRIu32, static_cast<uint32_t>(number));
        return 0;
    case 'b':
        *xsd = "xsd:boolean";
        (void)copy_field(text, size, number != 0 ? "1" : "0");
        return 0;
    case 'd':
        *xsd = "xsd:dateTime";
        return size >= DEV_TIME_TEXT_SIZE ? format_dev_time(number, text) : -1;
    default: {
        const char letter[2] = {p->type, '\0'};
        LOG(LOG_FAIL, MOD_SESSION, "Don't support this Data type: %s\n", letter);
        return -1;
    }
    }
}

int gen_inform_argument(const InformInfo *info, mxml_node_t *method)
{
    mxml_node_t *id = mxmlNewElement(method, "DeviceId");
    if (id == nullptr || gen_text_element(id, "Manufacturer", info->device_id.manufacturer) == nullptr ||
        gen_text_element(id, "OUI", info->device_id.oui) == nullptr ||
        gen_text_element(id, "ProductClass", info->device_id.product_class) == nullptr ||
        gen_text_element(id, "SerialNumber", info->device_id.serial_number) == nullptr)
        return -1;

    mxml_node_t *events = gen_soap_array(method, "Event", "cwmp:EventStruct", info->event_count);
    if (events == nullptr)
        return -1;
    for (int i = 0; i < info->event_count; ++i) {
        mxml_node_t *ev = mxmlNewElement(events, "EventStruct");
        if (ev == nullptr || gen_text_element(ev, "EventCode", info->events[i].code) == nullptr ||
            gen_text_element(ev, "CommandKey", info->events[i].command_key) == nullptr)
            return -1;
    }

    char now[CWMP_TIME_SIZE];
    if (gen_int_element(method, "MaxEnvelopes", info->max_envelopes) == nullptr ||
        format_time(static_cast<time_t>(dev_get_cur_time()), now) != 0 ||
        gen_text_element(method, "CurrentTime", now) == nullptr ||
        gen_int_element(method, "RetryCount", info->retry_count) == nullptr)
        return -1;
    return gen_anytype(info, method) != nullptr ? 0 : -1;
}

// The fault that replaces an Inform whose contents could not be collected.
int inform_fault(void)
{
    return gen_method_fault(xmlroot, "Inform", 9002) != nullptr ? 0 : -1;
}

} // namespace

mxml_node_t *gen_soap_array(mxml_node_t *parent, const char *name, const char *item_type, int count)
{
    mxml_node_t *array = parent != nullptr ? mxmlNewElement(parent, name) : nullptr;
    if (array == nullptr)
        return nullptr;
    char type[64];
    std::snprintf(type, sizeof type, "%s[%d]", item_type, count);
    mxmlElementSetAttr(array, "xsi:type", "SOAP-ENC:Array");
    mxmlElementSetAttr(array, "SOAP-ENC:arrayType", type);
    return array;
}

const char *get_element_value(mxml_node_t *element)
{
    if (element == nullptr)
        return nullptr;
    mxml_node_t *child = mxmlGetFirstChild(element);
    if (child == nullptr)
        return nullptr;
    const char *text = mxmlGetOpaque(child);
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

int get_para_val(int index, InformInfo *info)
{
    InformParam *e = &info->params[index];
    char func[TRF_DEV_FUNC_SIZE];
    int locate[TRF_LOCATE_SLOTS];
    // The tree may change under the local change channel; copy what the call
    // needs and call the device library without the lock.
    pthread_mutex_lock(&tree_lock);
    const size_t len = strnlen(e->name, sizeof e->name);
    const auto *p = len > 0 && e->name[len - 1] != '.' ? static_cast<const TRFParam *>(param_search(e->name))
                                                        : nullptr;
    if (p != nullptr) {
        e->type = p->type;
        e->write_only = p->rw == 1;
        (void)copy_field(func, sizeof func, p->dev_func);
        std::memcpy(locate, p->parent->locate, sizeof locate);
    }
    pthread_mutex_unlock(&tree_lock);
    if (p == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Do not find match parameter\n");
        return -1;
    }
    std::memset(e->value, 0, sizeof e->value);
    // A write-only value (a password) goes out empty; the device is not
    // asked for it.
    if (!e->write_only && call_dev_func(func, BOARD_GET, e->value, locate) == -1) {
        LOG(LOG_FAIL, MOD_SESSION, "Get parameter value from dev_func failed.\n");
        return -1;
    }
    e->value[sizeof e->value - 1] = '\0';
    if (e->type == 's') {
        const char *last = std::strrchr(e->name, '.');
        reachable_param_value(last != nullptr ? last + 1 : e->name, e->value, sizeof e->value);
    }
    return 0;
}

mxml_node_t *gen_anytype(const InformInfo *info, mxml_node_t *parent)
{
    mxml_node_t *list = gen_soap_array(parent, "ParameterList", "cwmp:ParameterValueStruct", info->param_count);
    if (list == nullptr)
        return nullptr;
    for (int i = 0; i < info->param_count; ++i) {
        const InformParam *p = &info->params[i];
        char text[DEV_TIME_TEXT_SIZE] = "";
        const char *xsd = nullptr;
        if (format_value(p, text, sizeof text, &xsd) != 0)
            return nullptr;
        mxml_node_t *pv = mxmlNewElement(list, "ParameterValueStruct");
        if (pv == nullptr || gen_text_element(pv, "Name", p->name) == nullptr)
            return nullptr;
        mxml_node_t *value = gen_text_element(pv, "Value", p->write_only ? "" : p->type == 's' ? p->value : text);
        if (value == nullptr)
            return nullptr;
        mxmlElementSetAttr(value, "xsi:type", xsd);
    }
    return list;
}

int init_inform(void)
{
    InformInfo info{};
    InformArrays arrays;
    if (collect_inform(&info, &arrays) != 0)
        return inform_fault();

    (void)copy_field(header_id_val, sizeof header_id_val, "inform");
    have_soap_head = 1;
    mxml_node_t *method = gen_soap_frame("Inform");
    if (method == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Generate soap frame fail.\n");
        LOG(LOG_FAIL, MOD_SESSION, "Generate inform method failed\n");
        return -1;
    }
    if (gen_inform_argument(&info, method) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "gen_inform_argument fail.\n");
        LOG(LOG_FAIL, MOD_SESSION, "Generate inform method failed\n");
        return -1;
    }
    return 0;
}

int process_inform_resp(mxml_node_t *method)
{
    ACS_MAX_ENVELOPES = 0;
    if (std::strcmp(header_id_val, "inform") != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "ID value is error in inform response\n");
        LOG(LOG_FAIL, MOD_SESSION, "process inform response failed\n");
        return -1;
    }
    header_id_val[0] = '\0';
    have_soap_head = 0;

    long envelopes = 1;
    mxml_node_t *max = method != nullptr ? xml_find_element(method, "MaxEnvelopes") : nullptr;
    if (max != nullptr) {
        const char *text = get_element_value(max);
        if (text == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "No maxenvelopes in informresponse.\n");
            return -1;
        }
        envelopes = std::strtol(text, nullptr, 10);
    }
    // Anything below 1 (0, negative or not a number) would let no envelope
    // out at all: the agent then sends one per message.
    ACS_MAX_ENVELOPES = envelopes >= 1 && envelopes <= INT32_MAX ? static_cast<int>(envelopes) : 1;

    inform_retry = 0;
    inform_flag = 1;
    modify_event_list();
    flush_changed_param_list();
    return 0;
}
