// Received ACS messages through the SOAP parser and the method dispatch,
// over the sample data models of etc/ (SAMPLE_MODEL_DIR), so that requests
// naming real parameters reach the handlers' deep paths.
//
// The models' device functions are replaced when the files are copied: text
// parameters read rdev_text, the others rdev_int, objects add and delete
// through rdev_obj (the test device library rpcdev.c, linked in and found
// through dlopen(nullptr)), and every table holds instance 1 (stub below).
// The transfer, reboot and factory-reset functions of the device library
// stay unnamed: a Download fails with 9002 before it opens a socket, and the
// Reboot, FactoryReset, Download and Upload tasks are only queued, never run.
// The agent's files live in a private temporary directory that is also
// ROUTER_ROOT. Mini-XML's error messages are not printed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <semaphore.h>
#include <sstream>
#include <string>

#include "CLI.h"
#include "TRF_param.h"
#include "agent_conf.h"
#include "board.h"
#include "cpe_req_list.h"
#include "cpe_task_list.h"
#include "dl_conf.h"
#include "download.h"
#include "event.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "soaparser.h"
#include "reply_stream.h"
#include "soapgen.h"

// Every table of the models holds instance 1 (a table's max is at least 1).
extern "C" int soapfz_instance(int *ids, int *locate)
{
    (void)locate;
    ids[0] = 1;
    return 0;
}

// The WAN address parameter the Inform carries.
extern "C" int soapfz_wandev(char *text)
{
    (void)copy_field(text, BOARD_WAN_PARAM_SIZE,
                     "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress");
    return 0;
}

namespace {

void quiet(const char *) {}

// The private directory, removed when the fuzzer exits.
char fuzz_dir[64];

void remove_fuzz_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(fuzz_dir, ec);
}

// A sample model with the device functions of this program in place of the
// device library's; the function block keeps the library path and the
// ParameterKey function only.
bool copy_model(const char *name, const std::string &dir)
{
    std::ifstream in(std::string(SAMPLE_MODEL_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    if (!in)
        return false;
    std::string model = text.str();
    const size_t begin = model.find("<devfuncs>");
    const size_t end = model.find("</devfuncs>");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return false;
    model.replace(begin, end - begin, "<devfuncs><lib name=\"/lib/libboard.so\"/><paramkey name=\"rdev_paramkey\"/>");
    model = std::regex_replace(model, std::regex("(type=\"s\"[^>]* dev_func=\")[^\"]*"), "$1rdev_text");
    model = std::regex_replace(model, std::regex("(type=\"[^s]\"[^>]* dev_func=\")[^\"]*"), "$1rdev_int");
    model = std::regex_replace(model, std::regex("obj_dev_func=\"[^\"]*"), "obj_dev_func=\"rdev_obj");
    model = std::regex_replace(model, std::regex("obj_instance_func=\"[^\"]*"), "obj_instance_func=\"soapfz_instance");
    std::ofstream out(dir + name);
    out << model;
    return static_cast<bool>(out.flush());
}

bool set_up()
{
    def_level = 0; // nothing is logged
    mxmlSetErrorCallback(quiet);
    char tmpl[] = "/tmp/soapfuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    (void)copy_field(fuzz_dir, sizeof fuzz_dir, tmpl);
    std::atexit(remove_fuzz_dir);
    setenv("ROUTER_ROOT", tmpl, 1);
    const std::string dir = std::string(tmpl) + "/";
    (void)copy_field(conf_dir, sizeof conf_dir, dir.c_str());
    (void)copy_field(log_dir, sizeof log_dir, dir.c_str());
    if (init_conf_path() != 0 || !copy_model("param.xml", dir) || !copy_model("param_tr181.xml", dir))
        return false;
    handle = dlopen(nullptr, RTLD_NOW);
    if (handle == nullptr || init_object_tree() != 0)
        return false;
    for (char *identity : {manu_dev_func, oui_dev_func, class_dev_func, serial_dev_func})
        (void)copy_field(identity, DEV_FUNC_NAME_SIZE, "rdev_text");
    (void)copy_field(wan_dev_func, sizeof wan_dev_func, "soapfz_wandev");
    // agent.conf and fr.conf as a start leaves them: a Reboot stores its
    // CommandKey, an InformResponse clears the flags.
    AgentConf conf{};
    (void)copy_field(conf.period_time, sizeof conf.period_time, AGENT_CONF_PERIOD_TIME);
    conf.max_try_time = AGENT_CONF_MAX_TRY_TIME;
    set_max_try_time(conf.max_try_time);
    transfer_second_ms = 0; // a DelaySeconds is not waited out
    return set_agent_conf(&conf) == 0 && write_fr_conf(fr_conf_path, 0) == 0 && init_event_list() == 0 &&
           init_changed_param_name_list() == 0 && init_request() == 0 &&
           pthread_mutex_init(&tree_lock, nullptr) == 0 && sem_init(&SEM_INFORM, 0, 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    if (!ready) { // a fuzzer that never reaches the handlers must not pass
        fputs("soap_message_fuzzer: set-up failed\n", stderr);
        std::abort();
    }
    // A pending TransferComplete for its response and its faults to find.
    if (search_req_node("TransferComplete") == nullptr) {
        void *record = calloc(1, sizeof(TR_transfer));
        if (record != nullptr && add_req("TransferComplete", record) != 0)
            free(record);
    }
    init_task_list();
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (get_head_method(text.c_str()) == 0) {
        process_soap_head(p[0].header);
        if (gen_xml_header() != nullptr)
            (void)process_method(p[0].method);
    }
    if (xmlroot != nullptr)
        mxmlDelete(xmlroot);
    xmlroot = nullptr;
    reply_text_clear();
    if (xmltop != nullptr)
        mxmlDelete(xmltop);
    xmltop = nullptr;
    (void)destroy_task_list();
    return 0;
}
