// Feeds arbitrary method elements to the seven parameter and object RPC
// handlers over a small tree. The device is the test library rpcdev linked
// into this program (found through dlopen(nullptr)); attri.conf lives in a
// private temporary directory. The first byte picks the handler, the rest
// is the request text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <semaphore.h>
#include <string>

#include "TRF_param.h"
#include "agent_conf.h"
#include "c_alloc.h"
#include "cpe_task_list.h"
#include "event_list.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "rpc_handlers.h"
#include "reply_stream.h"
#include "soapgen.h"

namespace {

using RpcHandler = int (*)(mxml_node_t *);

void quiet(const char *) {}

// The private directory, removed when the fuzzer exits.
char fuzz_dir[32];

void remove_fuzz_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(fuzz_dir, ec);
}

const char kTree[] = R"(<!--Param.xml fuzz-->
<TR069><functions><lib name="/lib/libboard.so"/><paramkey name="rdev_paramkey"/></functions>
<obj name="InternetGatewayDevice" rw="0">
<param name="Count" type="u" rw="0" dev_func="rdev_int"/>
<obj name="Group" rw="0">
  <param name="GP" type="s" rw="2" noti="1" dev_func="rdev_text"/>
  <obj name="A" rw="0"><param name="P" type="i" rw="2" dev_func="rdev_int"/>
    <obj name="X" rw="0"><param name="XP" type="d" rw="2" dev_func="rdev_int"/></obj></obj>
  <obj name="B" rw="0"><param name="Q" type="b" rw="2" noti="0" noti_rw="0" dev_func="rdev_int"/></obj>
</obj>
<obj name="W" rw="0"><param name="Secret" type="s" rw="1" dev_func="rdev_text"/></obj>
<obj name="Table" rw="2" max="4" obj_dev_func="rdev_obj" obj_instance_func="rdev_inst">
  <obj name="0" rw="0"><param name="V" type="B" rw="2" dev_func="rdev_text"/></obj>
</obj>
</obj>
</TR069>
)";

const char kTree181[] = R"(<!--Param.xml fuzz-->
<TR069><functions><lib name="/lib/libboard.so"/><paramkey name="rdev_paramkey"/></functions>
<obj name="Device" rw="0"><param name="N" type="u" rw="0" dev_func="rdev_int"/></obj>
</TR069>
)";

bool set_up()
{
    def_level = 0; // nothing is logged
    mxmlSetErrorCallback(quiet);
    char tmpl[] = "/tmp/rpcfuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    const std::string dir = tmpl;
    (void)copy_field(fuzz_dir, sizeof fuzz_dir, tmpl);
    std::atexit(remove_fuzz_dir);
    setenv("ROUTER_ROOT", tmpl, 1);
    std::ofstream(dir + "/param.xml") << kTree;
    std::ofstream(dir + "/param_tr181.xml") << kTree181;
    (void)copy_field(param_conf_path[0], sizeof param_conf_path[0], (dir + "/param.xml").c_str());
    (void)copy_field(param_conf_path[1], sizeof param_conf_path[1], (dir + "/param_tr181.xml").c_str());
    (void)copy_field(attri_conf_path, sizeof attri_conf_path, (dir + "/attri.conf").c_str());
    handle = dlopen(nullptr, RTLD_NOW);
    return handle != nullptr && sem_init(&SEM_INFORM, 0, 0) == 0 && init_event_list() == 0 &&
           init_object_tree() == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    if (!ready || size < 1)
        return 0;
    static const RpcHandler kHandlers[] = {process_get_param_val, process_set_param_val, process_getparamname,
                                           process_get_para_attr, process_set_para_attr, process_addobj,
                                           process_delobj};
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    // Parsed under a node of our own: Mini-XML leaves what it built of a
    // malformed text under the given top node, so nothing leaks.
    XmlPtr top(mxmlNewElement(MXML_NO_PARENT, "request"));
    if (top == nullptr || mxmlLoadString(top.get(), text.c_str(), MXML_OPAQUE_CALLBACK) == nullptr)
        return 0;
    mxml_node_t *method = mxmlGetFirstChild(top.get());
    if (method == nullptr)
        return 0;
    init_task_list();
    if (gen_xml_header() == nullptr)
        return 0;
    (void)kHandlers[data[0] % 7](method);
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
    reply_text_clear();
    (void)destroy_task_list();
    (void)del_event("0 BOOTSTRAP");
    return 0;
}
