// Parsing of ACS messages and the method dispatch.
#include "soaparser.h"
#include "scheduleinform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "CLI.h"
#include "agent_conf.h"
#include "event.h"
#include "fixed_str.h"
#include "inform.h"
#include "logger.h"
#include "soapgen.h"
#include "xml_find.h"

namespace {

const char kHttp[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1\r\n\r\n";

std::string envelope(const std::string &prefix, const std::string &header, const std::string &body)
{
    return kHttp + std::string("<?xml version=\"1.0\"?>\n<") + prefix + ":Envelope xmlns:" + prefix +
           "=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n  <" +
           prefix + ":Header>" + header + "</" + prefix + ":Header>\n  <" + prefix + ":Body>\n    " + body +
           "\n  </" + prefix + ":Body>\n</" + prefix + ":Envelope>\n";
}

std::string save(mxml_node_t *root)
{
    char buf[16384];
    const int n = mxmlSaveString(root, buf, sizeof buf, MXML_NO_CALLBACK);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(sizeof buf));
    return std::string(buf, static_cast<size_t>(n));
}

class SoapParser : public ::testing::Test {
protected:
    void SetUp() override
    {
        def_level = 0;
        xmlroot = nullptr;
        cpe_env_num = 0;
        ASSERT_NE(gen_xml_header(), nullptr);
    }
    void TearDown() override
    {
        if (xmltop != nullptr)
            mxmlDelete(xmltop);
        xmltop = nullptr;
        if (xmlroot != nullptr)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    // Parses the message and reads its header.
    void parse(const std::string &text)
    {
        ASSERT_EQ(get_head_method(text.c_str()), 0);
        process_soap_head(p[0].header);
    }
    std::string method_name() const { return p[0].method != nullptr ? mxmlGetElement(p[0].method) : ""; }
};

TEST_F(SoapParser, FindsHeaderAndMethodWhateverThePrefixAndDeclaration)
{
    const std::string hdr = "<cwmp:ID soapenv:mustUnderstand=\"1\">id-77</cwmp:ID>"
                            "<cwmp:HoldRequests>1</cwmp:HoldRequests><cwmp:NoMoreRequests>1</cwmp:NoMoreRequests>";
    const std::string body = "<cwmp:GetRPCMethods></cwmp:GetRPCMethods>";
    struct {
        const char *name;
        std::string text;
    } const cases[] = {
        {"SOAP-ENV with declaration", envelope("SOAP-ENV", hdr, body)},
        {"soapenv prefix", envelope("soapenv", hdr, body)},
        // No declaration: parsed as if <?xml version="1.0" ?> preceded it.
        {"no declaration", std::string(kHttp) + "<soap:Envelope xmlns:soap=\"x\"><soap:Header>" + hdr +
                               "</soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parse(c.text);
        EXPECT_EQ(method_name(), "cwmp:GetRPCMethods");
        EXPECT_EQ(have_soap_head, 1);
        EXPECT_STREQ(header_id_val, "id-77");
        EXPECT_EQ(hold_req_val, 1);
        EXPECT_EQ(acs_no_more_req_val, 1);
        EXPECT_EQ(p[1].header, nullptr);
        EXPECT_EQ(p[1].method, nullptr);
    }
}

TEST_F(SoapParser, HeaderFieldsResetWithEveryMessage)
{
    parse(envelope("SOAP-ENV", "<cwmp:ID>a</cwmp:ID><cwmp:HoldRequests>1</cwmp:HoldRequests>",
                   "<cwmp:GetRPCMethods/>"));
    ASSERT_EQ(hold_req_val, 1);
    // A header without cwmp:ID: a header all the same, with an empty ID.
    parse(envelope("SOAP-ENV", "<cwmp:Other>x</cwmp:Other>", "<cwmp:GetRPCMethods/>"));
    EXPECT_EQ(have_soap_head, 1);
    EXPECT_STREQ(header_id_val, "");
    EXPECT_EQ(hold_req_val, 0);
    // No header at all.
    parse(std::string(kHttp) + "<s:Envelope xmlns:s=\"x\"><s:Body><cwmp:GetRPCMethods/></s:Body></s:Envelope>");
    EXPECT_EQ(have_soap_head, 0);
    EXPECT_EQ(method_name(), "cwmp:GetRPCMethods");
}

TEST_F(SoapParser, LongIdIsCutToItsField)
{
    const std::string id(400, 'i');
    parse(envelope("SOAP-ENV", "<cwmp:ID>" + id + "</cwmp:ID>", "<cwmp:GetRPCMethods/>"));
    EXPECT_EQ(std::string(header_id_val), id.substr(0, 256));
}

TEST_F(SoapParser, TextEndingInWhiteSpaceIsDroppedIndentationToo)
{
    parse(envelope("SOAP-ENV", "",
                   "<cwmp:GetParameterValues><ParameterNames><string>InternetGatewayDevice. </string>"
                   "<string>Device.</string></ParameterNames></cwmp:GetParameterValues>"));
    ASSERT_EQ(method_name(), "cwmp:GetParameterValues");
    mxml_node_t *names = xml_find_element(p[0].method, "ParameterNames");
    ASSERT_NE(names, nullptr);
    mxml_node_t *first = mxmlGetFirstChild(names);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mxmlGetFirstChild(first), nullptr); // "InternetGatewayDevice. " is gone
    mxml_node_t *second = mxmlGetNextSibling(first);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(mxmlGetOpaque(mxmlGetFirstChild(second)), "Device.");
    EXPECT_EQ(mxmlGetNextSibling(second), nullptr); // no white-space text nodes
}

TEST_F(SoapParser, MessagesWithoutEnvelopeOrMethod)
{
    struct {
        const char *name;
        std::string text;
        int result;
    } const cases[] = {
        {"no element at all", std::string(kHttp) + "just text", -1},
        {"not XML", std::string(kHttp) + "<<<>>", -1},
        // Mini-XML fails inside the first element's attributes (found by fuzzing).
        {"broken first element", std::string(kHttp) + "<s:Envelope xmln<?xml version=\"1.0\"?><s:Body/>", -1},
        {"no envelope", std::string(kHttp) + "<html><body>hello</body></html>", 0},
        {"envelope without body", std::string(kHttp) + "<s:Envelope xmlns:s=\"x\"><s:Header/></s:Envelope>", 0},
        {"empty body", envelope("SOAP-ENV", "", ""), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_head_method(c.text.c_str()), c.result);
        EXPECT_EQ(p[0].method, nullptr);
        EXPECT_EQ(process_method(p[0].method), -1);
    }
}

// A hostile ACS cannot make the agent start timer threads without bound:
// the ScheduleInforms beyond SCH_MAX_PENDING waiting timers get 9004.
TEST_F(SoapParser, ScheduleInformTimersAreBounded)
{
    for (int i = 0; i <= SCH_MAX_PENDING; ++i) {
        SCOPED_TRACE(i);
        cpe_env_num = 0;
        if (xmlroot == nullptr) {
            ASSERT_NE(gen_xml_header(), nullptr);
        }
        parse(envelope("SOAP-ENV", "<cwmp:ID>s</cwmp:ID>",
                       "<cwmp:ScheduleInform><DelaySeconds>3600</DelaySeconds><CommandKey>k" + std::to_string(i) +
                           "</CommandKey></cwmp:ScheduleInform>"));
        ASSERT_EQ(process_method(p[0].method), 0);
        const std::string out = save(xmlroot);
        if (i < SCH_MAX_PENDING) {
            EXPECT_NE(out.find("<cwmp:ScheduleInformResponse"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("<FaultCode>9004</FaultCode>"), std::string::npos) << out;
        }
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    EXPECT_EQ(sch_inform_pending(), SCH_MAX_PENDING);
}

TEST_F(SoapParser, UnknownMethodsAnswerFault9000)
{
    // The name after the first ':' is looked up; a name without ':' is refused.
    const char *const methods[] = {"X_Vendor_Foo", "X_Vendor_Download"};
    for (const char *m : methods) {
        SCOPED_TRACE(m);
        cpe_env_num = 0;
        if (xmlroot == nullptr) {
            ASSERT_NE(gen_xml_header(), nullptr);
        }
        parse(envelope("SOAP-ENV", "<cwmp:ID>q1</cwmp:ID>", "<cwmp:" + std::string(m) + "><a>1</a></cwmp:" + m + ">"));
        ASSERT_EQ(process_method(p[0].method), 0);
        EXPECT_EQ(cpe_env_num, 1);
        const std::string out = save(xmlroot);
        EXPECT_NE(out.find("<FaultCode>9000</FaultCode>"), std::string::npos) << out;
        EXPECT_NE(out.find("<FaultString>" + std::string(m) + " Method not supported</FaultString>"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(">q1</cwmp:ID>"), std::string::npos) << out;
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    parse(std::string(kHttp) + "<s:Envelope xmlns:s=\"x\"><s:Body><a:b/></s:Body></s:Envelope>");
    ASSERT_NE(p[0].method, nullptr);
    EXPECT_EQ(method_name(), "a:b");
}

// An accepted InformResponse clears the factory-reset flag and removes the
// events the Inform carried.
TEST_F(SoapParser, InformResponseClearsFactoryResetFlag)
{
    char dir[] = "/tmp/soaparser-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The flag is copied into the database: a private one below dir.
    setenv("ROUTER_ROOT", dir, 1);
    const std::string fr = std::string(dir) + "/fr.conf";
    copy_field(fr_conf_path, sizeof fr_conf_path, fr.c_str());
    ASSERT_EQ(write_fr_conf(fr_conf_path, 1), 0);
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(init_changed_param_name_list(), 0);
    ASSERT_EQ(add_event("0 BOOTSTRAP", ""), 0);
    event_list_head.next->sent = 1;

    parse(envelope("SOAP-ENV", "<cwmp:ID>inform</cwmp:ID>",
                   "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"));
    ASSERT_EQ(process_method(p[0].method), 0);
    EXPECT_EQ(cpe_env_num, 0); // no reply envelope
    EXPECT_EQ(inform_flag, 1);
    EXPECT_EQ(read_fr_conf(fr_conf_path), 0);
    EXPECT_EQ(event_list_head.next, &event_list_head);

    // An InformResponse that answers something else ends the session.
    parse(envelope("SOAP-ENV", "<cwmp:ID>other</cwmp:ID>",
                   "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"));
    EXPECT_EQ(process_method(p[0].method), -1);
    unsetenv("ROUTER_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(SoapFilter, KeepsElementsAndTextThatDoesNotEndInWhiteSpace)
{
    struct {
        const char *in;
        const char *out;
    } const cases[] = {
        {"head <a> x </a> tail", "<a></a>"},
        {"<a>\n  <b>v</b>\n</a>", "<a><b>v</b></a>"},
        {"<a> v</a>", "<a> v</a>"},
        {"<a>v\t</a>", "<a></a>"},
        {"no element", ""},
        {"> reversed <", ""},
    };
    for (const auto &c : cases) {
        std::string out;
        ASSERT_TRUE(soap_filter(c.in, out));
        EXPECT_EQ(out, c.out) << c.in;
    }
}

} // namespace
