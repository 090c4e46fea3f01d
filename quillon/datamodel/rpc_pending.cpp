// Parameter RPCs that this build does not answer yet: each replies with the
// fault an agent gives for a method it does not support (9000), so the ACS
// never takes a request for done.
#include "rpc_handlers.h"

#include "logger.h"
#include "soap_fault.h"
#include "soapgen.h"

namespace {

int not_supported(const char *name)
{
    LOG(LOG_NOTICE, MOD_SESSION, "%s is not available in this build\n", name);
    return gen_method_fault(xmlroot, name, 9000) != nullptr ? 0 : -1;
}

} // namespace

int process_get_param_val(mxml_node_t *) { return not_supported("GetParameterValues"); }
int process_set_param_val(mxml_node_t *) { return not_supported("SetParameterValues"); }
int process_getparamname(mxml_node_t *) { return not_supported("GetParameterNames"); }
int process_get_para_attr(mxml_node_t *) { return not_supported("GetParameterAttributes"); }
int process_set_para_attr(mxml_node_t *) { return not_supported("SetParameterAttributes"); }
int process_addobj(mxml_node_t *) { return not_supported("AddObject"); }
int process_delobj(mxml_node_t *) { return not_supported("DeleteObject"); }
