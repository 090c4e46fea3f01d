// Peak memory of the parameter RPCs on requests that repeat one name
// thousands of times, over the shipped models (etc/param.xml,
// etc/param_tr181.xml) and the reference device library. It prints figures
// and asserts nothing.
//
// Each request runs in a child process of its own, forked once the trees are
// built and the request is parsed, so every figure starts from the same
// memory: the growth is the child's peak resident size (VmHWM) minus its
// resident size before the call. Each request runs twice: with the reply
// limit of one HTTP message (max_reply_size, 2 MiB), and with no limit,
// which builds the whole reply before anything looks at its size. The
// growth covers the handler and the HTTP message written from its reply.
//
//     rpc_memory [NAMES]     (default 5000)
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TRF_param.h"
#include "agent_conf.h"
#include "agent_dir.h"
#include "board.h"
#include "fixed_str.h"
#include "global_res.h"
#include "httpgen.h"
#include "logger.h"
#include "qbuf.h"
#include "rpc_handlers.h"
#include "soapgen.h"

namespace {

using Handler = int (*)(mxml_node_t *);

// A field of /proc/self/status in KiB.
long status_kib(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string repeated(const char *method, const std::string &name, int times)
{
    std::string m = std::string("<cwmp:") + method + "><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                    std::to_string(times) + "]\">";
    for (int i = 0; i < times; ++i)
        m += "<string>" + name + "</string>";
    return m + "</ParameterNames></cwmp:" + method + ">";
}

// Runs handler on the request in a child; prints what it answered and how
// much memory it took.
void measure(const char *label, Handler handler, const std::string &request, size_t limit)
{
    mxml_node_t *top = mxmlLoadString(nullptr, request.c_str(), MXML_OPAQUE_CALLBACK);
    if (top == nullptr) {
        std::fprintf(stderr, "request not parsed\n");
        std::exit(1);
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        max_reply_size = limit;
        have_soap_head = 1;
        (void)copy_field(header_id_val, sizeof header_id_val, "1");
        if (gen_xml_header() == nullptr)
            _exit(1);
        // The pool buffer the message is written into exists before the
        // request (its pages count once written).
        char *buffer = static_cast<char *>(std::malloc(QBUF_DATA_SIZE));
        if (buffer == nullptr)
            _exit(1);
        const long before = status_kib("VmRSS");
        const int rc = handler(top);
        char *large = nullptr;
        (void)save_to_sendbuf_ext(xmlroot, buffer, &large);
        const long peak = status_kib("VmHWM");
        const std::string message = large != nullptr ? large : buffer;
        const size_t head = message.find("\r\n\r\n");
        const std::string reply = head != std::string::npos ? message.substr(head + 4) : "";
        const char *answer = reply.find("<FaultCode>9004</FaultCode>") != std::string::npos ? "fault 9004"
                             : reply.find("Response>") != std::string::npos                 ? "response"
                                                                                             : "other";
        std::printf("%-46s %-9s %8zu KiB request  rc %d  %-10s %9zu bytes  peak growth %7.1f MiB\n", label,
                    limit == SIZE_MAX ? "no limit" : "2 MiB", request.size() / 1024, rc, answer, reply.size(),
                    static_cast<double>(peak - before) / 1024.0);
        std::fflush(stdout);
        _exit(0);
    }
    int st = 0;
    (void)waitpid(pid, &st, 0);
    mxmlDelete(top);
}

} // namespace

int main(int argc, char **argv)
{
    const int names = argc > 1 ? std::atoi(argv[1]) : 5000;
    char tmpl[] = "/tmp/rpcmem.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl;
    use_agent_dir(dir);
    def_level = 1;
    log_out_mode = 1;
    log_size = 4096;
    std::ofstream(dir + "/param.xml") << read_file(std::string(ETC_DIR) + "/param.xml");
    std::ofstream(dir + "/param_tr181.xml") << read_file(std::string(ETC_DIR) + "/param_tr181.xml");
    handle = dlopen(BOARD_SO, RTLD_NOW | RTLD_LOCAL);
    auto init = handle != nullptr ? reinterpret_cast<board_void_fn>(dlsym(handle, "init_cfgdb")) : nullptr;
    if (init_logger() != 0 || init == nullptr || init() != 0 || init_object_tree() != 0) {
        std::fprintf(stderr, "set-up failed: %s\n", handle == nullptr ? dlerror() : "see cpe.log");
        return 1;
    }

    const std::string desc = "InternetGatewayDevice.DeviceInfo.Description";
    const std::string ms = "InternetGatewayDevice.ManagementServer.";
    const struct {
        const char *label;
        Handler handler;
        std::string request;
    } rows[] = {
        {"GetParameterValues, one parameter", process_get_param_val, repeated("GetParameterValues", desc, names)},
        {"GetParameterValues, ManagementServer.", process_get_param_val,
         repeated("GetParameterValues", ms, names)},
        {"GetParameterAttributes, ManagementServer.", process_get_para_attr,
         repeated("GetParameterAttributes", ms, names)},
    };
    std::printf("%d names per request; resident before the calls %ld KiB\n", names, status_kib("VmRSS"));
    for (const auto &r : rows)
        for (const size_t limit : {static_cast<size_t>(MAX_REPLY_SIZE_DEFAULT), SIZE_MAX})
            measure(r.label, r.handler, r.request, limit);
    std::filesystem::remove_all(dir);
    return 0;
}
