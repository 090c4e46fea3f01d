// GetParameterNames and GetParameterValues over the full TR-181 tree: from
// the request's method element to the last byte of the HTTP message in a
// pool buffer (or, beyond it, the buffer of that message up to
// max_reply_size), with the real handlers and save_to_sendbuf_ext.
//
// At start the program generates two param_tr181.xml variants (tree_gen.h)
// from TR181_TREE, every parameter read by the device library's getter of
// its type: "one", where every writable table holds instance 1, and "many",
// where every outermost writable table holds instances 1 to 16 (the tables
// inside them instance 1). It opens the benchmark's device library
// (BENCHDEV_PATH) into `handle`. The whole tree ("Device.") is asked of
// "one"; the partial path is the object of "many" whose subtree holds the
// number of parameters nearest 2000. Requests are SOAP envelopes written as
// text and loaded with mxmlLoadString like the dispatcher's (all text kept
// as opaque strings); each is parsed once, outside the measured loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <vector>

#include "TRF_param.h"
#include "agent_conf.h"
#include "comm.h"
#include "fixed_str.h"
#include "global_res.h"
#include "httpgen.h"
#include "logger.h"
#include "qbuf.h"
#include "rpc_handlers.h"
#include "reply_stream.h"
#include "soapgen.h"
#include "tree_gen.h"

namespace {

using Handler = int (*)(mxml_node_t *);

// Parameters in the subtree of every addressable object (templates
// skipped), by path.
struct Subtree {
    std::string path;
    size_t params;
};

size_t collect(const TRFObject *obj, const std::string &path, std::vector<Subtree> &out)
{
    size_t n = 0;
    for (const TRFParam *p = obj->params; p != nullptr; p = p->next)
        ++n;
    const size_t at = out.size();
    out.push_back({path, 0});
    for (const TRFObject *c = obj->next_layer; c != nullptr; c = c->next)
        if (c->name[0] != '0')
            n += collect(c, path + c->name + ".", out);
    out[at].params = n;
    return n;
}

// The object whose subtree holds the number of parameters nearest want,
// the smaller on a tie.
Subtree nearest(const std::vector<Subtree> &all, size_t want)
{
    Subtree best{"", 0};
    size_t best_diff = static_cast<size_t>(-1);
    for (const Subtree &s : all) {
        const size_t d = s.params > want ? s.params - want : want - s.params;
        if (d < best_diff) {
            best = s;
            best_diff = d;
        }
    }
    return best;
}

const char *const kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
    "<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">bench</cwmp:ID></SOAP-ENV:Header>"
    "<SOAP-ENV:Body>";
const char *const kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";

std::string gpn_request(const std::string &path, bool next_level)
{
    return std::string(kEnvelopeStart) + "<cwmp:GetParameterNames><ParameterPath>" + path +
           "</ParameterPath><NextLevel>" + (next_level ? "true" : "false") + "</NextLevel></cwmp:GetParameterNames>" +
           kEnvelopeEnd;
}

std::string gpv_request(const std::string &path)
{
    return std::string(kEnvelopeStart) +
           "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[1]\"><string>" + path +
           "</string></ParameterNames></cwmp:GetParameterValues>" + kEnvelopeEnd;
}

// A request loaded under a document node of its own, and its method element
// (the first element of the body).
struct Request {
    mxml_node_t *doc = nullptr;
    mxml_node_t *method = nullptr;
};

Request load_request(const std::string &text)
{
    Request r;
    r.doc = mxmlNewElement(MXML_NO_PARENT, "document");
    if (r.doc == nullptr || mxmlLoadString(r.doc, text.c_str(), MXML_OPAQUE_CALLBACK) == nullptr)
        return r;
    for (mxml_node_t *n = r.doc; n != nullptr; n = mxmlWalkNext(n, r.doc, MXML_DESCEND)) {
        if (mxmlGetType(n) != MXML_ELEMENT || std::strcmp(mxmlGetElement(n), "SOAP-ENV:Body") != 0)
            continue;
        for (mxml_node_t *c = mxmlGetFirstChild(n); c != nullptr; c = mxmlGetNextSibling(c))
            if (mxmlGetType(c) == MXML_ELEMENT) {
                r.method = c;
                break;
            }
        break;
    }
    return r;
}

char *g_buffer = nullptr; // the data of a pool buffer
std::string g_dir;        // the generated files
const char *g_built = nullptr; // the variant root181 holds

// Makes root181 the tree of variant ("one" or "many"). 0 or -1.
int use_tree(const char *variant)
{
    if (g_built != nullptr && std::strcmp(g_built, variant) == 0)
        return 0;
    if (g_built != nullptr)
        free_object_tree(&root181);
    g_built = nullptr;
    (void)copy_field(param_conf_path[1], sizeof param_conf_path[1],
                     (g_dir + "/param_tr181_" + variant + ".xml").c_str());
    if (bench::build_tr181() != 0)
        return -1;
    g_built = variant;
    return 0;
}

// A message longer than the pool buffer (up to max_reply_size), as the
// transport sends it; null when the message is in g_buffer.
char *g_large = nullptr;

// The last message: g_large or g_buffer.
const char *message() { return g_large != nullptr ? g_large : g_buffer; }

// One RPC: the reply document, the handler under tree_lock as the
// dispatcher holds it, the HTTP message. Its length, or -1.
int answer(Handler handler, mxml_node_t *method)
{
    std::free(g_large);
    g_large = nullptr;
    if (gen_xml_header() == nullptr)
        return -1;
    pthread_mutex_lock(&tree_lock);
    const int rc = handler(method);
    pthread_mutex_unlock(&tree_lock);
    const int len = save_to_sendbuf_ext(xmlroot, g_buffer, &g_large);
    return rc == 0 ? len : -1;
}

size_t occurrences(const char *text, const char *needle)
{
    size_t n = 0;
    for (const char *at = std::strstr(text, needle); at != nullptr; at = std::strstr(at + 1, needle))
        ++n;
    return n;
}

// Answers once and prints what the message holds: its size, the entries
// of its list, or the fault it carries and the size of the envelope it
// replaced.
bool describe(const std::string &what, Handler handler, const Request &req, const char *entry)
{
    const char *name = what.c_str();
    if (gen_xml_header() == nullptr || handler(req.method) != 0)
        return false;
    char *whole = reply_document_alloc();
    const size_t envelope = whole != nullptr ? std::strlen(whole) : 0;
    std::free(whole);
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
    reply_text_clear();
    const int len = answer(handler, req.method);
    if (len < 0) {
        std::printf("%s: no message\n", name);
        return false;
    }
    const char *fault = std::strstr(message(), "<FaultCode>");
    if (fault != nullptr) {
        std::printf("%s: CWMP fault %.4s, message %d bytes (the envelope it replaced: %zu bytes)\n", name,
                    fault + 11, len, envelope);
        return false;
    }
    std::printf("%s: %zu entries, message %d bytes (%.1f KiB%s)\n", name, occurrences(message(), entry), len,
                len / 1024.0, g_large != nullptr ? ", beyond one pool buffer" : "");
    return true;
}

void BM_Rpc(benchmark::State &state, const char *variant, Handler handler, const Request *req)
{
    if (use_tree(variant) != 0) {
        state.SkipWithError("building the tree failed");
        return;
    }
    int len = 0;
    for (auto _ : state) {
        len = answer(handler, req->method);
        if (len < 0) {
            state.SkipWithError("no message");
            break;
        }
        benchmark::DoNotOptimize(message()[len - 1]);
    }
    state.counters["msg_bytes"] = len;
    state.counters["faulted"] = std::strstr(message(), "<FaultCode>") != nullptr ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/rpcbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    setenv("ROUTER_ROOT", tmpl, 1);
    (void)copy_field(attri_conf_path, sizeof attri_conf_path, (g_dir + "/attri.conf").c_str());
    (void)copy_field(acs_ip, sizeof acs_ip, "192.0.2.1");
    def_level = 0; // nothing is logged
    have_soap_head = 1;
    (void)copy_field(header_id_val, sizeof header_id_val, "bench");

    const std::string tree = bench::read_all(TR181_TREE);
    std::ofstream(g_dir + "/param_tr181_one.xml")
        << bench::generate(tree, "bench_one_instance", "TR-181", "benchdev_get_");
    std::ofstream(g_dir + "/param_tr181_many.xml")
        << bench::generate(tree, "bench_top_instances", "TR-181", "benchdev_get_");
    handle = dlopen(BENCHDEV_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    if (init_list_member(&empty_qbuf_list) != 0 || empty_qbuf_list.create(&empty_qbuf_list, 1) != 0)
        return 1;
    Qbuf *buf = empty_qbuf_list.take(&empty_qbuf_list);
    if (buf == nullptr)
        return 1;
    g_buffer = buf->get_data(buf);

    static Request gpn_all = load_request(gpn_request("Device.", false));
    static Request gpv_all = load_request(gpv_request("Device."));
    std::vector<Subtree> all;
    if (use_tree("one") != 0) {
        std::fprintf(stderr, "building the tree failed\n");
        return 1;
    }
    size_t total = collect(&root181, std::string(root181.name) + ".", all);
    std::printf("TR-181 tree \"one\" (instance 1 of every writable table): %zu objects, %zu parameters\n",
                all.size(), total);
    describe("GetParameterNames Device. NextLevel false", process_getparamname, gpn_all, "<ParameterInfoStruct>");
    describe("GetParameterValues Device.", process_get_param_val, gpv_all, "<ParameterValueStruct>");

    all.clear();
    if (use_tree("many") != 0) {
        std::fprintf(stderr, "building the tree failed\n");
        return 1;
    }
    total = collect(&root181, std::string(root181.name) + ".", all);
    const Subtree part = nearest(all, 2000);
    std::printf("TR-181 tree \"many\" (instances 1-16 of every outermost writable table): %zu objects, "
                "%zu parameters\n",
                all.size(), total);
    std::printf("partial path: %s (%zu parameters in its subtree)\n", part.path.c_str(), part.params);
    static Request gpn_part = load_request(gpn_request(part.path, false));
    static Request gpv_part = load_request(gpv_request(part.path));
    for (const Request *r : {&gpn_all, &gpn_part, &gpv_part, &gpv_all})
        if (r->method == nullptr) {
            std::fprintf(stderr, "a request was not parsed\n");
            return 1;
        }
    describe("GetParameterNames " + part.path + " NextLevel false", process_getparamname, gpn_part,
             "<ParameterInfoStruct>");
    describe("GetParameterValues " + part.path, process_get_param_val, gpv_part, "<ParameterValueStruct>");
    std::fflush(stdout);

    benchmark::RegisterBenchmark("GetParameterNames/one/Device./NextLevel_false", BM_Rpc, "one",
                                 process_getparamname, &gpn_all)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("GetParameterValues/one/Device.", BM_Rpc, "one", process_get_param_val, &gpv_all)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("GetParameterNames/many/partial/NextLevel_false", BM_Rpc, "many",
                                 process_getparamname, &gpn_part)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("GetParameterValues/many/partial", BM_Rpc, "many", process_get_param_val,
                                 &gpv_part)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (Request *r : {&gpn_all, &gpn_part, &gpv_part, &gpv_all})
        mxmlDelete(r->doc);
    empty_qbuf_list.append(&empty_qbuf_list, buf);
    empty_qbuf_list.destroy(&empty_qbuf_list);
    if (g_built != nullptr)
        free_object_tree(&root181);
    dlclose(handle);
    handle = nullptr;
    std::filesystem::remove_all(g_dir);
    return 0;
}
