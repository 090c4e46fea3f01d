// The envelope and fault builders: exact shapes, every fault of the table,
// schema validation of what they build, and the time conversions.
#include "cwmp_schema.h"
#include "soap_fault.h"
#include "soapgen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Saves the whole document into a fixed 64 KiB buffer. mxmlSaveString returns the full length it
// needs, so a value below the buffer size means nothing was cut.
std::string save(mxml_node_t *root)
{
    char buf[65536];
    int n = mxmlSaveString(root, buf, sizeof buf, MXML_NO_CALLBACK);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(sizeof buf));
    return std::string(buf, static_cast<size_t>(n));
}

// Runs xmllint against the CWMP schema; returns its exit status.
int validate(const std::string &xml)
{
    std::string out;
    const int code = cwmp_xmllint(xml, &out);
    // On failure, both xmllint's messages and the document are reported, so the invalid spot can
    // be found.
    if (code != 0)
        ADD_FAILURE() << out << "\n" << xml;
    return code;
}

class Soap : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the schema, every test of the fixture is skipped, including those that do not
        // validate.
        if (!std::filesystem::exists(shared_path("cwmp-schema/cwmp-1-0.xsd")))
            GTEST_SKIP() << shared_missing("cwmp-schema/cwmp-1-0.xsd");
        // Every frame built here carries a header with cwmp:ID 1234 unless a test clears the flag.
        have_soap_head = 1;
        std::snprintf(header_id_val, sizeof header_id_val, "%s", "1234");
        ASSERT_NE(gen_xml_header(), nullptr);
    }
    void TearDown() override
    {
        if (xmlroot != nullptr)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
        // Resetting the flag keeps the header out of tests that do not use this fixture.
        have_soap_head = 0;
    }
};

TEST_F(Soap, InformFrameHasTheExactShapeAndValidates)
{
    // The method element returned by the frame is the parent of every Inform argument below.
    mxml_node_t *inform = gen_soap_frame("Inform");
    ASSERT_NE(inform, nullptr);
    mxml_node_t *id = mxmlNewElement(inform, "DeviceId");
    gen_text_element(id, "Manufacturer", "Quillon Networks");
    gen_text_element(id, "OUI", "00D09E");
    gen_text_element(id, "ProductClass", "QR-100");
    gen_text_element(id, "SerialNumber", "QR1000001");
    mxml_node_t *event = mxmlNewElement(inform, "Event");
    mxmlElementSetAttr(event, "SOAP-ENC:arrayType", "cwmp:EventStruct[1]");
    mxml_node_t *ev = mxmlNewElement(event, "EventStruct");
    gen_text_element(ev, "EventCode", "1 BOOT");
    gen_text_element(ev, "CommandKey", "");
    gen_text_element(inform, "MaxEnvelopes", "1");
    gen_text_element(inform, "CurrentTime", "2013-04-24T13:10:11");
    gen_text_element(inform, "RetryCount", "0");
    mxml_node_t *list = mxmlNewElement(inform, "ParameterList");
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", "cwmp:ParameterValueStruct[1]");
    mxml_node_t *pv = mxmlNewElement(list, "ParameterValueStruct");
    gen_text_element(pv, "Name", "InternetGatewayDevice.DeviceInfo.SoftwareVersion");
    // gen_text_element returns the Value element, so xsi:type can be set on it; the <, & and > in
    // its text are escaped when saved.
    mxmlElementSetAttr(gen_text_element(pv, "Value", "1.0 <b&d>"), "xsi:type", "xsd:string");

    std::string xml = save(xmlroot);
    // The writer may break a long start tag between attributes.
    for (char &c : xml)
        if (c == '\n')
            c = ' ';
    // rfind from position 0 matches only at the very start, which makes this a prefix check.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope", 0), 0u) << xml;
    EXPECT_NE(xml.find("<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID></SOAP-ENV:Header>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                       "<cwmp:Inform>"),
              std::string::npos);
    // The escaped form of the Value text.
    EXPECT_NE(xml.find("1.0 &lt;b&amp;d&gt;"), std::string::npos);
    // The namespaces, in their order.
    size_t at = 0;
    for (const char *ns : {"xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"",
                           "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"",
                           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"",
                           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"", "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\""}) {
        // Each search starts where the previous namespace was found, so the attributes must appear
        // in this order.
        size_t pos = xml.find(ns, at);
        ASSERT_NE(pos, std::string::npos) << ns;
        at = pos;
    }
    EXPECT_EQ(validate(xml), 0);
}

TEST_F(Soap, NoHeaderWithoutTheFlag)
{
    // Clearing the flag after SetUp still takes effect, since the frame is built afterwards.
    have_soap_head = 0;
    ASSERT_NE(gen_soap_frame("GetRPCMethods"), nullptr);
    const std::string xml = save(xmlroot);
    EXPECT_EQ(xml.find("Header"), std::string::npos);
    // A method element with no children is written as an empty-element tag.
    EXPECT_NE(xml.find("<cwmp:GetRPCMethods />"), std::string::npos) << xml;
    EXPECT_EQ(validate(xml), 0);
}

TEST_F(Soap, EveryFaultOfTheTableValidates)
{
    struct Row {
        int code;
        const char *text;
    };
    // Spelled out as the ACS sees them.
    const Row rows[] = {
        {9000, "Foo Method not supported"},
        {9001, "Request denied"},
        {9002, "Internal error"},
        {9003, "Invalid arguments"},
        {9004, "Resources exceeded"},
        {9005, "Invalid parameter name"},
        {9006, "Invalid parameter type"},
        {9007, "Invalid parameter value"},
        {9008, "Attempt to set non_writable parameter"},
        {9009, "notification request rejected"},
        {9010, "Download failure"},
        {9011, "Upload failure"},
        {9012, "File Transfer server authentication failure"},
        {9013, "Unsupported protocol for file transfer"},
        {9800, "Unknow method in envelop"},
        {9801, "Too many envelopes"},
        {9802, "String too long"},
        {9803, "Not a valid time zone value"},
    };
    for (const auto &r : rows) {
        // Each row starts a new document; the first pass deletes the one SetUp made.
        mxmlDelete(xmlroot);
        ASSERT_NE(gen_xml_header(), nullptr);
        // The method name "Foo" appears in the 9000 text, giving "Foo Method not supported".
        ASSERT_NE(gen_method_fault(xmlroot, "Foo", r.code), nullptr) << r.code;
        const std::string xml = save(xmlroot);
        // Every row expects faultcode Client and faultstring "CWMP fault", with the code and its
        // table text under cwmp:Fault.
        const std::string want = "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring>"
                                 "<detail><cwmp:Fault><FaultCode>" +
                                 std::to_string(r.code) + "</FaultCode><FaultString>" + r.text +
                                 "</FaultString></cwmp:Fault></detail></SOAP-ENV:Fault>";
        EXPECT_NE(xml.find(want), std::string::npos) << xml;
        EXPECT_EQ(validate(xml), 0) << r.code;
    }
}

TEST_F(Soap, ParameterFaults)
{
    // The method fault node is the parent of the per-parameter faults added below.
    mxml_node_t *fault = gen_method_fault(xmlroot, "SetParameterValues", 9003);
    ASSERT_NE(fault, nullptr);
    ASSERT_NE(gen_para_fault(fault, "SetParameterValues", "InternetGatewayDevice.Time.NTPServer1", 9007), nullptr);
    ASSERT_NE(gen_para_fault(fault, "SetParameterValues", "InternetGatewayDevice.DeviceInfo.Manufacturer", 9008),
              nullptr);
    const std::string xml = save(xmlroot);
    // Each per-parameter fault lists the parameter name, then the code, then the table text.
    EXPECT_NE(xml.find("<SetParameterValuesFault><ParameterName>InternetGatewayDevice.Time.NTPServer1</ParameterName>"
                       "<FaultCode>9007</FaultCode><FaultString>Invalid parameter value</FaultString>"
                       "</SetParameterValuesFault>"),
              std::string::npos)
        << xml;
    EXPECT_EQ(validate(xml), 0);

    // The other methods' per-parameter faults carry their own element names.
    const struct {
        const char *rpc;
        const char *element;
    } names[] = {
        {"GetParameterValues", "<GetParamterValuesFault>"},
        {"GetParameterNames", "<GetParameterNamesFault>"},
        {"SetParameterAttributes", "<SetParameterAttributesFault>"},
        {"GetParameterAttributes", "<GetParameterAttributesFault>"},
    };
    // The element names are checked exactly as spelled in the table above.
    for (const auto &n : names) {
        // Each call adds to the same fault node; save(p) serialises only the new element.
        mxml_node_t *p = gen_para_fault(fault, n.rpc, "X.", 9005);
        ASSERT_NE(p, nullptr) << n.rpc;
        EXPECT_NE(save(p).find(n.element), std::string::npos) << n.rpc;
    }
    // 9100 is not in the table, so no element is made.
    EXPECT_EQ(gen_para_fault(fault, "SetParameterValues", "X", 9100), nullptr);
    // Reboot has no per-parameter fault element.
    EXPECT_EQ(gen_para_fault(fault, "Reboot", "X", 9005), nullptr);
    // 8999 lies below the table's first code, so gen_cwmp_fault gives nullptr.
    EXPECT_EQ(gen_cwmp_fault(mxmlNewElement(xmlroot, "detail"), 8999, "X"), nullptr);
}

TEST(FaultTable, LookupAndStrings)
{
    // fault_search gives the table index: 9000 to 9013 take indexes 0 to 13, and 9800 to 9803 take
    // 14 to 17.
    EXPECT_EQ(fault_search(9000), 0);
    EXPECT_EQ(fault_search(9013), 13);
    EXPECT_EQ(fault_search(9800), 14);
    EXPECT_EQ(fault_search(9803), 17);
    // 0 and the codes on either side of each run are not found.
    for (int bad : {0, 8999, 9014, 9799, 9804})
        EXPECT_EQ(fault_search(bad), -1) << bad;
    char out[260];
    ASSERT_EQ(get_fault_string(9004, out, sizeof out), 0);
    EXPECT_STREQ(out, "Resources exceeded");
    char small[8];
    // The text is cut to fit: 8 bytes hold seven characters and the NUL, and the call still
    // returns 0.
    ASSERT_EQ(get_fault_string(9012, small, sizeof small), 0);
    EXPECT_STREQ(small, "File Tr");
    // An unknown code fails.
    EXPECT_EQ(get_fault_string(42, out, sizeof out), -1);
}

TEST(Time, FormatAndParse)
{
    char out[CWMP_TIME_SIZE];
    // Time 0 is the epoch itself.
    ASSERT_EQ(format_time(0, out), 0);
    EXPECT_STREQ(out, "1970-01-01T00:00:00");
    ASSERT_EQ(format_time(1366809011, out), 0);
    EXPECT_STREQ(out, "2013-04-24T13:10:11");

    const struct {
        const char *text;
        long long want;
    } cases[] = {
        {"2013-04-24T13:10:11", 1366809011},
        {"2001-01-01T00:00:00Z", 978307200},
        {"1970-01-01T00:00:00", 0},
        {"2000-02-29T12:00:00+02:00", 951825600},
        {"2000-03-01T00:00:00", 951868800},
        {"2038-01-19T03:14:08", 2147483648LL},
        {"24/04/2013", -1},
        {"2013-04-24", -1},
        {"", -1},
    };
    // Zone text after the seconds is ignored, so the +02:00 case reads as 12:00 UTC. A date
    // without a time, another layout and the empty string all fail.
    for (const auto &c : cases)
        EXPECT_EQ(strtimetosec(c.text), c.want) << c.text;
    // Round trip over a spread of times.
    for (long long t = 0; t < 4102444800LL; t += 86400LL * 97 + 3607) {
        ASSERT_EQ(format_time(static_cast<time_t>(t), out), 0);
        ASSERT_EQ(strtimetosec(out), t) << out;
    }
    // Before 1970 and back to year 1: four-digit years, and the reading
    // tells a failure apart from 1969-12-31T23:59:59.
    for (long long t = -62135596800LL; t < 0; t += 86400LL * 3653 + 3599) {
        ASSERT_EQ(format_time(static_cast<time_t>(t), out), 0);
        long long back = 0;
        // cwmp_time_to_sec reports failure separately from the value, so negative times come back
        // exactly.
        ASSERT_EQ(cwmp_time_to_sec(out, &back), 0) << out;
        ASSERT_EQ(back, t) << out;
    }
    ASSERT_EQ(format_time(-62135596800LL, out), 0);
    EXPECT_STREQ(out, "0001-01-01T00:00:00");
    ASSERT_EQ(format_time(253402300799LL, out), 0);
    EXPECT_STREQ(out, "9999-12-31T23:59:59");
    // One second past year 9999 fails, and the output is emptied.
    EXPECT_EQ(format_time(253402300800LL, out), -1);
    EXPECT_STREQ(out, "");
    long long t = 0;
    // The value that strtimetosec would report as a failure is read correctly here.
    EXPECT_EQ(cwmp_time_to_sec("1969-12-31T23:59:59Z", &t), 0);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(cwmp_time_to_sec("31/12/1969", &t), -1);
}

// The device's dateTime: signed 32-bit seconds, 0 the Unknown Time.
TEST(Time, DeviceForm)
{
    const struct {
        const char *text;
        int rc;
        int32_t seconds;
        const char *back; // what the device's value reads as
    } rows[] = {
        {"0001-01-01T00:00:00Z", 0, 0, CWMP_UNKNOWN_TIME},
        {"0001-01-01T00:00:00", 0, 0, CWMP_UNKNOWN_TIME},
        {"1970-01-01T00:00:00Z", 0, 0, CWMP_UNKNOWN_TIME}, // the same device value
        {"1970-01-01T00:00:01Z", 0, 1, "1970-01-01T00:00:01"},
        {"1969-12-31T23:59:59Z", 0, -1, "1969-12-31T23:59:59"},
        {"1950-06-15T08:30:00Z", 0, -616865400, "1950-06-15T08:30:00"},
        {"1901-12-13T20:45:52Z", 0, INT32_MIN, "1901-12-13T20:45:52"},
        {"2038-01-19T03:14:07Z", 0, INT32_MAX, "2038-01-19T03:14:07"},
        {"2013-04-24T13:10:11Z", 0, 1366809011, "2013-04-24T13:10:11"},
        {"1901-12-13T20:45:51Z", -1, 0, nullptr},
        {"2038-01-19T03:14:08Z", -1, 0, nullptr},
        {"0001-01-01T00:00:01Z", -1, 0, nullptr},
        {"1800-01-01T00:00:00Z", -1, 0, nullptr},
        {"not a time", -1, 0, nullptr},
    };
    for (const auto &r : rows) {
        // Preset to a non-zero value so that a success which wrote nothing would be noticed.
        int32_t s = 12345;
        ASSERT_EQ(parse_dev_time(r.text, &s), r.rc) << r.text;
        // Failing rows check only the return code.
        if (r.rc != 0)
            continue;
        EXPECT_EQ(s, r.seconds) << r.text;
        char out[DEV_TIME_TEXT_SIZE];
        // Each accepted value is written back. 0 prints as the Unknown Time, so a
        // 1970-01-01T00:00:00 input comes back as year 1.
        ASSERT_EQ(format_dev_time(s, out), 0) << r.text;
        EXPECT_STREQ(out, r.back) << r.text;
    }
}

} // namespace
