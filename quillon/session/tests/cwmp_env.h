// A temporary agent for the CWMP message tests: the tree tests' directory
// (ROUTER_ROOT, the parameter files, cpe.log, the test device library open in
// `handle`) with the trees built from the Inform fixtures, the event,
// changed-parameter and request lists empty, and a fresh reply document.
#ifndef QUILLON_SOAP_TESTS_CWMP_ENV_H
#define QUILLON_SOAP_TESTS_CWMP_ENV_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "CLI.h"
#include "TRF_param.h"
#include "agent_conf.h"
#include "cwmp_schema.h"
#include "cpe_req_list.h"
#include "event.h"
#include "fixed_str.h"
#include "global_res.h"
#include "inform.h"
#include "logger.h"
#include "soapgen.h"
#include "tree_env.h"

namespace cwmp_test {

// The document as it goes out, with the writer's line breaks inside long
// start tags turned back into blanks.
inline std::string save(mxml_node_t *root)
{
    std::string buf(1 << 20, '\0');
    const int n = mxmlSaveString(root, buf.data(), static_cast<int>(buf.size()), MXML_NO_CALLBACK);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(buf.size()));
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!buf.empty() && buf.back() == '\n')
        buf.pop_back();
    for (char &c : buf)
        if (c == '\n')
            c = ' ';
    return buf;
}

// Validates a message. The CWMP 1.0 schema refuses xsi:type="SOAP-ENC:Array"
// on the arrays, which agents and servers use everywhere; it is taken out
// before the check.
inline void expect_valid(std::string xml)
{
    const std::string array = " xsi:type=\"SOAP-ENC:Array\"";
    for (size_t at = xml.find(array); at != std::string::npos; at = xml.find(array, at))
        xml.erase(at, array.size());
    std::string out;
    EXPECT_EQ(cwmp_xmllint(xml, &out), 0) << out << "\n" << xml;
}

// Where the text of the first element of this name lies in xml: its start
// and length; npos when there is none.
inline std::pair<size_t, size_t> element_span(const std::string &xml, const std::string &name)
{
    for (size_t at = xml.find("<" + name); at != std::string::npos; at = xml.find("<" + name, at + 1)) {
        const char next = xml[at + 1 + name.size()];
        if (next != '>' && next != ' ')
            continue;
        const size_t start = xml.find('>', at) + 1;
        const size_t end = xml.find("</" + name + ">", start);
        if (end == std::string::npos)
            break;
        return {start, end - start};
    }
    return {std::string::npos, 0};
}

// The text of the first element of this name in xml, or "(none)".
inline std::string element_text(const std::string &xml, const std::string &name)
{
    const auto [start, len] = element_span(xml, name);
    return start != std::string::npos ? xml.substr(start, len) : "(none)";
}

class CwmpEnv : public TreeEnv {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(shared_path("cwmp-schema/cwmp-1-0.xsd")))
            GTEST_SKIP() << shared_missing("cwmp-schema/cwmp-1-0.xsd");
        TreeEnv::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(pthread_mutex_init(&tree_lock, nullptr), 0);
        ASSERT_EQ(init_trees(fixture("inform_param.xml"), fixture("inform_param_tr181.xml")), 0) << log();
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(init_changed_param_name_list(), 0);
        ASSERT_EQ(init_request(), 0);
        ASSERT_EQ(init_try_time(), 0);
        set_max_try_time(3);
        have_soap_head = 0;
        header_id_val[0] = '\0';
        ACS_MAX_ENVELOPES = 1;
        inform_flag = 0;
        ASSERT_NE(gen_xml_header(), nullptr);
    }

    void TearDown() override
    {
        if (xmlroot != nullptr)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
        if (dir.empty())
            return;
        while (event_list_head.next != nullptr && event_list_head.next != &event_list_head)
            (void)del_event(event_list_head.next->code);
        if (changed_param_name_list_head.next != nullptr) {
            for (ChangedParamNode *n = changed_param_name_list_head.next; n != &changed_param_name_list_head;
                 n = n->next)
                n->sent = 1;
            flush_changed_param_list();
        }
        while (cpe_req_list_head.next != nullptr && cpe_req_list_head.next != &cpe_req_list_head)
            del_req(cpe_req_list_head.next);
        TreeEnv::TearDown();
    }

    // The reply document, started afresh.
    static void new_document()
    {
        if (xmlroot != nullptr)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
        ASSERT_NE(gen_xml_header(), nullptr);
    }

    static std::vector<std::string> events()
    {
        std::vector<std::string> out;
        for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
            out.push_back(std::string(n->code) + (n->sent != 0 ? " (sent)" : ""));
        return out;
    }

    static std::vector<std::string> changes()
    {
        std::vector<std::string> out;
        for (ChangedParamNode *n = changed_param_name_list_head.next; n != &changed_param_name_list_head; n = n->next)
            out.push_back(std::string(n->name) + (n->sent != 0 ? " (sent)" : ""));
        return out;
    }
};

// An ACS message, parsed the way the agent keeps text (opaque strings); the
// tree and the first element whose name contains `method`.
struct AcsMessage {
    mxml_node_t *top = nullptr;
    mxml_node_t *method = nullptr;

    AcsMessage(const std::string &text, const char *method_name)
    {
        top = mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK);
        EXPECT_NE(top, nullptr) << text;
        for (mxml_node_t *n = top; n != nullptr; n = mxmlWalkNext(n, top, MXML_DESCEND)) {
            const char *name = mxmlGetType(n) == MXML_ELEMENT ? mxmlGetElement(n) : nullptr;
            if (name != nullptr && std::strstr(name, method_name) != nullptr) {
                method = n;
                break;
            }
        }
        EXPECT_NE(method, nullptr) << text;
    }
    ~AcsMessage() { mxmlDelete(top); }
    AcsMessage(const AcsMessage &) = delete;
    AcsMessage &operator=(const AcsMessage &) = delete;
};

// A body of the ACS with its header ID and the method element's content.
inline std::string acs_envelope(const std::string &id, const std::string &body)
{
    return "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soapenv:Header><cwmp:ID soapenv:mustUnderstand=\"1\">" +
           id + "</cwmp:ID></soapenv:Header><soapenv:Body>" + body + "</soapenv:Body></soapenv:Envelope>";
}

} // namespace cwmp_test

#endif
