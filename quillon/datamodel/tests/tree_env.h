// A temporary agent directory for the tree tests: ROUTER_ROOT, param.xml,
// param_tr181.xml, attri.conf and cpe.log all live in one mkdtemp directory,
// and the test device library is open in `handle`.
#ifndef QUILLON_DATAMODEL_TESTS_TREE_ENV_H
#define QUILLON_DATAMODEL_TESTS_TREE_ENV_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "TRF_param.h"
#include "agent_conf.h"
#include "agent_dir.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"

class TreeEnv : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/dmtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        use_agent_dir(dir);
        def_level = 4;
        log_module = 0;
        log_out_mode = 1;
        log_size = 4096;
        ASSERT_EQ(init_logger(), 0);
        handle = dlopen(TESTDEV_PATH, RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
    }

    void TearDown() override
    {
        free_object_tree(&root);
        free_object_tree(&root181);
        if (handle != nullptr)
            dlclose(handle);
        handle = nullptr;
        log_out_mode = 0;
        std::filesystem::remove_all(dir);
        unsetenv("ROUTER_ROOT");
    }

    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }

    static std::string read_file(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::string fixture(const std::string &name) { return read_file(std::string(FIXTURE_DIR) + "/" + name); }

    std::string log() const { return read_file(dir + "/cpe.log"); }

    // Frees both trees before the next row of a table; the log offset from
    // which that row's messages follow.
    size_t fresh() const
    {
        free_object_tree(&root);
        free_object_tree(&root181);
        return log().size();
    }

    // A file in the agent's format around the given root obj element.
    static std::string wrap(const std::string &root_obj, const std::string &lib = "<lib name=\"/lib/libboard.so\"/>")
    {
        return "<!--Param.xml test-->\n<TR069>\n<functions>" + lib + "</functions>\n" + root_obj + "\n</TR069>\n";
    }

    static std::string minimal181() { return wrap("<obj name=\"Device\" rw=\"0\"/>"); }

    // Writes both files and runs the start-up build.
    int init_trees(const std::string &tr098, const std::string &tr181 = minimal181())
    {
        write("param.xml", tr098);
        write("param_tr181.xml", tr181);
        return init_object_tree();
    }

    int init_fixtures() { return init_trees(fixture("param.xml"), fixture("param_tr181.xml")); }

    static TRFObject *obj(const char *path) { return static_cast<TRFObject *>(param_search(path)); }
    static TRFParam *par(const char *path) { return static_cast<TRFParam *>(param_search(path)); }

    static std::vector<std::string> child_names(const TRFObject *o)
    {
        std::vector<std::string> out;
        for (const TRFObject *c = o->next_layer; c != nullptr; c = c->next)
            out.emplace_back(c->name);
        return out;
    }

    static std::vector<std::string> param_names(const TRFObject *o)
    {
        std::vector<std::string> out;
        for (const TRFParam *p = o->params; p != nullptr; p = p->next)
            out.emplace_back(p->name);
        return out;
    }

    static std::vector<int> locate(const TRFObject *o) { return {o->locate, o->locate + TRF_LOCATE_SLOTS}; }
};

#endif
