// ACS faults to the agent's own requests, and GetRPCMethods.
#include "cwmp_env.h"
#include "getrpcmeth.h"

#include <cstdlib>

using namespace cwmp_test;

namespace {

// A SOAP fault of the ACS with a CWMP fault code, as the dispatcher hands it
// over: the SOAP-ENV:Fault element.
std::string acs_fault(const std::string &id, const std::string &code)
{
    return acs_envelope(id, "<soapenv:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail>"
                            "<cwmp:Fault><FaultCode>" +
                                code + "</FaultCode><FaultString>Retry request</FaultString></cwmp:Fault></detail>"
                                       "</soapenv:Fault>");
}

} // namespace

class SoapFault : public CwmpEnv {
protected:
    // The dispatcher has read the header and made a new reply document.
    int fault(const std::string &id, const std::string &code)
    {
        new_document();
        (void)copy_field(header_id_val, sizeof header_id_val, id.c_str());
        have_soap_head = 1;
        AcsMessage msg(acs_fault(id, code), ":Fault");
        return process_soap_fault(msg.method);
    }

    // A TransferComplete waits in the request list.
    static void transfer_pending()
    {
        ASSERT_EQ(add_req("TransferComplete", std::calloc(1, 16)), 0);
    }

    static CpeRequest *transfer() { return search_req_node("TransferComplete"); }
};

TEST_F(SoapFault, RetryFaultsToTheInformResendItUntilTheLimit)
{
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    set_max_try_time(3);
    for (const char *retry : {"1", "2"}) {
        SCOPED_TRACE(retry);
        ASSERT_EQ(fault("inform", "8005"), 0) << log();
        const std::string xml = save(xmlroot);
        EXPECT_EQ(element_text(xml, "RetryCount"), retry);
        EXPECT_NE(xml.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">inform</cwmp:ID>"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<EventCode>1 BOOT</EventCode>"), std::string::npos);
    }
    EXPECT_EQ(fault("inform", "8005"), -1);
    EXPECT_EQ(inform_retry, 0);
    EXPECT_NE(log().find("Retry times is full\n"), std::string::npos);
    EXPECT_EQ(events(), (std::vector<std::string>{"1 BOOT (sent)"}));
}

// 8001 is a refused Inform whatever the ID.
TEST_F(SoapFault, RequestDeniedIsAnInformFault)
{
    transfer_pending();
    for (const char *id : {"inform", "transfercomplete", "other"}) {
        SCOPED_TRACE(id);
        inform_retry = 0;
        ASSERT_EQ(fault(id, "8001"), 0);
        EXPECT_EQ(inform_retry, 1);
        EXPECT_EQ(element_text(save(xmlroot), "RetryCount"), "1");
    }
    EXPECT_EQ(transfer()->retry_count, 0);
}

TEST_F(SoapFault, RetryFaultToTransferCompleteCountsThenDrops)
{
    set_max_try_time(2);
    transfer_pending();
    CpeRequest *req = transfer();
    for (int expected : {1, 2}) {
        ASSERT_EQ(fault("transfercomplete", "8005"), 0);
        ASSERT_EQ(transfer(), req);
        EXPECT_EQ(req->retry_count, expected);
    }
    ASSERT_EQ(fault("transfercomplete", "8005"), 0);
    EXPECT_EQ(transfer(), nullptr);
    EXPECT_NE(log().find("Transfer request Retry times full\n"), std::string::npos);
    // Nothing is sent in place of a reply.
    EXPECT_EQ(save(xmlroot), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

TEST_F(SoapFault, OtherCodes)
{
    transfer_pending();
    ASSERT_EQ(fault("inform", "9002"), 0);
    ASSERT_EQ(fault("1234", "9002"), 0);
    EXPECT_NE(transfer(), nullptr);
    EXPECT_EQ(inform_retry, 0);
    ASSERT_EQ(fault("transfercomplete", "9002"), 0);
    EXPECT_EQ(transfer(), nullptr);
    EXPECT_NE(log().find("Delete transfer success\n"), std::string::npos);
}

TEST_F(SoapFault, FaultsThatEndTheSession)
{
    const struct {
        const char *what;
        const char *id;
        const char *code; // null: no FaultCode element at all
        const char *message;
    } rows[] = {
        {"no FaultCode", "inform", nullptr, "Can't FInd Fault Code\n"},
        {"empty FaultCode", "inform", "", "Fault Code is NULL\n"},
        {"retry fault to an unknown request", "1234", "8005", "UNKNOW SOAP Header\n"},
        {"retry fault without a pending TransferComplete", "transfercomplete", "8005",
         "Can't Find TransferComplete node\n"},
        {"other fault without a pending TransferComplete", "transfercomplete", "9002",
         "Can't Find TransferComplete node\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t from = log().size();
        if (r.code != nullptr) {
            EXPECT_EQ(fault(r.id, r.code), -1);
        } else {
            (void)copy_field(header_id_val, sizeof header_id_val, r.id);
            AcsMessage msg(acs_envelope(r.id, "<soapenv:Fault><faultcode>Client</faultcode><detail/></soapenv:Fault>"),
                           ":Fault");
            EXPECT_EQ(process_soap_fault(msg.method), -1);
        }
        EXPECT_NE(log().find(r.message, from), std::string::npos);
    }
}

class GetRpcMethods : public CwmpEnv {};

// Every method the agent serves is listed, in the order of the table.
TEST_F(GetRpcMethods, ListsTheServedMethodsInOrder)
{
    have_soap_head = 1;
    (void)copy_field(header_id_val, sizeof header_id_val, "rpc-7");
    AcsMessage msg(acs_envelope("rpc-7", "<cwmp:GetRPCMethods></cwmp:GetRPCMethods>"), ":GetRPCMethods");
    ASSERT_EQ(process_getrpc(msg.method), 0);
    const std::string xml = save(xmlroot);
    EXPECT_NE(xml.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">rpc-7</cwmp:ID>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<cwmp:GetRPCMethodsResponse><MethodList xsi:type=\"SOAP-ENC:Array\" "
                       "SOAP-ENC:arrayType=\"cwmp:string[13]\">"
                       "<string>GetRPCMethods</string><string>SetParameterValues</string>"
                       "<string>GetParameterValues</string><string>GetParameterNames</string>"
                       "<string>GetParameterAttributes</string><string>SetParameterAttributes</string>"
                       "<string>AddObject</string><string>DeleteObject</string><string>Reboot</string>"
                       "<string>Download</string><string>Upload</string><string>FactoryReset</string><string>ScheduleInform</string>"
                       "</MethodList></cwmp:GetRPCMethodsResponse>"),
              std::string::npos)
        << xml;
    expect_valid(xml);
}
