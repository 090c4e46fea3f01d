// ACS faults to the agent's own requests, and GetRPCMethods.
#include "getrpcmeth.h"

#include "cpe_req_list.h"
#include "global_res.h"
#include "inform.h"
#include "logger.h"
#include "soapgen.h"
#include "xml_find.h"

#include <cstdlib>
#include <cstring>

namespace {

// CWMP fault codes of the ACS that ask for the request to be sent again.
constexpr int kAcsRequestDenied = 8001;
constexpr int kAcsRetryRequest = 8005;

constexpr char kTransferComplete[] = "TransferComplete";

// The methods in the order they are listed; a method is listed only once
// its handler is served (the others answer fault 9000).
const struct {
    const char *name;
    bool served;
} kRpcMethods[RPC_METHOD_COUNT] = {
    {"GetRPCMethods", true},          {"SetParameterValues", true},     {"GetParameterValues", true},
    {"GetParameterNames", true},      {"GetParameterAttributes", true}, {"SetParameterAttributes", true},
    {"AddObject", true},              {"DeleteObject", true},           {"Reboot", true},
    {"Download", true},               {"Upload", true},                {"FactoryReset", true},
    {"ScheduleInform", true},
};

// The ACS refused or asked to repeat the Inform: build it again into the
// reply document, or give up once the attempts are spent.
int retry_inform(void)
{
    ++inform_retry;
    if (inform_retry >= get_max_try_time()) {
        LOG(LOG_FAIL, MOD_SESSION, "Retry times is full\n");
        inform_retry = 0;
        return -1;
    }
    return init_inform();
}

// The ACS asked to repeat the pending TransferComplete: it stays queued, to
// be sent again in this session, until its attempts are spent.
int retry_transfer_complete(void)
{
    CpeRequest *req = search_req_node(kTransferComplete);
    if (req == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't Find TransferComplete node\n");
        return -1;
    }
    if (req->retry_count < get_max_try_time()) {
        ++req->retry_count;
        req->sent = 0;
    } else {
        LOG(LOG_NOTICE, MOD_SESSION, "Transfer request Retry times full\n");
        del_req(req);
    }
    return 0;
}

} // namespace

int process_soap_fault(mxml_node_t *method)
{
    mxml_node_t *fault_code = method != nullptr ? xml_find_element(method, "FaultCode") : nullptr;
    if (fault_code == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't FInd Fault Code\n");
        return -1;
    }
    const char *text = get_element_value(fault_code);
    if (text == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Fault Code is NULL\n");
        return -1;
    }
    const long code = std::strtol(text, nullptr, 10);
    const bool for_inform = std::strcmp(header_id_val, "inform") == 0;
    const bool for_transfer = std::strcmp(header_id_val, "transfercomplete") == 0;

    if (code == kAcsRetryRequest || code == kAcsRequestDenied) {
        if (for_inform || code == kAcsRequestDenied)
            return retry_inform();
        if (for_transfer)
            return retry_transfer_complete();
        LOG(LOG_FAIL, MOD_SESSION, "UNKNOW SOAP Header\n");
        return -1;
    }
    if (!for_transfer)
        return 0;
    CpeRequest *req = search_req_node(kTransferComplete);
    if (req == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't Find TransferComplete node\n");
        return -1;
    }
    del_req(req);
    LOG(LOG_TRACE, MOD_SESSION, "Delete transfer success\n");
    return 0;
}

int rpc_methods_served(void)
{
    int n = 0;
    for (const auto &m : kRpcMethods)
        n += m.served ? 1 : 0;
    return n;
}

int process_getrpc(mxml_node_t *method)
{
    (void)method;
    mxml_node_t *response = gen_soap_frame("GetRPCMethodsResponse");
    mxml_node_t *list = gen_soap_array(response, "MethodList", "cwmp:string", rpc_methods_served());
    bool ok = list != nullptr;
    for (const auto &m : kRpcMethods)
        ok = ok && (!m.served || gen_text_element(list, "string", m.name) != nullptr);
    if (!ok) {
        LOG(LOG_FAIL, MOD_SESSION, "add RPC methodlist error\n");
        LOG(LOG_FAIL, MOD_SESSION, "generate rpcmethods xml date failure\n");
        return -1;
    }
    return 0;
}
