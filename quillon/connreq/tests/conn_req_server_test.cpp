// The connection request server's request parser and its answers over a
// socket pair: the silent close, the challenge, the 200 and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "agent_conf.h"
#include "auth.h"
#include "conn_req_server.h"
#include "fixed_str.h"
#include "logger.h"

namespace {

const char kUser[] = "acs-cr";
const char kPassword[] = "Cr-Secret-9";

TEST(ParseConnReq, RequestLineAndDigestValues)
{
    const std::string long_value(300, 'v');
    struct Row {
        const char *what;
        std::string request;
        int rc;
        int has_auth;
        const char *username;
        const char *algorithm;
        const char *nc;
    } const rows[] = {
        {"plain GET", "GET /0 HTTP/1.1\r\nHost: x\r\n\r\n", 0, 0, "", "", ""},
        {"leading blanks", "  GET   /0 HTTP/1.1\r\n\r\n", 0, 0, "", "", ""},
        {"curl", "GET /0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Digest username=\"u\", realm=\"DigAuth\", "
                 "nonce=\"n\", uri=\"/0\", cnonce=\"c\", nc=00000001, qop=auth, response=\"r\", algorithm=MD5\r\n\r\n",
         0, 1, "u", "MD5", "00000001"},
        {"wget: quoted algorithm, any case of the header", "GET /0 HTTP/1.1\r\nauthorization: Digest username=\"u\", "
                 "algorithm=\"MD5\", nc=\"00000002\"\r\n\r\n", 0, 1, "u", "MD5", "00000002"},
        {"no algorithm counts as MD5", "GET /0 HTTP/1.1\r\nAuthorization: Digest username=u\r\n\r\n", 0, 1, "u", "MD5",
         ""},
        {"the first Authorization counts", "GET /0 HTTP/1.1\nAuthorization: Digest username=a\nAuthorization: "
                 "Digest username=b\n\n", 0, 1, "a", "MD5", ""},
        {"values cut to 256", "GET /0 HTTP/1.1\r\nAuthorization: Digest username=\"" + long_value + "\"\r\n\r\n", 0, 1,
         nullptr, "MD5", ""},
        {"POST", "POST /0 HTTP/1.1\r\n\r\n", -1, 0, "", "", ""},
        {"lower-case get", "get /0 HTTP/1.1\r\n\r\n", -1, 0, "", "", ""},
        {"path /1", "GET /1 HTTP/1.1\r\n\r\n", -1, 0, "", "", ""},
        {"path /0/", "GET /0/ HTTP/1.1\r\n\r\n", -1, 0, "", "", ""},
        {"no path", "GET\r\n\r\n", -1, 0, "", "", ""},
        {"method of 10 characters", "GETGETGETG /0\r\n\r\n", -1, 0, "", "", ""},
        {"path of 64 characters", "GET /" + std::string(63, '0') + " HTTP/1.1\r\n\r\n", -1, 0, "", "", ""},
        {"path past the first 511 characters", "GET" + std::string(509, ' ') + "/0 HTTP/1.1\r\n\r\n", -1, 0, "", "",
         ""},
        {"Basic", "GET /0 HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\n", -1, 0, "", "", ""},
        {"junk", std::string(1024, '\x7f'), -1, 0, "", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ConnReq req{};
        EXPECT_EQ(parse_conn_req(r.request.data(), r.request.size(), &req), r.rc);
        if (r.rc != 0)
            continue;
        EXPECT_EQ(req.has_auth, r.has_auth);
        EXPECT_STREQ(req.username, r.username != nullptr ? r.username : long_value.substr(0, 256).c_str());
        EXPECT_STREQ(req.algorithm, r.algorithm);
        EXPECT_STREQ(req.nc, r.nc);
    }
}

TEST(ParseConnReq, StopsAtTheLengthGivenAndAtANul)
{
    const std::string request = "GET /0 HTTP/1.1\r\nAuthorization: Digest username=u\r\n\r\n";
    ConnReq req{};
    ASSERT_EQ(parse_conn_req(request.data(), request.find("Authorization"), &req), 0);
    EXPECT_EQ(req.has_auth, 0);
    std::string with_nul = request;
    with_nul[request.find("Authorization")] = '\0';
    ASSERT_EQ(parse_conn_req(with_nul.data(), with_nul.size(), &req), 0);
    EXPECT_EQ(req.has_auth, 0);
}

// An agent directory with agent.conf holding the connection request
// credentials; verify_conn_req runs on the test's thread.
class VerifyTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/crstest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("ROUTER_ROOT", dir.c_str(), 1);
        (void)copy_field(agent_conf_path, sizeof agent_conf_path, (dir + "/agent.conf").c_str());
        (void)copy_field(log_file_path, sizeof log_file_path, (dir + "/cpe.log").c_str());
        (void)copy_field(log_file_bak, sizeof log_file_bak, (dir + "/cpe.log.bak").c_str());
        def_level = 4;
        log_module = 0;
        log_out_mode = 1;
        log_size = 4096;
        ASSERT_EQ(init_logger(), 0);
        std::ofstream(dir + "/agent.conf") << "http://127.0.0.1:9/acs\nacs\nacs-pw\n0\n60\n2013-04-24T13:10:11\n\n7547\n"
                                           << kUser << "\n" << kPassword << "\n3\n\n0\n";
        crs_nonce[0] = '\0';
        crs_fail_count = 0;
    }

    void TearDown() override
    {
        log_out_mode = 0;
        std::filesystem::remove_all(dir);
        unsetenv("ROUTER_ROOT");
    }

    std::string log() const
    {
        std::ifstream in(dir + "/cpe.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    struct Result {
        int rc;
        std::string answer;
    };

    // Sends request, serves it and reads what came back until the close.
    static Result exchange(const std::string &request, bool shut_first = false)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (!request.empty()) {
            EXPECT_EQ(write(sv[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
        }
        if (shut_first)
            shutdown(sv[0], SHUT_WR);
        Result r{verify_conn_req(sv[1]), ""};
        close(sv[1]);
        char buf[2048];
        ssize_t n;
        while ((n = read(sv[0], buf, sizeof buf)) > 0)
            r.answer.append(buf, static_cast<size_t>(n));
        close(sv[0]);
        return r;
    }

    struct Answer {
        std::string user = kUser;
        std::string password = kPassword;
        std::string realm = "DigAuth";
        std::string nonce = crs_nonce;
        std::string qop = "auth";
        std::string algorithm = "MD5";
        std::string uri = "/0";
    };

    // A GET of /0 with the Digest answer a client computes from a.
    static std::string digest_request(const Answer &a)
    {
        char ha1[33];
        char response[33];
        DigestCalcHA1(a.algorithm.c_str(), a.user.c_str(), a.realm.c_str(), a.password.c_str(), a.nonce.c_str(),
                      "0a4f113b", ha1);
        DigestCalcResponse(ha1, a.nonce.c_str(), "00000001", "0a4f113b", a.qop.c_str(), "GET", a.uri.c_str(),
                           "d41d8cd98f00b204e9800998ecf8427e", response);
        return "GET /0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Digest username=\"" + a.user + "\", realm=\"" +
               a.realm + "\", nonce=\"" + a.nonce + "\", uri=\"" + a.uri + "\", algorithm=" + a.algorithm +
               ", response=\"" + response + "\", qop=" + a.qop + ", nc=00000001, cnonce=\"0a4f113b\"\r\n\r\n";
    }

    // Two requests without credentials: silence, then the challenge.
    void challenge()
    {
        const Result r = exchange("GET /0 HTTP/1.1\r\n\r\n");
        ASSERT_EQ(r.rc, 1);
        ASSERT_NE(r.answer.find("HTTP/1.1 401 "), std::string::npos);
    }
};

// The answer with its ctime date (24 characters) replaced by "DATE" and a
// nonce of 63 Base64 characters by "NONCE" (into *nonce); "" when either
// is malformed.
std::string masked(const std::string &answer, std::string *nonce = nullptr)
{
    std::string out = answer;
    const size_t date = out.find("Date: ");
    const size_t date_end = out.find("\r\n", date);
    if (date == std::string::npos || date_end - date - 6 != 24 || out[date + 6 + 3] != ' ')
        return "";
    out.replace(date + 6, 24, "DATE");
    const size_t n = out.find("nonce=\"");
    if (n != std::string::npos) {
        const std::string value = out.substr(n + 7, out.find('"', n + 7) - n - 7);
        if (value.size() != 63 || value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                          "0123456789+/") != std::string::npos)
            return "";
        if (nonce != nullptr)
            *nonce = value;
        out.replace(n + 7, 63, "NONCE");
    }
    return out;
}

const char kPlain[] = "GET /0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Every client starts without credentials: it is challenged at once.
TEST_F(VerifyTest, ChallengeThenOk)
{
    const Result first = exchange(kPlain);
    EXPECT_EQ(first.rc, 1);
    EXPECT_EQ(crs_fail_count, 0);
    std::string nonce;
    EXPECT_EQ(masked(first.answer, &nonce),
              "HTTP/1.1 401 Authorization Required\r\nDate: DATE\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"
              "WWW-Authenticate: Digest realm=\"DigAuth\", nonce=\"NONCE\", algorithm=MD5, domain=\"/\", "
              "qop=\"auth\"\r\nVary: accept-language\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\n"
              "Connection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n");
    EXPECT_EQ(nonce, crs_nonce);

    const Result ok = exchange(digest_request(Answer{}));
    EXPECT_EQ(ok.rc, 0) << log();
    EXPECT_EQ(masked(ok.answer), "HTTP/1.1 200 OK\r\nDate: DATE\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"
                                 "Content-Length: 21\r\nConnection: close\r\n"
                                 "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\nConnection Request OK");

    // The nonce stays good until the next challenge.
    EXPECT_EQ(exchange(digest_request(Answer{})).rc, 0);
    EXPECT_EQ(log().find(kPassword), std::string::npos);

    // A request without credentials is challenged with a new nonce, even
    // after a failed answer.
    Answer wrong;
    wrong.password = "guess";
    EXPECT_EQ(exchange(digest_request(wrong)).rc, 1);
    EXPECT_EQ(crs_fail_count, 1);
    const Result again = exchange(kPlain);
    EXPECT_NE(again.answer.find("HTTP/1.1 401 Authorization Required\r\n"), std::string::npos);
    EXPECT_NE(nonce, crs_nonce);
    EXPECT_EQ(crs_fail_count, 0);
}

TEST_F(VerifyTest, WrongAnswersAreRefused)
{
    challenge();
    const std::string good_nonce = crs_nonce;
    struct Row {
        const char *what;
        Answer a;
    };
    Answer user, password, realm, nonce, qop, algorithm;
    user.user = "someone";
    password.password = "guess";
    realm.realm = "Other";
    nonce.nonce = std::string(63, 'A');
    qop.qop = "auth-int";
    algorithm.algorithm = "MD5-sess";
    const Row rows[] = {{"user", user},   {"password", password}, {"realm", realm},
                        {"nonce", nonce}, {"qop auth-int", qop},  {"MD5-sess", algorithm}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each refusal is the first in a row: closed without an answer.
        const Result res = exchange(digest_request(r.a));
        EXPECT_EQ(res.rc, 1);
        EXPECT_EQ(res.answer, "");
        EXPECT_EQ(crs_fail_count, 1);
        crs_fail_count = 0;
    }
    EXPECT_EQ(crs_nonce, good_nonce);
    EXPECT_NE(log().find("Digest authenticate failed\n"), std::string::npos);
}

TEST_F(VerifyTest, AnAnswerToAnOlderNonceIsStale)
{
    challenge();
    Answer old;
    old.nonce = crs_nonce;
    challenge();
    ASSERT_NE(old.nonce, crs_nonce);
    EXPECT_EQ(exchange(digest_request(old)).rc, 1);
    EXPECT_EQ(crs_fail_count, 1);
    // The second failure in a row is challenged again.
    const Result again = exchange(digest_request(old));
    EXPECT_EQ(again.rc, 1);
    EXPECT_NE(again.answer.find("HTTP/1.1 401 Authorization Required\r\n"), std::string::npos);
}

TEST_F(VerifyTest, ErrorsCloseUnansweredAndResetTheCount)
{
    struct Row {
        const char *what;
        std::string request;
        bool shut_first;
        const char *logged;
    } const rows[] = {
        {"POST", "POST /0 HTTP/1.1\r\n\r\n", false, "NOT GET request.\n"},
        {"path /1", "GET /1 HTTP/1.1\r\n\r\n", false, nullptr},
        {"nothing sent", "", true, "Read error from "},
        {"Basic", "GET /0 HTTP/1.1\r\nAuthorization: Basic YTpi\r\n\r\n", false, "Not a digest authorization.\n"},
        {"1024 bytes of junk", std::string(1024, 'j'), false, "NOT GET request.\n"},
    };
    Answer wrong;
    wrong.password = "guess";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        challenge();
        EXPECT_EQ(exchange(digest_request(wrong)).rc, 1);
        ASSERT_EQ(crs_fail_count, 1);
        const Result res = exchange(r.request, r.shut_first);
        EXPECT_EQ(res.rc, -1);
        EXPECT_EQ(res.answer, "");
        EXPECT_EQ(crs_fail_count, 0);
        if (r.logged != nullptr) {
            EXPECT_NE(log().find(r.logged), std::string::npos);
        }
    }
}

TEST_F(VerifyTest, UnreadableAgentConfIsAnError)
{
    challenge();
    std::filesystem::remove(dir + "/agent.conf");
    const Result res = exchange(digest_request(Answer{}));
    EXPECT_EQ(res.rc, -1);
    EXPECT_EQ(res.answer, "");
}

} // namespace
