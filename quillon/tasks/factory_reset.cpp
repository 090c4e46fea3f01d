// Reboot and FactoryReset.
#include "factory_reset.h"

#include <cstring>

#include "agent_conf.h"
#include "cpe_task_list.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "rpc_util.h"
#include "soapgen.h"

namespace {

// The CommandKey child of method, or null.
mxml_node_t *command_key_element(mxml_node_t *method)
{
    for (mxml_node_t *c = first_elem(method); c != nullptr; c = next_elem(c))
        if (elem_named(c, "CommandKey"))
            return c;
    return nullptr;
}

// Steps 1 to 3 of Reboot; false on any failure.
bool queue_reboot(mxml_node_t *method)
{
    mxml_node_t *key = command_key_element(method);
    if (key == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Reboot without CommandKey\n");
        return false;
    }
    const char *text = elem_text(key);
    AgentConf conf{};
    if (get_agent_conf(&conf) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Invoke get_agent_conf failed.\n");
        return false;
    }
    (void)copy_field(conf.reboot_cmd_key, sizeof conf.reboot_cmd_key, text != nullptr ? text : "");
    conf.reboot_flag = 1;
    const bool stored = set_agent_conf(&conf) == 0;
    explicit_bzero(&conf, sizeof conf);
    if (!stored) {
        LOG(LOG_FAIL, MOD_SESSION, "Invoke set_agent_conf failed.\n");
        return false;
    }
    return queue_task("dev_reboot") == 0;
}

} // namespace

int process_reboot(mxml_node_t *method)
{
    if (!queue_reboot(method))
        return fault_reply("Reboot", 9002);
    return gen_soap_frame("RebootResponse") != nullptr ? 0 : -1;
}

int process_factoryreset(mxml_node_t *method)
{
    (void)method;
    if (add_task_list("factory_reset", nullptr) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Add task list failed, factory_reset\n");
        return -1;
    }
    return gen_soap_frame("FactoryResetResponse") != nullptr ? 0 : -1;
}
