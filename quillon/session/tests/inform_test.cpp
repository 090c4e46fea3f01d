// The Inform and the InformResponse: the exact message built from a known
// event list, tree and device library; the 9002 fault in its place; and
// what the InformResponse removes.
#include "cwmp_env.h"

#include <ctime>

using namespace cwmp_test;

namespace {

constexpr char kEnvelopeStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">";

std::string pv(const std::string &name, const std::string &type, const std::string &value)
{
    return "<ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"xsd:" + type + "\">" + value +
           "</Value></ParameterValueStruct>";
}

// The ten fixed parameters as the test device library reports them.
std::string fixed_ten()
{
    return pv("InternetGatewayDevice.DeviceInfo.SpecVersion", "string", "1.0") +
           pv("InternetGatewayDevice.DeviceInfo.HardwareVersion", "string", "HW-1") +
           pv("InternetGatewayDevice.DeviceInfo.SoftwareVersion", "string", "SW-2.3") +
           pv("InternetGatewayDevice.DeviceInfo.Description", "string", "Router &lt;QR&gt; &amp; co") +
           pv("InternetGatewayDevice.DeviceInfo.Customerid", "string", "") +
           pv("InternetGatewayDevice.DeviceInfo.ProvisioningCode", "string", "PROV") +
           pv("InternetGatewayDevice.ManagementServer.ConnectionRequestURL", "string", "http://10.0.0.1:7547/cr") +
           pv("InternetGatewayDevice.ManagementServer.ParameterKey", "string", "key1") +
           pv("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
              "string", "10.1.1.1") +
           pv("InternetGatewayDevice.DeviceSummary", "string", "InternetGatewayDevice:1.1[](Baseline:1)");
}

// Replaces the CurrentTime text by a fixed time after checking it lies
// between the two instants.
std::string pin_current_time(std::string xml, time_t before, time_t after)
{
    const std::string text = element_text(xml, "CurrentTime");
    const long long t = strtimetosec(text.c_str());
    EXPECT_GE(t, before) << text;
    EXPECT_LE(t, after) << text;
    const auto [start, len] = element_span(xml, "CurrentTime");
    if (start != std::string::npos)
        xml.replace(start, len, "2001-01-01T00:00:00");
    return xml;
}

} // namespace

class Inform : public CwmpEnv {
protected:
    std::string build()
    {
        const time_t before = time(nullptr);
        EXPECT_EQ(init_inform(), 0) << log();
        return pin_current_time(save(xmlroot), before, time(nullptr));
    }
};

TEST_F(Inform, ExactMessageFromEventsTreeAndChanges)
{
    for (const char *code : {"0 BOOTSTRAP", "1 BOOT", "M RETRY CONNECT", "4 VALUE CHANGE"})
        ASSERT_EQ(add_event(code, ""), 0);
    ASSERT_EQ(add_event("M Reboot", "abc"), 0);
    // Five changes: one of them is a fixed parameter, one is reported twice
    // (a node left from an unanswered Inform beside a new one), and one lives
    // in the TR-181 tree.
    for (const char *path : {"InternetGatewayDevice.DeviceInfo.UpTime", "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
                             "InternetGatewayDevice.DeviceInfo.Temperature", "InternetGatewayDevice.DeviceInfo.Enabled"})
        ASSERT_EQ(add_changed_param(path), 0);
    changed_param_name_list_head.prev->sent = 1;
    for (const char *path : {"InternetGatewayDevice.DeviceInfo.Enabled", "InternetGatewayDevice.DeviceInfo.FirstUseDate",
                             "InternetGatewayDevice.DeviceInfo.Odd", "Device.DeviceInfo.UpTime"})
        ASSERT_EQ(add_changed_param(path), 0);
    inform_retry = 2;

    const std::string xml = build();
    const std::string expected =
        std::string(kEnvelopeStart) +
        "<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">inform</cwmp:ID></SOAP-ENV:Header>"
        "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><cwmp:Inform>"
        "<DeviceId><Manufacturer>Quillon Networks</Manufacturer><OUI>00D09E</OUI><ProductClass>QR-100</ProductClass>"
        "<SerialNumber>QR1000001</SerialNumber></DeviceId>"
        "<Event xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:EventStruct[4]\">"
        "<EventStruct><EventCode>0 BOOTSTRAP</EventCode><CommandKey></CommandKey></EventStruct>"
        "<EventStruct><EventCode>1 BOOT</EventCode><CommandKey></CommandKey></EventStruct>"
        "<EventStruct><EventCode>4 VALUE CHANGE</EventCode><CommandKey></CommandKey></EventStruct>"
        "<EventStruct><EventCode>M Reboot</EventCode><CommandKey>abc</CommandKey></EventStruct></Event>"
        "<MaxEnvelopes>1</MaxEnvelopes><CurrentTime>2001-01-01T00:00:00</CurrentTime><RetryCount>2</RetryCount>"
        "<ParameterList xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[16]\">" +
        fixed_ten() + pv("InternetGatewayDevice.DeviceInfo.UpTime", "unsignedInt", "4000000000") +
        pv("InternetGatewayDevice.DeviceInfo.Temperature", "int", "-5") +
        pv("InternetGatewayDevice.DeviceInfo.Enabled", "boolean", "1") +
        pv("InternetGatewayDevice.DeviceInfo.FirstUseDate", "dateTime", "2013-04-24T13:10:11") +
        pv("InternetGatewayDevice.DeviceInfo.Odd", "string", "odd") + pv("Device.DeviceInfo.UpTime", "unsignedInt",
                                                                            "4000000000") +
        "</ParameterList></cwmp:Inform></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    EXPECT_EQ(xml, expected);
    expect_valid(xml);

    // Everything carried (the retry event too) is marked for removal.
    EXPECT_EQ(events(), (std::vector<std::string>{"0 BOOTSTRAP (sent)", "1 BOOT (sent)", "M RETRY CONNECT (sent)",
                                                  "4 VALUE CHANGE (sent)", "M Reboot (sent)"}));
    for (const std::string &c : changes())
        EXPECT_NE(c.find(" (sent)"), std::string::npos) << c;
}

// A changed write-only parameter goes out empty without asking the device
// (whose function for it fails); dateTime values before 1970 and the
// Unknown Time are written as such.
TEST_F(Inform, WriteOnlyAndEarlyTimesAmongTheChanges)
{
    for (const char *path : {"InternetGatewayDevice.ManagementServer.Password",
                             "InternetGatewayDevice.ManagementServer.PeriodicInformTime",
                             "InternetGatewayDevice.DeviceInfo.ManufactureDate"})
        ASSERT_EQ(add_changed_param(path), 0);
    const std::string xml = build();
    EXPECT_NE(xml.find("cwmp:ParameterValueStruct[13]\">" + fixed_ten() +
                       pv("InternetGatewayDevice.ManagementServer.Password", "string", "") +
                       pv("InternetGatewayDevice.ManagementServer.PeriodicInformTime", "dateTime",
                          "0001-01-01T00:00:00Z") +
                       pv("InternetGatewayDevice.DeviceInfo.ManufactureDate", "dateTime", "1955-11-05T06:15:00") +
                       "</ParameterList>"),
              std::string::npos)
        << xml;
    expect_valid(xml);
}

TEST_F(Inform, OnlyTheRetryEventGivesAnEmptyEventArray)
{
    ASSERT_EQ(add_event("M RETRY CONNECT", ""), 0);
    const std::string xml = build();
    EXPECT_NE(xml.find("<Event xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:EventStruct[0]\" />"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("cwmp:ParameterValueStruct[10]\">" + fixed_ten() + "</ParameterList>"), std::string::npos);
    expect_valid(xml);

    AcsMessage resp(acs_envelope("inform", "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"),
                    ":InformResponse");
    ASSERT_EQ(process_inform_resp(resp.method), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(Inform, IdentityIsCutToItsFields)
{
    (void)copy_field(manu_dev_func, sizeof manu_dev_func, "idev_long");
    (void)copy_field(oui_dev_func, sizeof oui_dev_func, "idev_long");
    const std::string xml = build();
    EXPECT_EQ(element_text(xml, "Manufacturer"), "0123456789012345678901234567890123456789012345678901234567890123");
    EXPECT_EQ(element_text(xml, "OUI"), "012345");
    expect_valid(xml);
}

// What cannot be collected turns the Inform into a fault 9002, which is the
// session's first message.
TEST_F(Inform, UncollectableContentsGiveFault9002)
{
    struct Row {
        const char *what;
        char *global; // a lib-block name to change, or null
        const char *value;
        const char *changed; // a changed parameter to report, or null
    };
    const Row rows[] = {
        {"SerialNumber fails", serial_dev_func, "idev_fail", nullptr},
        {"identity function missing", manu_dev_func, "idev_nowhere", nullptr},
        {"wandev fails", wan_dev_func, "idev_wandev_fail", nullptr},
        {"wandev missing", wan_dev_func, "idev_nowhere", nullptr},
        {"changed parameter not in the tree", nullptr, nullptr, "InternetGatewayDevice.DeviceInfo.Gone"},
        {"changed parameter whose function fails", nullptr, nullptr, "InternetGatewayDevice.DeviceInfo.Broken"},
        {"changed object path", nullptr, nullptr, "InternetGatewayDevice.DeviceInfo."},
    };
    const std::string saved_serial = serial_dev_func, saved_manu = manu_dev_func, saved_wan = wan_dev_func;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        new_document();
        have_soap_head = 0;
        if (r.global != nullptr)
            (void)copy_field(r.global, DEV_FUNC_NAME_SIZE, r.value);
        if (r.changed != nullptr) {
            ASSERT_EQ(add_changed_param(r.changed), 0);
        }
        ASSERT_EQ(init_inform(), 0) << log();
        const std::string xml = save(xmlroot);
        EXPECT_EQ(xml, std::string(kEnvelopeStart) +
                           "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                           "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail>"
                           "<cwmp:Fault><FaultCode>9002</FaultCode><FaultString>Internal error</FaultString>"
                           "</cwmp:Fault></detail></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>");
        expect_valid(xml);
        (void)copy_field(serial_dev_func, sizeof serial_dev_func, saved_serial.c_str());
        (void)copy_field(manu_dev_func, sizeof manu_dev_func, saved_manu.c_str());
        (void)copy_field(wan_dev_func, sizeof wan_dev_func, saved_wan.c_str());
        for (ChangedParamNode *n = changed_param_name_list_head.next; n != &changed_param_name_list_head; n = n->next)
            n->sent = 1;
        flush_changed_param_list();
    }
    const std::string text = log();
    for (const char *line : {"Invoke dev_func failed.\n", "Invoke get_deviceid_struct failed.\n",
                             "Call dll device func failed.\n", "Invoke del_dll_func failed.\n",
                             "Do not find match parameter\n", "Get parameter value from dev_func failed.\n",
                             "Get_parameter's type and value failed!\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(Inform, FixedParameterMissingFromTheTreeGivesFault9002)
{
    // The WAN instance wandev names is gone: the ninth fixed entry fails.
    TRFObject *wan = static_cast<TRFObject *>(param_search("InternetGatewayDevice.WANDevice."));
    ASSERT_NE(wan, nullptr);
    TRFObject *instance = static_cast<TRFObject *>(param_search("InternetGatewayDevice.WANDevice.1."));
    ASSERT_NE(instance, nullptr);
    del_object(wan, instance);
    ASSERT_EQ(init_inform(), 0);
    EXPECT_EQ(element_text(save(xmlroot), "FaultCode"), "9002");
    EXPECT_NE(log().find("Get_parameter's type and value failed! i=8\n"), std::string::npos);
}

TEST_F(Inform, TypeTheInformCannotCarryFailsTheInform)
{
    ASSERT_EQ(add_changed_param("InternetGatewayDevice.DeviceInfo.Blob"), 0);
    EXPECT_EQ(init_inform(), -1);
    const std::string text = log();
    EXPECT_NE(text.find("Don't support this Data type: B\n"), std::string::npos);
    EXPECT_NE(text.find("Generate inform method failed\n"), std::string::npos);
}

class InformResponse : public CwmpEnv {
protected:
    // An Inform went out carrying two events and two changes.
    void inform_sent()
    {
        ASSERT_EQ(add_event("1 BOOT", ""), 0);
        ASSERT_EQ(add_event("M RETRY CONNECT", ""), 0);
        ASSERT_EQ(add_changed_param("InternetGatewayDevice.DeviceInfo.UpTime"), 0);
        ASSERT_EQ(add_changed_param("InternetGatewayDevice.DeviceInfo.Enabled"), 0);
        inform_retry = 1;
        ASSERT_EQ(init_inform(), 0) << log();
        ASSERT_EQ(std::string(header_id_val), "inform");
        ASSERT_EQ(have_soap_head, 1);
    }

    static std::string response(const std::string &args)
    {
        return acs_envelope("inform", "<cwmp:InformResponse>" + args + "</cwmp:InformResponse>");
    }
};

TEST_F(InformResponse, RemovesWhatWasDeliveredOnly)
{
    inform_sent();
    // Arrived while the Inform was in flight: these wait for the next one.
    ASSERT_EQ(add_event("2 PERIODIC", ""), 0);
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    ASSERT_EQ(add_changed_param("InternetGatewayDevice.DeviceInfo.UpTime"), 0);

    AcsMessage resp(response("<MaxEnvelopes>1</MaxEnvelopes>"), ":InformResponse");
    ASSERT_EQ(process_inform_resp(resp.method), 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"1 BOOT", "2 PERIODIC"}));
    EXPECT_EQ(changes(), (std::vector<std::string>{"InternetGatewayDevice.DeviceInfo.UpTime"}));
    EXPECT_EQ(inform_retry, 0);
    EXPECT_EQ(inform_flag, 1);
    EXPECT_EQ(have_soap_head, 0);
    EXPECT_STREQ(header_id_val, "");
}

TEST_F(InformResponse, MaxEnvelopes)
{
    const struct {
        const char *args;
        int rc;
        int envelopes;
    } rows[] = {
        {"<MaxEnvelopes>5</MaxEnvelopes>", 0, 5},
        {"<MaxEnvelopes>0</MaxEnvelopes>", 0, 1},
        {"", 0, 1},
        // Below 1 or not a number would let nothing out: one per message.
        {"<MaxEnvelopes>-3</MaxEnvelopes>", 0, 1},
        {"<MaxEnvelopes>many</MaxEnvelopes>", 0, 1},
        {"<MaxEnvelopes></MaxEnvelopes>", -1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args);
        (void)copy_field(header_id_val, sizeof header_id_val, "inform");
        AcsMessage resp(response(r.args), ":InformResponse");
        EXPECT_EQ(process_inform_resp(resp.method), r.rc);
        EXPECT_EQ(ACS_MAX_ENVELOPES, r.envelopes);
    }
    EXPECT_NE(log().find("No maxenvelopes in informresponse.\n"), std::string::npos);
}

TEST_F(InformResponse, WrongIdKeepsEverythingForTheNextInform)
{
    inform_sent();
    AcsMessage resp(acs_envelope("1234", "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"),
                    ":InformResponse");
    (void)copy_field(header_id_val, sizeof header_id_val, "1234");
    EXPECT_EQ(process_inform_resp(resp.method), -1);
    EXPECT_EQ(inform_flag, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"1 BOOT (sent)", "M RETRY CONNECT (sent)"}));
    EXPECT_EQ(changes().size(), 2u);
    const std::string text = log();
    EXPECT_NE(text.find("ID value is error in inform response\n"), std::string::npos);
    EXPECT_NE(text.find("process inform response failed\n"), std::string::npos);

    // The next Inform carries them again.
    new_document();
    ASSERT_EQ(init_inform(), 0);
    const std::string xml = save(xmlroot);
    EXPECT_NE(xml.find("<EventCode>1 BOOT</EventCode>"), std::string::npos);
    EXPECT_NE(xml.find("cwmp:ParameterValueStruct[12]"), std::string::npos) << xml;
}
