// Digest computations and header formats, the file-server challenge reader
// and the URL path. Expected digests come from RFC 2617's example or are
// recomputed with OpenSSL's MD5 (without OpenSSL, with our own, which
// crypto_tests holds to RFC 1321's vectors).
#include "auth.h"
#include "fixed_str.h"

#include <gtest/gtest.h>
#ifdef ROUTER_TEST_OPENSSL
#include <openssl/evp.h>
#else
#include "crypto.h"
#endif

#include <cstring>
#include <string>

namespace {

std::string md5hex(const std::string &s)
{
#ifdef ROUTER_TEST_OPENSSL
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr), 1);
#else
    Md5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, s.data(), s.size());
    unsigned char d[MD5_DIGEST_SIZE];
    const unsigned n = MD5_DIGEST_SIZE;
    MD5Final(d, &ctx);
#endif
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// The value of name="..." in an Authorization header.
std::string field(const std::string &header, const std::string &name)
{
    const size_t at = header.find(" " + name + "=");
    if (at == std::string::npos)
        return "<none>";
    size_t begin = at + name.size() + 2;
    const bool quoted = header[begin] == '"';
    begin += quoted ? 1 : 0;
    const size_t end = header.find(quoted ? '"' : ',', begin);
    return header.substr(begin, end - begin);
}

DigestAuth rfc2617_record()
{
    DigestAuth r{};
    copy_field(r.username, sizeof r.username, "Mufasa");
    copy_field(r.realm, sizeof r.realm, "testrealm@host.com");
    copy_field(r.password, sizeof r.password, "Circle Of Life");
    copy_field(r.nonce, sizeof r.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    copy_field(r.uri, sizeof r.uri, "/dir/index.html");
    copy_field(r.qop, sizeof r.qop, "auth");
    copy_field(r.nc, sizeof r.nc, "00000001");
    copy_field(r.cnonce, sizeof r.cnonce, "0a4f113b");
    copy_field(r.method, sizeof r.method, "GET");
    copy_field(r.algorithm, sizeof r.algorithm, "MD5");
    copy_field(r.opaque, sizeof r.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    return r;
}

TEST(Auth, Rfc2617ExampleHeader)
{
    const DigestAuth r = rfc2617_record();
    char out[AUTH_HEADER_SIZE];
    ASSERT_EQ(get_digest_auth_info(&r, out, sizeof out), 0);
    EXPECT_STREQ(out, "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", qop=\"auth\", "
                      "algorithm=\"MD5\", uri=\"/dir/index.html\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                      "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
                      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    // Too small a buffer: nothing half written.
    EXPECT_EQ(get_digest_auth_info(&r, out, 100), -1);
    EXPECT_STREQ(out, "");
}

TEST(Auth, DigestVariants)
{
    const std::string a1 = "Mufasa:testrealm@host.com:Circle Of Life";
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    const std::string a2 = "GET:/dir/index.html";
    const struct {
        const char *why, *algorithm, *qop;
        std::string expected;
    } rows[] = {
        {"no qop: RFC 2069 form", "MD5", "", md5hex(md5hex(a1) + ":" + nonce + ":" + md5hex(a2))},
        {"md5-sess", "md5-sess", "auth",
         md5hex(md5hex(md5hex(a1) + ":" + nonce + ":0a4f113b") + ":" + nonce + ":00000001:0a4f113b:auth:" +
                md5hex(a2))},
        {"MD5-sess spelled as in RFC 2617", "MD5-sess", "auth",
         md5hex(md5hex(md5hex(a1) + ":" + nonce + ":0a4f113b") + ":" + nonce + ":00000001:0a4f113b:auth:" +
                md5hex(a2))},
        {"auth-int with zero bytes for the entity", "MD5", "auth-int",
         md5hex(md5hex(a1) + ":" + nonce + ":00000001:0a4f113b:auth-int:" + md5hex(a2 + ":" + std::string(32, '\0')))},
    };
    for (const auto &r : rows) {
        DigestAuth rec = rfc2617_record();
        copy_field(rec.algorithm, sizeof rec.algorithm, r.algorithm);
        copy_field(rec.qop, sizeof rec.qop, r.qop);
        char out[AUTH_HEADER_SIZE];
        ASSERT_EQ(get_digest_auth_info(&rec, out, sizeof out), 0);
        EXPECT_EQ(field(out, "response"), r.expected) << r.why;
        EXPECT_EQ(field(out, "qop"), r.qop) << r.why;
        EXPECT_EQ(field(out, "nc"), "00000001") << r.why;
    }
}

TEST(Auth, BasicHeader)
{
    char out[AUTH_HEADER_SIZE];
    ASSERT_EQ(get_basic_auth_info(out, sizeof out, "Aladdin", "open sesame"), 0);
    EXPECT_STREQ(out, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    const std::string longest(256, 'u');
    ASSERT_EQ(get_basic_auth_info(out, sizeof out, longest.c_str(), longest.c_str()), 0);
    EXPECT_EQ(strlen(out), strlen("Authorization: Basic ") + 684);
    EXPECT_EQ(get_basic_auth_info(out, 30, "Aladdin", "open sesame"), -1);
    EXPECT_STREQ(out, "");
}

TEST(Auth, FileServerPath)
{
    const struct {
        const char *url;
        int rc;
        const char *path;
    } rows[] = {
        {"http://192.0.2.1/fw/image.bin", 0, "/fw/image.bin"},
        {"https://host:8443/a?b=c", 0, "/a?b=c"},
        {"http://host", 0, "/"},
        {"ftp://host/file", -1, ""},
        {"host/file", -1, ""},
    };
    for (const auto &r : rows) {
        char out[DIGEST_URI_SIZE] = "";
        EXPECT_EQ(get_file_ser_path(r.url, out, sizeof out), r.rc) << r.url;
        if (r.rc == 0) {
            EXPECT_STREQ(out, r.path) << r.url;
        }
    }
}

TEST(Auth, FileServerChallenges)
{
    const std::string ok = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"testrealm@host.com\", "
                           "qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                           "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\nContent-Length: 0\r\n\r\n";
    char out[AUTH_HEADER_SIZE];
    ASSERT_EQ(get_auth_info(ok.c_str(), out, sizeof out, "http://host/dir/index.html", "Mufasa", "Circle Of Life"), 0);
    const std::string cnonce = field(out, "cnonce");
    EXPECT_EQ(cnonce.size(), 32u);
    const std::string expected =
        md5hex(md5hex("Mufasa:testrealm@host.com:Circle Of Life") + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" +
               cnonce + ":auth:" + md5hex("GET:/dir/index.html"));
    EXPECT_EQ(field(out, "response"), expected) << out;
    EXPECT_EQ(field(out, "qop"), "auth");
    EXPECT_EQ(field(out, "uri"), "/dir/index.html");
    EXPECT_EQ(field(out, "opaque"), "5ccc069c403ebaf9f0171e9517f40e41");
    EXPECT_EQ(std::string(out).find("Circle"), std::string::npos);

    // Unquoted values, blanks around "=", the algorithm as the server names it.
    const std::string apache = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm = \"r\", nonce=n1, "
                               "algorithm=MD5-sess , domain=\"/\", qop=auth\r\n\r\n";
    ASSERT_EQ(get_auth_info(apache.c_str(), out, sizeof out, "http://h/f", "u", "p"), 0);
    EXPECT_EQ(field(out, "realm"), "r");
    EXPECT_EQ(field(out, "nonce"), "n1");
    EXPECT_EQ(field(out, "algorithm"), "MD5-sess");
    EXPECT_EQ(field(out, "qop"), "auth");
    EXPECT_EQ(field(out, "opaque"), "<none>"); // none offered, none returned
    EXPECT_NE(field(out, "cnonce"), cnonce);      // a fresh client nonce each time

    const struct {
        const char *why;
        std::string response;
        const char *url, *password;
        int rc;
    } rows[] = {
        {"Basic", "HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n", "http://h/f", "p", -2},
        {"unknown scheme", "HTTP/1.1 401 X\r\nWWW-Authenticate: Negotiate\r\n\r\n", "http://h/f", "p", 0},
        {"no challenge", "HTTP/1.1 401 X\r\n\r\n", "http://h/f", "p", -1},
        {"empty password", ok, "http://h/f", "", -1},
        {"URL without scheme", ok, "h/f", "p", -1},
    };
    for (const auto &r : rows) {
        copy_field(out, sizeof out, "stale");
        EXPECT_EQ(get_auth_info(r.response.c_str(), out, sizeof out, r.url, "u", r.password), r.rc) << r.why;
        EXPECT_STREQ(out, "") << r.why;
    }
}

TEST(Auth, OverlongChallengeFieldsAreCut)
{
    const std::string f(300, 'q');
    const std::string challenge = " realm=\"" + f + "\", nonce=\"" + f + "\", algorithm=\"" + f + "\", qop=\"" + f +
                                  "\", opaque=\"" + f + "\", " + std::string(3000, 'x') + "=\"" + f + "\"";
    DigestAuth rec;
    // A cut URI could never be answered right: refused.
    EXPECT_EQ(get_digest_param_value(challenge.c_str(), &rec, ("http://h/" + f).c_str(), f.c_str(), f.c_str()), -1);
    ASSERT_EQ(get_digest_param_value(challenge.c_str(), &rec, ("http://h/" + f.substr(0, 198)).c_str(), f.c_str(),
                                     f.c_str()),
              0);
    EXPECT_EQ(strlen(rec.realm), 256u);
    EXPECT_EQ(strlen(rec.nonce), 199u);
    EXPECT_EQ(strlen(rec.algorithm), 39u);
    EXPECT_EQ(strlen(rec.qop), 11u);
    EXPECT_EQ(strlen(rec.opaque), 99u);
    EXPECT_EQ(strlen(rec.uri), 199u);
    EXPECT_EQ(strlen(rec.username), 256u);
    EXPECT_STREQ(rec.method, "GET");
    EXPECT_STREQ(rec.nc, "00000001");
    char out[AUTH_HEADER_SIZE];
    EXPECT_EQ(get_digest_auth_info(&rec, out, sizeof out), 0);
}

TEST(Auth, QopChoice)
{
    const struct {
        const char *offered, *chosen;
    } rows[] = {{"auth", "auth"},
                {"auth-int", "auth-int"},
                {"auth,auth-int", "auth"},
                {"auth-int, auth", "auth"},
                {"auth-int,other", "auth-int"},
                {",", ""}};
    for (const auto &r : rows) {
        char qop[64];
        copy_field(qop, sizeof qop, r.offered);
        choose_qop(qop, sizeof qop);
        EXPECT_STREQ(qop, r.chosen) << r.offered;
    }
}

} // namespace
