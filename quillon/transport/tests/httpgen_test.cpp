// The requests to the ACS as exact bytes, the envelope and its fault
// replacement, the redirect Host and the Authorization row.
#include "http_env.h"
#include "httpgen.h"
#include "qbuf.h"
#include "reply_stream.h"
#include "soapgen.h"

#include <memory>
#include <string>

namespace {

void add_cookie(int i, const char *name, const char *value, const char *path = "", const char *domain = "",
                const char *port = "")
{
    SessionCookie &c = session_cookie_array[i];
    copy_field(c.name, sizeof c.name, name);
    copy_field(c.value, sizeof c.value, value);
    copy_field(c.path, sizeof c.path, path);
    copy_field(c.domain, sizeof c.domain, domain);
    copy_field(c.port, sizeof c.port, port);
    have_cookie_flag = 1;
}

class GenTest : public HttpEnv {
protected:
    void SetUp() override
    {
        HttpEnv::SetUp();
        buf_.reset(new char[QBUF_DATA_SIZE]);
        have_soap_head = 0;
    }

    // The request for a document without an envelope.
    std::string request_without_body()
    {
        mxml_node_t *root = gen_xml_header();
        const int n = save_to_sendbuf(root, buf_.get());
        EXPECT_EQ(xmlroot, nullptr);
        return n < 0 ? std::string("<failed>") : std::string(buf_.get(), static_cast<size_t>(n));
    }

    std::unique_ptr<char[]> buf_;
};

const std::string kStart = "POST /cwmp HTTP/1.1\r\nHost:192.0.2.1\r\nUser-Agent:TR069_AGENT/1.0\r\n"
                           "Content-Length:0\r\nConnection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\n"
                           "SOAPAction:";

TEST_F(GenTest, EmptyPostLayouts)
{
    struct Row {
        const char *why;
        void (*setup)(GenTest *);
        std::string bytes;
    };
    const Row rows[] = {
        {"plain", [](GenTest *) {}, kStart + "\r\n\r\n"},
        {"Set-Cookie cookies",
         [](GenTest *) {
             add_cookie(0, "a", "1", "/acs");
             add_cookie(1, "b", "2");
             set_cookie = 1;
         },
         kStart + "\r\nCookie2: $Version=\"1\"\r\nCookie: a=1;b=2\r\n\r\n"},
        {"Set-Cookie2 cookies",
         [](GenTest *) {
             add_cookie(0, "a", "1", "/acs", "example.net", "7547");
             add_cookie(1, "b", "2", "", "", "80");
             add_cookie(3, "hidden", "after a free entry");
             set_cookie = 0;
             cookie_version = 1;
         },
         kStart + "\r\nCookie: $Version=\"1\";a=1;$Path=/acs;$Domain=example.net;$Port=7547;b=2;$Port=80\r\n\r\n"},
        {"cookies of another session are not sent",
         [](GenTest *) {
             add_cookie(0, "a", "1");
             have_cookie_flag = 0;
         },
         kStart + "\r\n\r\n"},
        {"Basic", [](GenTest *) { auth_status = 1; }, kStart + "\r\nAuthorization: Basic YWNzdXNlcjphY3NwYXNz\r\n\r\n"},
        {"default ACS", [](GenTest *) { solve_Tamarin = 1; },
         "POST /cwmp HTTP/1.1\r\nHost:acs.quillon-router.net:80\r\nUser-Agent:TR069_AGENT/1.0\r\n"
         "Content-Length:0\r\nConnection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\nSOAPAction:\r\n\r\n"},
    };
    for (const Row &r : rows) {
        clear_session_cookies();
        auth_status = 0;
        solve_Tamarin = 0;
        r.setup(this);
        EXPECT_EQ(request_without_body(), r.bytes) << r.why;
    }
}

TEST_F(GenTest, ClosingEmptyPost)
{
    add_cookie(0, "a", "1");
    set_cookie = 1;
    auth_status = 1;
    char out[512];
    const int n = write_empty_post(out, sizeof out);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n > 0 ? n : 0)),
              "POST /cwmp HTTP/1.1\r\nHost:192.0.2.1\r\nUser-Agent:TR069_AGENT/1.0\r\nContent-Length:0\r\n"
              "Connection:keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    EXPECT_EQ(write_empty_post(out, 40), HTTP_GEN_FAILED);
    EXPECT_STREQ(out, "");
}

TEST_F(GenTest, EnvelopeBodyAndItsLength)
{
    mxml_node_t *root = gen_xml_header();
    gen_text_element(gen_soap_frame("GetRPCMethods"), "Note", "hello");
    char expected[4096];
    const int body = mxmlSaveString(root, expected, sizeof expected, MXML_NO_CALLBACK);
    ASSERT_GT(body, 0);
    const int n = save_to_sendbuf(root, buf_.get());
    ASSERT_GT(n, 0);
    const std::string req(buf_.get(), static_cast<size_t>(n));
    EXPECT_EQ(strlen(buf_.get()), static_cast<size_t>(n));
    const std::string start = "POST /cwmp HTTP/1.1\r\nHost:192.0.2.1\r\nUser-Agent:TR069_AGENT/1.0\r\nContent-Length:" +
                              std::to_string(body) + "\r\nConnection:keep-alive\r\n";
    EXPECT_EQ(req.substr(0, start.size()), start);
    const size_t head = req.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(req.substr(head + 4), std::string(expected));
    EXPECT_EQ(xmlroot, nullptr);
}

TEST_F(GenTest, OversizedEnvelopeIsReplacedByFault9004)
{
    mxml_node_t *root = gen_xml_header();
    gen_text_element(gen_soap_frame("GetParameterValuesResponse"), "Value", std::string(600000, 'v').c_str());
    const int n = save_to_sendbuf(root, buf_.get());
    ASSERT_GT(n, 0);
    const std::string req(buf_.get(), static_cast<size_t>(n));
    const size_t head = req.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    const std::string body = req.substr(head + 4);
    EXPECT_NE(body.find("<FaultCode>9004</FaultCode>"), std::string::npos) << body;
    EXPECT_NE(body.find("<FaultString>Resources exceeded</FaultString>"), std::string::npos);
    EXPECT_NE(req.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(xmlroot, nullptr);
}

// Up to max_reply_size an envelope that outgrows a pool buffer goes out
// whole from a text of its own; beyond it, the 9004 fault goes out.
TEST_F(GenTest, LargeEnvelopeUpToTheLimit)
{
    const size_t saved = max_reply_size;
    max_reply_size = 1000000;
    for (size_t value : {600000u, 999900u}) {
        SCOPED_TRACE(value);
        mxml_node_t *root = gen_xml_header();
        gen_text_element(gen_soap_frame("GetParameterValuesResponse"), "Value", std::string(value, 'v').c_str());
        char *large = nullptr;
        const int n = save_to_sendbuf_ext(root, buf_.get(), &large);
        ASSERT_GT(n, 0);
        EXPECT_EQ(xmlroot, nullptr);
        if (value == 999900u) { // the headers and the frame push it past the limit
            EXPECT_EQ(large, nullptr);
            EXPECT_NE(std::string(buf_.get()).find("<FaultCode>9004</FaultCode>"), std::string::npos);
            continue;
        }
        ASSERT_NE(large, nullptr);
        const std::string req(large);
        free(large);
        EXPECT_EQ(req.size(), static_cast<size_t>(n));
        EXPECT_STREQ(buf_.get(), "");
        const size_t head = req.find("\r\n\r\n");
        const std::string body = req.substr(head + 4);
        EXPECT_NE(body.find(std::string(value, 'v')), std::string::npos);
        EXPECT_NE(body.find("</SOAP-ENV:Envelope>"), std::string::npos);
        EXPECT_NE(req.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
    }
    max_reply_size = saved;
}

// A reply streamed as text goes out as the message its tree would have
// given, byte for byte: in the pool buffer, beyond it in a text of its own,
// and as the 9004 fault from the limit on (one byte over included).
TEST_F(GenTest, StreamedReplyIsTheMessageOfItsTree)
{
    have_soap_head = 1;
    copy_field(header_id_val, sizeof header_id_val, "id-7");
    const size_t saved = max_reply_size;
    const auto value = [](int i, size_t size) { return std::string(size, static_cast<char>('a' + i % 26)) + "&<>\""; };
    // The document as a tree (streamed: as text) with `count` values.
    const auto build = [&](bool streamed, int count, size_t size) {
        mxml_node_t *list = mxmlNewElement(gen_soap_frame("GetParameterValuesResponse"), "ParameterList");
        mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
        ReplyList r;
        if (streamed) {
            ASSERT_EQ(reply_list_begin(&r, list, "cwmp:ParameterValueStruct", max_reply_size), 0);
        }
        for (int i = 0; i < count; ++i) {
            const std::string name = "Device.X." + std::to_string(i);
            const std::string text = value(i, size);
            if (streamed) {
                xml_start(&reply_text, "ParameterValueStruct");
                xml_text_element(&reply_text, "Name", name.c_str());
                xml_open(&reply_text, "Value");
                xml_attr(&reply_text, "xsi:type", "xsd:string");
                xml_open_end(&reply_text);
                xml_text(&reply_text, text.c_str());
                xml_close(&reply_text, "Value");
                xml_close(&reply_text, "ParameterValueStruct");
                continue;
            }
            mxml_node_t *pvs = mxmlNewElement(list, "ParameterValueStruct");
            gen_text_element(pvs, "Name", name.c_str());
            mxmlElementSetAttr(gen_text_element(pvs, "Value", text.c_str()), "xsi:type", "xsd:string");
        }
        const std::string array_type = "cwmp:ParameterValueStruct[" + std::to_string(count) + "]";
        if (streamed) {
            ASSERT_EQ(reply_list_end(&r, count), 0);
        } else {
            mxmlElementSetAttr(list, "SOAP-ENC:arrayType", array_type.c_str());
        }
    };
    const auto message = [&](bool streamed, int count, size_t size) {
        EXPECT_NE(gen_xml_header(), nullptr);
        build(streamed, count, size);
        char *large = nullptr;
        const int n = save_to_sendbuf_ext(xmlroot, buf_.get(), &large);
        EXPECT_EQ(xmlroot, nullptr);
        EXPECT_EQ(reply_text.len, 0u);
        std::string out = n < 0 ? "<failed>" : large != nullptr ? large : buf_.get();
        free(large);
        return out;
    };
    max_reply_size = 1000000;
    // Beyond a pool buffer, below the limit; the limit counts the message
    // with its Content-Length place holder of seven blanks.
    const std::string first = message(false, 40, 20000);
    const size_t body = first.size() - (first.find("\r\n\r\n") + 4);
    const size_t whole = first.size() + 7 - std::to_string(body).size();
    const struct {
        const char *what;
        int count;
        size_t size, limit;
    } rows[] = {
        {"in the pool buffer", 3, 10, 1000000},
        {"empty list", 0, 0, 1000000},
        {"beyond the pool buffer", 40, 20000, 1000000},
        {"one byte below the limit", 40, 20000, whole + 1},
        {"at the limit", 40, 20000, whole},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        max_reply_size = row.limit;
        const std::string tree = message(false, row.count, row.size);
        const std::string text = message(true, row.count, row.size);
        EXPECT_EQ(text, tree);
        EXPECT_EQ(tree.find("<FaultCode>9004</FaultCode>") != std::string::npos, row.limit == whole);
    }
    max_reply_size = saved;
}

// A challenge answered on the same connection: the same request with the
// new Authorization header in place of the old one.
TEST_F(GenTest, AddAuthorizationKeepsTheRequest)
{
    mxml_node_t *root = gen_xml_header();
    gen_text_element(gen_soap_frame("Inform"), "Note", "hello");
    ASSERT_GT(save_to_sendbuf(root, buf_.get()), 0);
    const std::string plain = buf_.get();
    char *large = nullptr;
    std::unique_ptr<char[]> out(new char[QBUF_DATA_SIZE]);
    EXPECT_EQ(add_authorization(plain.c_str(), out.get(), &large), HTTP_GEN_FAILED); // no challenge yet

    for (const char *nonce : {"first", "second"}) {
        const std::string challenge = std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
                                                  "nonce=\"") + nonce + "\", qop=\"auth\"\r\n\r\n";
        ASSERT_EQ(parse_http_header(challenge.c_str()), STATUS_NEED_AUTH);
        const std::string before = nonce == std::string("first") ? plain : std::string(out.get());
        const int n = add_authorization(before.c_str(), out.get(), &large);
        ASSERT_GT(n, 0);
        EXPECT_EQ(large, nullptr);
        const std::string req = out.get();
        EXPECT_EQ(req.size(), static_cast<size_t>(n));
        // One Authorization line, for this nonce, before the blank line.
        const size_t auth = req.find("\r\nAuthorization: Digest username=\"acsuser\", realm=\"r\"");
        ASSERT_NE(auth, std::string::npos) << req;
        EXPECT_EQ(req.find("Authorization:", auth + 3), std::string::npos) << req;
        EXPECT_NE(req.find(std::string("nonce=\"") + nonce + "\""), std::string::npos);
        EXPECT_NE(req.find("nc=00000001,"), std::string::npos);
        // Everything else as it was.
        std::string without = req;
        without.erase(auth, req.find("\r\n", auth + 2) - auth);
        EXPECT_EQ(without, plain);
    }
}

TEST_F(GenTest, EnvelopeThatJustFitsIsKept)
{
    const size_t head = request_without_body().size() + 6; // with the place holder
    for (size_t extra : {0, 1}) {
        mxml_node_t *root = gen_xml_header();
        mxml_node_t *note = gen_text_element(gen_soap_frame("Inform"), "Note", "");
        char probe[4096];
        const int frame = mxmlSaveString(root, probe, sizeof probe, MXML_NO_CALLBACK);
        // The largest body that leaves room for the NUL, and one more.
        const size_t pad = QBUF_DATA_SIZE - 1 - head - static_cast<size_t>(frame) + extra;
        mxmlSetOpaque(mxmlGetFirstChild(note), std::string(pad, 'x').c_str());
        const int n = save_to_sendbuf(root, buf_.get());
        ASSERT_GT(n, 0);
        const bool replaced = std::string(buf_.get()).find("<FaultCode>9004</FaultCode>") != std::string::npos;
        EXPECT_EQ(replaced, extra == 1);
        if (extra == 0) { // six digits fill six of the seven blanks
            EXPECT_EQ(static_cast<size_t>(n), QBUF_DATA_SIZE - 2);
        }
    }
}

TEST_F(GenTest, RedirectHostIsSentOnceAndTheFlagCleared)
{
    const char address[] = "192.0.2.7:81/acs";
    cdb_write(0x300213, address, sizeof address);
    const int one = 1;
    cdb_write(0x300214, &one, sizeof one);
    EXPECT_NE(request_without_body().find("\r\nHost:192.0.2.7:81\r\n"), std::string::npos);
    EXPECT_EQ(cdb_read_int(0x300214), 0);
    EXPECT_NE(request_without_body().find("\r\nHost:192.0.2.1\r\n"), std::string::npos);
}

// An IPv6 ACS address goes into Host in brackets, in both request forms;
// a redirect to one carries its brackets already.
TEST_F(GenTest, Ipv6HostInBrackets)
{
    copy_field(acs_ip, sizeof acs_ip, "2001:db8::1");
    EXPECT_NE(request_without_body().find("\r\nHost:[2001:db8::1]\r\n"), std::string::npos);
    char out[512];
    ASSERT_GT(write_empty_post(out, sizeof out), 0);
    EXPECT_NE(std::string(out).find("\r\nHost:[2001:db8::1]\r\n"), std::string::npos);

    const char address[] = "[2001:db8::7]:7547/acs";
    cdb_write(0x300213, address, sizeof address);
    const int one = 1;
    cdb_write(0x300214, &one, sizeof one);
    EXPECT_NE(request_without_body().find("\r\nHost:[2001:db8::7]:7547\r\n"), std::string::npos);
    copy_field(acs_ip, sizeof acs_ip, "192.0.2.1");
}

TEST_F(GenTest, DigestAnswersCountTheNonceInEachSession)
{
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
                                "nonce=\"abc\", qop=\"auth\", opaque=\"o\"\r\n\r\n"),
              STATUS_NEED_AUTH);
    for (const char *nc : {"nc=00000001,", "nc=00000002,", "nc=00000003,"}) {
        const std::string req = request_without_body();
        EXPECT_NE(req.find("SOAPAction:\r\nAuthorization: Digest username=\"acsuser\", realm=\"r\", qop=\"auth\", "
                           "algorithm=\"MD5\", uri=\"/cwmp\", nonce=\"abc\", "),
                  std::string::npos)
            << req;
        EXPECT_NE(req.find(nc), std::string::npos) << req;
        EXPECT_EQ(req.find("acspass"), std::string::npos);
    }
    nonce_count = 0; // next session
    EXPECT_NE(request_without_body().find("nc=00000001,"), std::string::npos);
}

TEST_F(GenTest, MissingAgentConfFailsTheRequest)
{
    auth_status = 2;
    std::filesystem::remove(agent_conf_path);
    mxml_node_t *root = gen_xml_header();
    gen_soap_frame("Inform");
    EXPECT_EQ(save_to_sendbuf(root, buf_.get()), HTTP_GEN_FAILED);
    EXPECT_EQ(xmlroot, nullptr);
}

} // namespace
