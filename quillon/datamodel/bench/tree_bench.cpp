// Builds the full Broadband Forum trees the way start-up does and measures
// the build time, the memory the tree keeps and param_search lookups.
//
// At start the program generates param.xml and param_tr181.xml in a
// temporary directory from the obj/param trees (TR098_TREE, TR181_TREE) with
// tree_gen.h: a dev_func name of its own for every parameter and an instance
// lister for every rw=2 table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "TRF_param.h"
#include "agent_conf.h"
#include "c_alloc.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "tree_gen.h"
#include "xml_find.h"

// Instance listers named by the generated files.
extern "C" int bench_no_instances(int *ids, int *locate)
{
    (void)ids;
    (void)locate;
    // Writes nothing into ids and returns 0; files generated with this lister name give the
    // templates_only benchmark case.
    return 0;
}

extern "C" int bench_one_instance(int *ids, int *locate)
{
    (void)locate;
    // Writes instance number 1 into the first slot of ids and returns 0; files generated with this
    // name give the one_instance_per_table case.
    ids[0] = 1;
    return 0;
}

namespace {

// Holds the directory mkdtemp made in main; write_files writes into it, and main removes it after
// the benchmarks have run.
std::string g_dir; // the generated files; set once in main

void write_files(const char *lister)
{
    // Both files are rewritten from the TR-098 and TR-181 source trees on every call, so every
    // rw=2 object in both files names this lister as obj_instance_func until the next call.
    std::ofstream(g_dir + "/param.xml") << bench::generate(bench::read_all(TR098_TREE), lister, "TR-098");
    std::ofstream(g_dir + "/param_tr181.xml") << bench::generate(bench::read_all(TR181_TREE), lister, "TR-181");
}

// Reads the second field of /proc/self/statm, which counts resident pages, and converts it to KiB;
// with 4096-byte pages, 2560 pages give 2560 * 4 = 10240 KiB. Returns 0 when the file cannot be
// opened or both fields cannot be read.
long resident_kib()
{
    long pages = 0, resident = 0;
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

using bench::build_tr181;

struct Counts {
    size_t objects = 0, params = 0;
};

// Walks with an explicit stack through next_layer and next. The siblings of top itself are not
// followed, but the siblings of every child are, and template objects are counted like any other
// object.
Counts count_tree(const TRFObject *top)
{
    Counts c;
    std::vector<const TRFObject *> todo{top};
    while (!todo.empty()) {
        const TRFObject *n = todo.back();
        todo.pop_back();
        ++c.objects;
        for (const TRFParam *p = n->params; p != nullptr; p = p->next)
            ++c.params;
        if (n->next != nullptr && n != top)
            todo.push_back(n->next);
        if (n->next_layer != nullptr)
            todo.push_back(n->next_layer);
    }
    return c;
}

// Every addressable parameter path of the tree (templates skipped).
std::vector<std::string> parameter_paths(const TRFObject *top)
{
    std::vector<std::string> out;
    struct Item {
        const TRFObject *node;
        std::string prefix;
    };
    // Each stack item carries the dotted prefix of its object, so a parameter P of child A under
    // an object Device yields "Device.A.P".
    std::vector<Item> todo{{top, std::string(top->name) + "."}};
    while (!todo.empty()) {
        Item it = todo.back();
        todo.pop_back();
        for (const TRFParam *p = it.node->params; p != nullptr; p = p->next)
            out.push_back(it.prefix + p->name);
        for (const TRFObject *c = it.node->next_layer; c != nullptr; c = c->next) {
            // Objects whose name begins with '0' are skipped together with everything below them,
            // so the list holds only paths that BM_ParamSearch expects param_search to find.
            if (c->name[0] != '0')
                todo.push_back({c, it.prefix + c->name + "."});
        }
    }
    return out;
}

// One build in a fresh process: time, resident growth and heap kept.
void report_one_build(const char *what)
{
    // Baselines are taken just before build_tr181, so the printed differences cover this one build
    // only; uordblks is the number of bytes malloc currently has allocated, so the difference is
    // what the built tree still holds.
    const long rss0 = resident_kib();
    const size_t heap0 = mallinfo2().uordblks;
    const auto t0 = std::chrono::steady_clock::now();
    // A failed first build ends the program before any benchmark runs.
    if (build_tr181() != 0) {
        std::fprintf(stderr, "build failed\n");
        std::exit(1);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const long rss1 = resident_kib();
    const size_t heap1 = mallinfo2().uordblks;
    const Counts c = count_tree(&root181);
    std::printf("%s: %zu objects, %zu parameters; first build %.1f ms, resident +%.2f MiB, heap kept %.2f MiB\n",
                what, c.objects, c.params, std::chrono::duration<double, std::milli>(t1 - t0).count(),
                static_cast<double>(rss1 - rss0) / 1024.0, static_cast<double>(heap1 - heap0) / (1024.0 * 1024.0));
    // Freeing root181 here lets the next report and the benchmarks start from an empty tree.
    free_object_tree(&root181);
}

void BM_BuildTr181(benchmark::State &state, const char *lister)
{
    // The files are written once, outside the timed loop; each iteration times only loading and
    // building, and the free is kept out of the timing by pausing the timer.
    write_files(lister);
    for (auto _ : state) {
        if (build_tr181() != 0)
            state.SkipWithError("build failed");
        state.PauseTiming();
        free_object_tree(&root181);
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_BuildTr181, templates_only, "bench_no_instances")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildTr181, one_instance_per_table, "bench_one_instance")->Unit(benchmark::kMillisecond);

// Both files, the lib blocks, instances and attri.conf: init_object_tree.
void BM_InitObjectTree(benchmark::State &state)
{
    write_files("bench_no_instances");
    for (auto _ : state) {
        if (init_object_tree() != 0)
            state.SkipWithError("init_object_tree failed");
        // init_object_tree builds both root and root181, so both must be freed before the next
        // iteration builds them again.
        state.PauseTiming();
        free_object_tree(&root);
        free_object_tree(&root181);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InitObjectTree)->Unit(benchmark::kMillisecond);

void BM_ParamSearch(benchmark::State &state)
{
    write_files("bench_one_instance");
    // The tree is built once with one instance per table; the timed loop below does lookups only.
    if (build_tr181() != 0) {
        state.SkipWithError("build failed");
        return;
    }
    const std::vector<std::string> paths = parameter_paths(&root181);
    size_t i = 0, found = 0;
    for (auto _ : state) {
        // Paths are tried in turn, wrapping around at the end; with 3 paths and 7 iterations the
        // indexes are 0,1,2,0,1,2,0.
        found += param_search(paths[i].c_str()) != nullptr ? 1 : 0;
        if (++i == paths.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["paths"] = static_cast<double>(paths.size());
    // found equals the iteration count only when every lookup returned a node.
    if (found != static_cast<size_t>(state.iterations()))
        state.SkipWithError("a path was not found");
    free_object_tree(&root181);
}
BENCHMARK(BM_ParamSearch);

} // namespace

int main(int argc, char **argv)
{
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the directory's name.
    char tmpl[] = "/tmp/treebench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    // ROUTER_ROOT and the three configuration paths have to point into the temporary directory
    // before the first build reads them.
    setenv("ROUTER_ROOT", tmpl, 1);
    (void)copy_field(param_conf_path[0], sizeof param_conf_path[0], (g_dir + "/param.xml").c_str());
    (void)copy_field(param_conf_path[1], sizeof param_conf_path[1], (g_dir + "/param_tr181.xml").c_str());
    (void)copy_field(attri_conf_path, sizeof attri_conf_path, (g_dir + "/attri.conf").c_str());
    def_level = 0; // nothing is logged
    // The handle to the program's own symbols is where builds look up the instance listers defined
    // above.
    handle = dlopen(nullptr, RTLD_NOW);

    // Each report writes the files it needs first, and every benchmark function writes its own
    // files again.
    write_files("bench_no_instances");
    report_one_build("TR-181, templates only");
    write_files("bench_one_instance");
    report_one_build("TR-181, one instance per table");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);
    return 0;
}
