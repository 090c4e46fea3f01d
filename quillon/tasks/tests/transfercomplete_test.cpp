// TransferComplete: the request as sent, the pending request staying queued
// until the ACS answers it, and the answers.
#include "task_env.h"

#include <cstdlib>

#include "handler.h"
#include "inform.h"
#include "qbuf.h"
#include "soaparser.h"
#include "soapgen.h"
#include "transfercomplete.h"

namespace {

const char kHttp[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1\r\n\r\n";

std::string acs_message(const std::string &id, const std::string &body)
{
    return kHttp + std::string("<?xml version=\"1.0\"?>\n<soap:Envelope "
                               "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                               "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soap:Header><cwmp:ID "
                               "soap:mustUnderstand=\"1\">") +
           id + "</cwmp:ID></soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

const char kResponse[] = "<cwmp:TransferCompleteResponse/>";

class TransferComplete : public TaskEnv {
protected:
    void SetUp() override
    {
        TaskEnv::SetUp();
        ASSERT_EQ(init_list_member(&empty_qbuf_list), 0);
        ASSERT_EQ(init_list_member(&send_qbuf_list), 0);
        ASSERT_EQ(empty_qbuf_list.create(&empty_qbuf_list, 2), 0);
        ASSERT_EQ(sem_init(&SEM_SEND, 0, 0), 0);
        set_max_try_time(2);
        xmlroot = nullptr;
        cpe_env_num = 0;
        ACS_MAX_ENVELOPES = 1;
        inform_flag = 1;
        have_soap_head = 0;
        header_id_val[0] = '\0';
    }

    void TearDown() override
    {
        if (xmltop != nullptr)
            mxmlDelete(xmltop);
        xmltop = nullptr;
        if (xmlroot != nullptr)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
        empty_qbuf_list.destroy(&empty_qbuf_list);
        send_qbuf_list.destroy(&send_qbuf_list);
        sem_destroy(&SEM_SEND);
        TaskEnv::TearDown();
    }

    static void queue_transfer(const char *key, uint32_t start)
    {
        auto *t = static_cast<TR_transfer *>(calloc(1, sizeof(TR_transfer)));
        (void)copy_field(t->command_key, sizeof t->command_key, key);
        t->fault_struct.fault_code = 9010;
        (void)copy_field(t->fault_struct.fault_string, sizeof t->fault_struct.fault_string, "Download failure");
        t->start_time = start;
        t->complete_time = 86400;
        ASSERT_EQ(add_req("TransferComplete", t), 0);
    }

    // Dispatches one ACS message as the session handler does.
    static int receive(const std::string &text)
    {
        EXPECT_EQ(get_head_method(text.c_str()), 0);
        process_soap_head(p[0].header);
        if (xmlroot == nullptr) {
            EXPECT_NE(gen_xml_header(), nullptr);
        }
        return process_method(p[0].method);
    }

    // The messages queued for sending since the last call.
    static std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        while (Qbuf *b = send_qbuf_list.take(&send_qbuf_list)) {
            out.emplace_back(qbuf_text(b));
            empty_qbuf_list.append(&empty_qbuf_list, b);
        }
        return out;
    }
};

TEST_F(TransferComplete, Request)
{
    ASSERT_NE(gen_xml_header(), nullptr);
    have_soap_head = 1;
    (void)copy_field(header_id_val, sizeof header_id_val, "acs-42");
    TR_transfer t{};
    (void)copy_field(t.command_key, sizeof t.command_key, "ck<&>");
    t.fault_struct.fault_code = 0;
    t.start_time = 0;
    t.complete_time = 1700000000;
    ASSERT_EQ(gen_tran_comp_method(&t), 0);
    char buf[4096];
    ASSERT_GT(mxmlSaveString(xmlroot, buf, sizeof buf, MXML_NO_CALLBACK), 0);
    const std::string xml = buf;
    EXPECT_NE(xml.find("mustUnderstand=\"1\">transfercomplete</cwmp:ID></SOAP-ENV:Header>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<cwmp:TransferComplete><CommandKey>ck&lt;&amp;&gt;</CommandKey><FaultStruct><FaultCode>0"
                       "</FaultCode><FaultString></FaultString></FaultStruct><StartTime>1970-01-01T00:00:00"
                       "</StartTime><CompleteTime>2023-11-14T22:13:20</CompleteTime></cwmp:TransferComplete>"),
              std::string::npos)
        << xml;
    // The header of the ACS's message being answered is untouched.
    EXPECT_STREQ(header_id_val, "acs-42");
    EXPECT_EQ(have_soap_head, 1);
    EXPECT_EQ(gen_tran_comp_method(nullptr), -1);
}

// The request goes out once per session and stays queued until the ACS
// acknowledges it with the right cwmp:ID.
TEST_F(TransferComplete, StaysQueuedUntilAcknowledged)
{
    queue_transfer("abc", 0);
    ASSERT_EQ(handle_hold_req(), 0);
    const auto first = sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find(">transfercomplete</cwmp:ID>"), std::string::npos);
    EXPECT_NE(first[0].find("<CommandKey>abc</CommandKey>"), std::string::npos);
    ASSERT_EQ(count_req_list(&cpe_req_list_head), 1);
    EXPECT_EQ(count_unsent_req(), 0); // not sent again in this session

    // A response with another ID ends the session and leaves the request.
    EXPECT_EQ(receive(acs_message("inform", kResponse)), -1);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);

    // The next session sends it again.
    req_list_new_session();
    EXPECT_EQ(count_unsent_req(), 1);
    ASSERT_EQ(handle_hold_req(), 0);
    EXPECT_EQ(sent().size(), 1u);

    EXPECT_EQ(receive(acs_message("transfercomplete", kResponse)), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
    EXPECT_STREQ(header_id_val, "");
    // Nothing pending: a response finds nothing to delete.
    EXPECT_EQ(receive(acs_message("transfercomplete", kResponse)), 0);
}

const std::string kRetry = "<soap:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring>"
                          "<detail><cwmp:Fault><FaultCode>8005</FaultCode><FaultString>Retry</FaultString>"
                          "</cwmp:Fault></detail></soap:Fault>";

TEST_F(TransferComplete, FaultAnswers)
{
    const std::string &retry = kRetry;
    queue_transfer("abc", 0);
    // A retry fault sends it again in the same session, up to the limit.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_EQ(handle_hold_req(), 0);
        EXPECT_EQ(sent().size(), 1u);
        EXPECT_EQ(receive(acs_message("transfercomplete", retry)), 0);
        ASSERT_NE(search_req_node("TransferComplete"), nullptr);
        EXPECT_EQ(search_req_node("TransferComplete")->retry_count, attempt + 1);
        EXPECT_EQ(count_unsent_req(), 1);
    }
    ASSERT_EQ(handle_hold_req(), 0);
    EXPECT_EQ(receive(acs_message("transfercomplete", retry)), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0); // attempts spent

    // Any other fault deletes it at once.
    queue_transfer("def", 0);
    std::string other = retry;
    other.replace(other.find("8005"), 4, "9002");
    ASSERT_EQ(handle_hold_req(), 0);
    EXPECT_EQ(receive(acs_message("transfercomplete", other)), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
}

// "7 TRANSFER COMPLETE" stays with its queued request: an accepted Inform
// keeps it, so that it goes out again with the request, and it leaves with
// the request, however that ends.
TEST_F(TransferComplete, EventStaysWithItsRequest)
{
    std::string refused = kRetry;
    refused.replace(refused.find("8005"), 4, "9002");
    const struct {
        const char *name;
        std::string answer;
        int answers; // until the request is gone
    } cases[] = {
        {"acknowledged", kResponse, 1},
        {"refused with a fault", refused, 1},
        {"retries spent", kRetry, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        queue_transfer("abc", 0);
        ASSERT_EQ(add_event("7 TRANSFER COMPLETE", "abc"), 0);
        ASSERT_EQ(add_event("2 PERIODIC", ""), 0);
        // Both went out in an Inform that the ACS accepted.
        for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
            n->sent = 1;
        modify_event_list();
        EXPECT_EQ(events(), std::vector<std::string>{"7 TRANSFER COMPLETE"});
        for (int i = 0; i < c.answers; ++i) {
            EXPECT_EQ(events(), std::vector<std::string>{"7 TRANSFER COMPLETE"});
            ASSERT_EQ(handle_hold_req(), 0);
            EXPECT_EQ(sent().size(), 1u);
            EXPECT_EQ(receive(acs_message("transfercomplete", c.answer)), 0);
        }
        EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
        EXPECT_TRUE(events().empty());
    }
    // Without a queued request an accepted Inform removes it as any other.
    ASSERT_EQ(add_event("7 TRANSFER COMPLETE", "abc"), 0);
    event_list_head.next->sent = 1;
    modify_event_list();
    EXPECT_TRUE(events().empty());
}

} // namespace
