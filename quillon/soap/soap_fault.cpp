#include "soap_fault.h"

#include "fixed_str.h"
#include "logger.h"
#include "soapgen.h"

#include <cstdio>
#include <cstring>

const struct CwmpFault cwmp_fault_table[CWMP_FAULT_ROWS] = {
    {9000, "Method not supported"},
    {9001, "Request denied"},
    {9002, "Internal error"},
    {9003, "Invalid arguments"},
    {9004, "Resources exceeded"},
    {9005, "Invalid parameter name"},
    {9006, "Invalid parameter type"},
    {9007, "Invalid parameter value"},
    {9008, "Attempt to set non_writable parameter"},
    {9009, "notification request rejected"},
    {9010, "Download failure"},
    {9011, "Upload failure"},
    {9012, "File Transfer server authentication failure"},
    {9013, "Unsupported protocol for file transfer"},
    {9800, "Unknow method in envelop"},
    {9801, "Too many envelopes"},
    {9802, "String too long"},
    {9803, "Not a valid time zone value"},
};

int fault_search(int code)
{
    if (code >= 9000 && code <= 9013)
        return code - 9000;
    if (code >= 9800 && code <= 9803)
        return code - 9800 + 14;
    LOG(LOG_TRACE, MOD_SESSION, "Not find the value you want\n");
    return -1;
}

int get_fault_string(int code, char *out, size_t size)
{
    const int row = fault_search(code);
    if (row < 0 || out == nullptr)
        return -1;
    (void)copy_field(out, size, cwmp_fault_table[row].string);
    return 0;
}

mxml_node_t *gen_soap_fault(mxml_node_t *body)
{
    if (body == nullptr)
        return nullptr;
    mxml_node_t *fault = mxmlNewElement(body, "SOAP-ENV:Fault");
    if (fault == nullptr || gen_text_element(fault, "faultcode", "Client") == nullptr ||
        gen_text_element(fault, "faultstring", "CWMP fault") == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "gen soap fault failed\n");
        return nullptr;
    }
    mxml_node_t *detail = mxmlNewElement(fault, "detail");
    if (detail == nullptr)
        LOG(LOG_FAIL, MOD_SESSION, "gen soap fault failed\n");
    return detail;
}

// Adds FaultCode and FaultString children for a code of the table.
static bool add_code_and_string(mxml_node_t *parent, int code, const char *string)
{
    mxml_node_t *c = mxmlNewElement(parent, "FaultCode");
    return c != nullptr && mxmlNewInteger(c, code) != nullptr &&
           gen_text_element(parent, "FaultString", string) != nullptr;
}

mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *name)
{
    if (detail == nullptr)
        return nullptr;
    const int row = fault_search(code);
    if (row < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't find your fault code value\n");
        return nullptr;
    }
    char text[METHOD_NAME_MAX + FAULT_STRING_SIZE + 2];
    if (code == 9000)
        std::snprintf(text, sizeof text, "%.*s %s", METHOD_NAME_MAX, name != nullptr ? name : "",
                      cwmp_fault_table[row].string);
    else
        (void)copy_field(text, sizeof text, cwmp_fault_table[row].string);
    mxml_node_t *fault = mxmlNewElement(detail, "cwmp:Fault");
    if (fault == nullptr || !add_code_and_string(fault, code, text)) {
        LOG(LOG_FAIL, MOD_SESSION, "gen cwmp fault failed\n");
        return nullptr;
    }
    return fault;
}

mxml_node_t *gen_method_fault(mxml_node_t *root, const char *name, int code)
{
    mxml_node_t *env = gen_env(root);
    if (env == nullptr || gen_soap_header(env) == nullptr)
        return nullptr;
    return gen_cwmp_fault(gen_soap_fault(gen_soap_body(env)), code, name);
}

mxml_node_t *gen_para_fault(mxml_node_t *fault, const char *rpc, const char *parameter, int code)
{
    static const struct {
        const char *rpc;
        const char *element;
    } kElements[] = {
        {"SetParameterValues", "SetParameterValuesFault"},
        {"GetParameterValues", "GetParamterValuesFault"},
        {"GetParameterNames", "GetParameterNamesFault"},
        {"SetParameterAttributes", "SetParameterAttributesFault"},
        {"GetParameterAttributes", "GetParameterAttributesFault"},
    };
    if (fault == nullptr || rpc == nullptr)
        return nullptr;
    const int row = fault_search(code);
    if (row < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't find your fault code: %d\n", code);
        return nullptr;
    }
    const char *element = nullptr;
    for (const auto &e : kElements)
        if (std::strcmp(e.rpc, rpc) == 0)
            element = e.element;
    if (element == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "no parameter fault for method %s\n", rpc);
        return nullptr;
    }
    mxml_node_t *p = mxmlNewElement(fault, element);
    if (p == nullptr || gen_text_element(p, "ParameterName", parameter) == nullptr ||
        !add_code_and_string(p, code, cwmp_fault_table[row].string)) {
        LOG(LOG_FAIL, MOD_SESSION, "gen parameter fault failed\n");
        return nullptr;
    }
    return p;
}
