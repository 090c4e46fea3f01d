// A temporary agent for the RPC tests: ROUTER_ROOT, the parameter files,
// attri.conf and cpe.log in one mkdtemp directory, a device library open in
// `handle`, both trees built, empty event and task lists and a fresh reply
// document. Requests are written as XML text and parsed like the
// dispatcher's (all text kept as opaque strings).
#ifndef QUILLON_DATAMODEL_TESTS_RPC_ENV_H
#define QUILLON_DATAMODEL_TESTS_RPC_ENV_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TRF_param.h"
#include "agent_conf.h"
#include "board.h"
#include "c_alloc.h"
#include "cpe_task_list.h"
#include "event.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "param_attri.h"
#include "reply_stream.h"
#include "rpc_handlers.h"
#include "shared_dir.h"
#include "soapgen.h"
#include "tree_env.h"

// The body of a fault reply with code, its text and per-parameter faults.
inline std::string fault(const std::string &code, const std::string &text, const std::string &extra = "")
{
    return "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail>"
           "<cwmp:Fault><FaultCode>" +
           code + "</FaultCode><FaultString>" + text + "</FaultString>" + extra +
           "</cwmp:Fault></detail></SOAP-ENV:Fault>";
}

// The text of the Value that follows <Name>name</Name> in a reply body, or
// "<none>".
inline std::string value_of(const std::string &body, const std::string &name)
{
    const size_t at = body.find("<Name>" + name + "</Name><Value");
    const size_t gt = at != std::string::npos ? body.find('>', at + name.size() + 17) : std::string::npos;
    const size_t lt = gt != std::string::npos ? body.find('<', gt) : std::string::npos;
    return lt != std::string::npos ? body.substr(gt + 1, lt - gt - 1) : "<none>";
}

// How often needle occurs in text.
inline size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

using RpcHandler = int (*)(mxml_node_t *);

// Builds on TreeEnv (ROUTER_ROOT, file paths, logger) and swaps its device
// library for the one each suite needs.
class RpcEnv : public TreeEnv {
protected:
    std::string doc; // the last reply document, serialised

    void SetUp() override
    {
        TreeEnv::SetUp();
        if (handle != nullptr)
            dlclose(handle);
        handle = nullptr;
        ASSERT_EQ(init_event_list(), 0);
        init_task_list();
        have_soap_head = 1;
        (void)copy_field(header_id_val, sizeof header_id_val, "1");
        ASSERT_NE(gen_xml_header(), nullptr);
    }

    void TearDown() override
    {
        if (xmlroot != nullptr)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
        reply_text_clear();
        (void)destroy_task_list();
        while (event_list_head.next != nullptr && event_list_head.next != &event_list_head)
            if (del_event(event_list_head.next->code) != 0)
                break;
        TreeEnv::TearDown();
    }

    // The sample models with the reference device library.
    void load_sample()
    {
        write("param.xml", read_file(std::string(ETC_DIR) + "/param.xml"));
        write("param_tr181.xml", read_file(std::string(ETC_DIR) + "/param_tr181.xml"));
        handle = dlopen(BOARD_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto init = reinterpret_cast<board_void_fn>(dlsym(handle, "init_cfgdb"));
        ASSERT_NE(init, nullptr);
        ASSERT_EQ(init(), 0);
        ASSERT_EQ(init_object_tree(), 0) << read_file(dir + "/cpe.log");
    }

    // A small TR-098 tree over the test library rpcdev.
    void load_small(const std::string &root_obj)
    {
        const std::string lib = "<lib name=\"/lib/libboard.so\"/><paramkey name=\"rdev_paramkey\"/>";
        write("param.xml", wrap(root_obj, lib));
        write("param_tr181.xml", wrap("<obj name=\"Device\" rw=\"0\"/>", lib));
        handle = dlopen(RPCDEV_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        ASSERT_EQ(init_object_tree(), 0) << read_file(dir + "/cpe.log");
    }

    // rdev_control of the test library.
    int rdev(int which, int value = -2000, char *text = nullptr) const
    {
        auto fn = reinterpret_cast<int (*)(int, int, char *)>(dlsym(handle, "rdev_control"));
        return fn != nullptr ? fn(which, value, text) : -12345;
    }

    // Serialises the reply document (the writer's line breaks inside long
    // start tags turned into blanks) and starts a fresh one.
    std::string take_doc()
    {
        char *text = reply_document_alloc();
        EXPECT_NE(text, nullptr);
        std::string out(text != nullptr ? text : "");
        std::free(text);
        for (char &c : out)
            if (c == '\n')
                c = ' ';
        reply_text_clear();
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
        EXPECT_NE(gen_xml_header(), nullptr);
        return out;
    }

    // Runs handler on the method element given as text; returns what the
    // reply's body holds. *rc receives the handler's result.
    std::string call(RpcHandler handler, const std::string &method, int *rc = nullptr)
    {
        XmlPtr top(mxmlLoadString(nullptr, method.c_str(), MXML_OPAQUE_CALLBACK));
        EXPECT_NE(top, nullptr) << method;
        const int r = handler(top.get());
        if (rc != nullptr)
            *rc = r;
        else
            EXPECT_EQ(r, 0);
        doc = take_doc();
        static const std::string open = "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
        const size_t b = doc.find(open);
        const size_t e = doc.rfind("</SOAP-ENV:Body>");
        if (b == std::string::npos || e == std::string::npos || e < b)
            return "";
        return doc.substr(b + open.size(), e - b - open.size());
    }

    // Validates the last reply against the CWMP schema. The 1.0 schema
    // refuses xsi:type="SOAP-ENC:Array" on arrays, which agents and servers
    // use everywhere; it is taken out first.
    void expect_valid() const
    {
        const std::string dir_schema = shared_path("cwmp-schema");
        if (!std::filesystem::exists(dir_schema + "/cwmp-1-0.xsd"))
            GTEST_SKIP() << shared_missing("cwmp-schema/cwmp-1-0.xsd");
        std::string xml = doc;
        for (size_t at; (at = xml.find(" xsi:type=\"SOAP-ENC:Array\"")) != std::string::npos;)
            xml.erase(at, std::strlen(" xsi:type=\"SOAP-ENC:Array\""));
        const std::string path = dir + "/reply.xml";
        std::ofstream(path, std::ios::binary) << xml;
        const std::string cmd = "XML_CATALOG_FILES=" + dir_schema + "/catalog.xml xmllint --noout --nonet --schema " +
                                dir_schema + "/cwmp-1-0.xsd " + path + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char line[512];
        while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
            out += line;
        const int st = p != nullptr ? pclose(p) : -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << "\n" << xml.substr(0, 4000);
    }

    static std::vector<std::string> tasks()
    {
        std::vector<std::string> out;
        for (const TaskNode *t = cpe_task_list_head.next; t != nullptr && t != &cpe_task_list_head; t = t->next)
            out.emplace_back(t->name);
        return out;
    }

    static std::vector<TR_param_attr> attri_records()
    {
        int count = 0;
        TR_param_attr *raw = nullptr;
        EXPECT_EQ(read_attr_conf(ATTR_CONF_RECORDS, &count, &raw), 0);
        CPtr<TR_param_attr> keep(raw);
        return {raw, raw + count};
    }
};

#endif
