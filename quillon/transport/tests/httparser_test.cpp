// Classification of ACS responses, the cookie table, the ACS's Digest
// challenge and the redirect keys.
#include "http_env.h"
#include "httparser.h"

#include <string>

namespace {

using ParserTest = HttpEnv;

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n";

TEST_F(ParserTest, ClassifiesResponses)
{
    const std::string body100(100, 'x');
    const struct {
        const char *why;
        std::string text;
        int result;
    } rows[] = {
        {"status line without reason", "HTTP/1.1 200\r\n\r\n", PARSER_ERROR},
        {"status line without line end", "HTTP/1.1 200 OK", PARSER_ERROR},
        {"empty text", "", PARSER_ERROR},
        {"headers read to the empty line", kHead + "\r\n<x/>", STATUS_OK},
        {"LF line ends", "HTTP/1.1 200 OK\nContent-Type: text/xml\n\n", STATUS_OK},
        {"header block without end", kHead, PARSER_ERROR},
        {"last header line without end", "HTTP/1.1 200 OK\r\nContent-Type: text/xml", PARSER_ERROR},
        {"length 0 with a body", kHead + "Content-Length: 0\r\n\r\n<x/>", STATUS_NO_CONTENT},
        {"length not a number", kHead + "Content-Length: abc\r\n\r\n<x/>", STATUS_NO_CONTENT},
        {"40 of 100 body bytes", kHead + "Content-Length: 100\r\n\r\n" + body100.substr(0, 40), DATA_NOT_FULL},
        {"100 of 100 body bytes", kHead + "Content-Length: 100\r\n\r\n" + body100, STATUS_OK},
        {"header names in any case", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n" + body100.substr(0, 3),
         DATA_NOT_FULL},
        {"length without CR LF CR LF", "HTTP/1.1 200 OK\nContent-Length: 5\n\nabcde", FORMAT_ERROR},
        {"negative length", kHead + "Content-Length: -5\r\n\r\n<x/>", FORMAT_ERROR},
        {"length beyond one buffer", kHead + "Content-Length: 600000\r\n\r\n<x/>", FORMAT_ERROR},
        {"length beyond any number", kHead + "Content-Length: 99999999999999999999999\r\n\r\n<x/>", FORMAT_ERROR},
        {"soap+xml", "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\n\r\n", CONTENT_NOT_SUPPORT},
        {"text/html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", STATUS_OK},
        {"text/plain", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", STATUS_OK},
        {"content type compared exactly", "HTTP/1.1 200 OK\r\nContent-Type: TEXT/XML\r\n\r\n", CONTENT_NOT_SUPPORT},
        {"chunked body is not delimited", kHead + "Transfer-Encoding: chunked\r\n\r\n5\r\n<x/>\r\n0\r\n\r\n",
         STATUS_OK},
        {"cookie without attribute", kHead + "Set-Cookie: sid=abc\r\n\r\n", STATUS_OK},
        {"cookie with a path", kHead + "Set-Cookie: sid=abc; Path=/\r\n\r\n", STATUS_OK},
        {"cookie with HttpOnly", kHead + "Set-Cookie: sid=abc; Path=/; HttpOnly\r\n\r\n", STATUS_OK},
        {"cookie without a name", kHead + "Set-Cookie: =abc\r\n\r\n", FORMAT_ERROR},
        {"bad Set-Cookie2 stops the header walk", kHead + "Set-Cookie2: sid\r\nContent-Type: text/json\r\n\r\n",
         STATUS_OK},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", STATUS_NO_CONTENT},
        {"301 is not followed", "HTTP/1.1 301 Moved\r\nLocation: http://192.0.2.9/\r\n\r\n", PARSER_ERROR},
        {"302 without Location", "HTTP/1.1 302 Found\r\n\r\n", PARSER_ERROR},
        {"302 Location without http://", "HTTP/1.1 302 Found\r\nLocation: /other\r\n\r\n", PARSER_ERROR},
        {"302 Location with an empty host", "HTTP/1.1 302 Found\r\nLocation: http:///acs\r\n\r\n", PARSER_ERROR},
        {"302 host longer than the key", "HTTP/1.1 302 Found\r\nLocation: http://" + std::string(40, 'h') + "/\r\n\r\n",
         PARSER_ERROR},
        {"401 without challenge", "HTTP/1.1 401 Unauthorized\r\n\r\n", PARSER_ERROR},
        {"401 Negotiate", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n\r\n", PARSER_ERROR},
        {"401 Basic", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"acs\"\r\n\r\n",
         STATUS_NEED_AUTH},
        {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", STATUS_NOT_HANDLED},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", STATUS_NOT_HANDLED},
        {"status not a number", "HTTP/1.1 abc def\r\n\r\n", STATUS_NOT_HANDLED},
    };
    for (const auto &r : rows) {
        clear_session_cookies();
        EXPECT_EQ(parse_http_header(r.text.c_str()), r.result) << r.why;
    }
}

TEST_F(ParserTest, ConnectionCloseIsNotedAndA401ClearsIt)
{
    EXPECT_EQ(parse_http_header((kHead + "Connection: close\r\n\r\n").c_str()), STATUS_OK);
    EXPECT_EQ(disconnected_by_acs, 1);
    EXPECT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"a\"\r\n\r\n"),
              STATUS_NEED_AUTH);
    EXPECT_EQ(disconnected_by_acs, 0);
    EXPECT_EQ(auth_status, AUTH_BASIC);

    // A failed Set-Cookie2 ends the walk before the Connection line.
    EXPECT_EQ(parse_http_header((kHead + "Set-Cookie2: x\r\nConnection: close\r\n\r\n").c_str()), STATUS_OK);
    EXPECT_EQ(disconnected_by_acs, 0);
}

TEST_F(ParserTest, A400SchedulesARetry)
{
    EXPECT_EQ(parse_http_header("HTTP/1.1 400 Bad Request\r\n\r\n"), STATUS_NOT_HANDLED);
    EXPECT_EQ(inform_retry, 1);
}

TEST_F(ParserTest, LongLinesAreCutToTheLineBuffer)
{
    char out[HTTP_LINE_SIZE];
    const std::string longline(5000, 'a');
    EXPECT_EQ(get_line(out, sizeof out, (longline + "\r\nnext").c_str()), 511u);
    EXPECT_EQ(std::string(out), longline.substr(0, 511));
    EXPECT_EQ(get_line(out, sizeof out, "ab\ncd"), 2u);
    EXPECT_STREQ(out, "ab");

    // The text/xml beyond the 511th character of the line is not seen.
    const std::string type = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(5000, ' ') + "text/xml\r\n\r\n";
    EXPECT_EQ(parse_http_header(type.c_str()), CONTENT_NOT_SUPPORT);
    // A long line of another header is stepped over as a whole.
    const std::string other = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(5000, 'p') +
                              "Content-Length: 0\r\nContent-Type: text/xml\r\n\r\n";
    EXPECT_EQ(parse_http_header(other.c_str()), STATUS_OK);
}

TEST_F(ParserTest, ResponseLargerThanOneBuffer)
{
    std::string text = kHead + "Content-Length: 599000\r\n\r\n" + std::string(599000, 'b');
    EXPECT_EQ(parse_http_header(text.c_str()), FORMAT_ERROR);
    text = kHead + "\r\n" + std::string(600000, 'b');
    EXPECT_EQ(parse_http_header(text.c_str()), STATUS_OK);
}

TEST_F(ParserTest, SetCookieFillsTheTable)
{
    const std::string text = kHead +
                             "Set-Cookie: a=1; Path=/acs; Domain=example.net; Port=7547; Max-Age=60; Secure\r\n"
                             "set-cookie:   b=2;   expires=Wed, 09 Jun 2021 10:18:14 GMT; Comment=x\r\n\r\n";
    ASSERT_EQ(parse_http_header(text.c_str()), STATUS_OK);
    EXPECT_EQ(have_cookie_flag, 1);
    EXPECT_EQ(set_cookie, 1);
    EXPECT_STREQ(session_cookie_array[0].name, "a");
    EXPECT_STREQ(session_cookie_array[0].value, "1");
    EXPECT_STREQ(session_cookie_array[0].path, "/acs");
    EXPECT_STREQ(session_cookie_array[0].domain, "example.net");
    EXPECT_STREQ(session_cookie_array[0].port, "7547");
    EXPECT_STREQ(session_cookie_array[1].name, "b");
    EXPECT_STREQ(session_cookie_array[1].value, "2");
    EXPECT_STREQ(session_cookie_array[1].path, "");
    EXPECT_STREQ(session_cookie_array[2].name, "");
}

TEST_F(ParserTest, CookieEntriesAreReplacedByNameDomainAndPath)
{
    ASSERT_EQ(parse_cookie("sid=1; Path=/ACS", COOKIE_KIND_SET_COOKIE), COOKIE_OK);
    ASSERT_EQ(parse_cookie("sid=2; Path=/acs", COOKIE_KIND_SET_COOKIE), COOKIE_OK); // path without case
    ASSERT_EQ(parse_cookie("sid=3; Path=/acs; Domain=d", COOKIE_KIND_SET_COOKIE), COOKIE_OK);
    ASSERT_EQ(parse_cookie("SID=4; Path=/acs", COOKIE_KIND_SET_COOKIE), COOKIE_OK); // name with case
    EXPECT_STREQ(session_cookie_array[0].value, "2");
    EXPECT_STREQ(session_cookie_array[0].path, "/acs");
    EXPECT_STREQ(session_cookie_array[1].value, "3");
    EXPECT_STREQ(session_cookie_array[2].value, "4");
    EXPECT_STREQ(session_cookie_array[3].name, "");
}

TEST_F(ParserTest, TwentyCookiesFitTheTwentyFirstOverflows)
{
    std::string text = kHead;
    for (int i = 0; i < 100; ++i)
        text += "Set-Cookie: c" + std::to_string(i) + "=v; Path=/\r\n";
    text += "\r\n";
    EXPECT_EQ(parse_http_header(text.c_str()), FORMAT_ERROR);
    EXPECT_STREQ(session_cookie_array[19].name, "c19");
    // An existing cookie is still updated when the table is full.
    EXPECT_EQ(parse_cookie("c5=new; Path=/", COOKIE_KIND_SET_COOKIE), COOKIE_OK);
    EXPECT_STREQ(session_cookie_array[5].value, "new");
    EXPECT_EQ(parse_cookie("c20=v; Path=/", COOKIE_KIND_SET_COOKIE), COOKIE_ERROR);
}

TEST_F(ParserTest, CookieFieldsAreCutToTheirWidths)
{
    const std::string fits = "n" + std::string(100, 'N') + "=" + std::string(100, 'v') + "; Path=/" +
                             std::string(200, 'p') + "; Domain=d";
    ASSERT_EQ(parse_cookie(fits.c_str(), COOKIE_KIND_SET_COOKIE), COOKIE_OK);
    EXPECT_EQ(strlen(session_cookie_array[0].name), 63u);
    EXPECT_EQ(strlen(session_cookie_array[0].value), 63u);
    EXPECT_EQ(strlen(session_cookie_array[0].path), 127u);
    EXPECT_STREQ(session_cookie_array[0].domain, "d");

    // Beyond one response line the attributes are lost with the rest.
    const std::string huge = kHead + "Set-Cookie: sid=" + std::string(10000, 'v') + "; Path=/\r\n\r\n";
    EXPECT_EQ(parse_http_header(huge.c_str()), FORMAT_ERROR);
    EXPECT_EQ(parse_cookie(("sid=" + std::string(10000, 'v') + "; Path=/").c_str(), COOKIE_KIND_SET_COOKIE),
              COOKIE_ERROR);
    EXPECT_STREQ(session_cookie_array[1].name, "");
}

TEST_F(ParserTest, SetCookie2ParsesEveryCookieOfTheLine)
{
    const std::string text = kHead +
                             "Set-Cookie2: a=\"1,2\"; Version=\"1\"; Path=\"/acs\", b=2; Version=1; Discard; "
                             "Port=\"80,8080\"\r\n\r\n";
    ASSERT_EQ(parse_http_header(text.c_str()), STATUS_OK);
    EXPECT_EQ(set_cookie, 0);
    EXPECT_EQ(cookie_version, 1);
    EXPECT_EQ(cookie_discard_flag, 1);
    EXPECT_STREQ(session_cookie_array[0].value, "\"1,2\"");
    EXPECT_STREQ(session_cookie_array[0].path, "\"/acs\"");
    EXPECT_STREQ(session_cookie_array[1].name, "b");
    EXPECT_STREQ(session_cookie_array[1].port, "\"80,8080\"");
}

// Set-Cookie takes the forms real ACSs send (RFC 6265): no attributes,
// attributes in any order and case, unknown ones ignored, quoted values,
// blanks around the parts, several Set-Cookie lines.
TEST_F(ParserTest, SetCookieTakesTheRfc6265Forms)
{
    const struct {
        const char *value;
        const char *name, *stored, *path, *domain;
    } rows[] = {
        {"session=4f1e2a9b0c7d3e11", "session", "4f1e2a9b0c7d3e11", "", ""},
        {"sid=abc; Path=/; HttpOnly", "sid", "abc", "/", ""},
        {"sid=abc; HTTPONLY; SameSite=Lax; pATH=/acs; domain=acs.test; Secure", "sid", "abc", "/acs", "acs.test"},
        {"sid=abc;", "sid", "abc", "", ""},
        {"sid=abc;; Path=/x; Unknown=1;", "sid", "abc", "/x", ""},
        {"sid=\"a b\"; Path=/", "sid", "\"a b\"", "/", ""},
        {"  sid  =  abc  ; Path=/", "sid", "abc", "/", ""},
        {"sid=YWJj==; Max-Age=60", "sid", "YWJj==", "", ""},
        {"sid=; Path=/", "sid", "", "/", ""},
        {"sid=abc; Expires=Wed, 09 Jun 2021 10:18:14 GMT", "sid", "abc", "", ""},
    };
    for (const auto &r : rows) {
        clear_session_cookies();
        const std::string text = kHead + "Set-Cookie: " + r.value + "\r\n\r\n";
        ASSERT_EQ(parse_http_header(text.c_str()), STATUS_OK) << r.value;
        EXPECT_EQ(set_cookie, 1) << r.value;
        EXPECT_STREQ(session_cookie_array[0].name, r.name) << r.value;
        EXPECT_STREQ(session_cookie_array[0].value, r.stored) << r.value;
        EXPECT_STREQ(session_cookie_array[0].path, r.path) << r.value;
        EXPECT_STREQ(session_cookie_array[0].domain, r.domain) << r.value;
        EXPECT_STREQ(session_cookie_array[1].name, "") << r.value;
    }

    // Several lines; a later line replaces the value of the same cookie.
    clear_session_cookies();
    const std::string lines = kHead + "Set-Cookie: a=1\r\nset-cookie: b=2; Path=/\r\nSet-Cookie: a=3\r\n\r\n";
    ASSERT_EQ(parse_http_header(lines.c_str()), STATUS_OK);
    EXPECT_STREQ(session_cookie_array[0].value, "3");
    EXPECT_STREQ(session_cookie_array[1].name, "b");
    EXPECT_STREQ(session_cookie_array[2].name, "");
}

TEST_F(ParserTest, CookieRefusals)
{
    const struct {
        const char *value;
        int kind;
    } rows[] = {
        {"sid=abc; Path=/;", COOKIE_KIND_SET_COOKIE2},      // ends in ";"
        {"sid=abc", COOKIE_KIND_SET_COOKIE2},               // no attribute
        {"sid=abc; Path=/; HttpOnly", COOKIE_KIND_SET_COOKIE2},
        {"", COOKIE_KIND_SET_COOKIE},                       // nothing at all
        {"sid; Path=/", COOKIE_KIND_SET_COOKIE},            // no "="
        {"=abc; Path=/", COOKIE_KIND_SET_COOKIE},           // no name
        {"Path=/; sid=abc", COOKIE_KIND_SET_COOKIE},        // attribute as name
        {"version=1; Path=/", COOKIE_KIND_SET_COOKIE},      // without regard to case
        {"sid=abc; Path=/; Unknown=1", COOKIE_KIND_SET_COOKIE2},
        {"sid=abc;; Path=/", COOKIE_KIND_SET_COOKIE2},      // empty attribute
        {"a=1; Path=/, b=2", COOKIE_KIND_SET_COOKIE2},      // second cookie has no attribute
        {"sid=abc; Path=/", 13},
    };
    for (const auto &r : rows)
        EXPECT_EQ(parse_cookie(r.value, r.kind), COOKIE_ERROR) << r.value;
}

TEST_F(ParserTest, ConnectionCloseAndCompleteness)
{
    const struct {
        const char *text;
        bool closes, incomplete;
    } rows[] = {
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", false, false},
        {"HTTP/1.1 401 Unauthorized\r\nconnection:   Close\r\n\r\n", true, false},
        {"HTTP/1.1 401 Unauthorized\r\nConnection: keep-alive, close\r\n\r\n", true, false},
        {"HTTP/1.1 401 Unauthorized\r\nConnection: keep-alive\r\n\r\n", false, false},
        {"HTTP/1.1 401 Unauthorized\r\nX-Note: Connection: close\r\n\r\n", false, false},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nUnauthorized", false, false},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nUnauth", false, true},
        {"HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n", false, false},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n", false, true},
        {"HTTP/1.1 401 Unauthorized\r\n\r\nConnection: close\r\n", false, false},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(response_closes_connection(r.text), r.closes) << r.text;
        EXPECT_EQ(response_incomplete(r.text), r.incomplete) << r.text;
    }
}

TEST_F(ParserTest, DigestChallengeFillsTheRecord)
{
    copy_field(acs_path, sizeof acs_path, "/acs/cwmp");
    const std::string text = "HTTP/1.1 401 Unauthorized\r\n"
                             "Content-Length: 0\r\n"
                             "WWW-Authenticate: Digest realm=\"ACS Realm\", qop=\"auth,auth-int\", "
                             "nonce=\"n0nce\", algorithm=MD5-sess, opaque=\"0paque\", stale=false\r\n\r\n";
    ASSERT_EQ(parse_http_header(text.c_str()), STATUS_NEED_AUTH);
    EXPECT_EQ(auth_status, AUTH_DIGEST);
    EXPECT_STREQ(digest_auth.realm, "ACS Realm");
    EXPECT_STREQ(digest_auth.qop, "auth");
    EXPECT_STREQ(digest_auth.nonce, "n0nce");
    EXPECT_STREQ(digest_auth.algorithm, ""); // unquoted values are not read
    EXPECT_STREQ(digest_auth.opaque, "0paque");
    EXPECT_EQ(strlen(digest_auth.cnonce), 32u);
    EXPECT_EQ(strspn(digest_auth.cnonce, "0123456789abcdef"), 32u);
    EXPECT_STREQ(digest_auth.nc, "00000001");
    EXPECT_STREQ(digest_auth.method, "POST");
    EXPECT_STREQ(digest_auth.uri, "/acs/cwmp");

    // A new challenge replaces the whole record, with a new client nonce
    // and the answer count starting again.
    const std::string first_cnonce = digest_auth.cnonce;
    nonce_count = 5;
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest nonce=\"second\"\r\n\r\n"),
              STATUS_NEED_AUTH);
    EXPECT_STREQ(digest_auth.nonce, "second");
    EXPECT_STREQ(digest_auth.realm, "");
    EXPECT_NE(first_cnonce, digest_auth.cnonce);
    EXPECT_EQ(strspn(digest_auth.cnonce, "0123456789abcdef"), 32u);
    EXPECT_EQ(nonce_count, 0);
}

TEST_F(ParserTest, DigestChallengeFieldsAreCutToTheirWidths)
{
    const std::string f(300, 'z');
    const std::string text = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"" + f + "\", nonce=\"" +
                             f + "\", opaque=\"" + f + "\", qop=\"" + f + "\", algorithm=\"" + f + "\"\r\n\r\n";
    ASSERT_EQ(parse_http_header(text.c_str()), STATUS_NEED_AUTH);
    EXPECT_EQ(strlen(digest_auth.realm), 256u);
    EXPECT_EQ(strlen(digest_auth.nonce), 199u);
    EXPECT_EQ(strlen(digest_auth.opaque), 99u);
    EXPECT_EQ(strlen(digest_auth.qop), 11u);
    EXPECT_EQ(strlen(digest_auth.algorithm), 39u);
}

TEST_F(ParserTest, RedirectWritesTheKeys)
{
    const struct {
        const char *location;
        const char *address;
    } rows[] = {
        {"http://192.0.2.7:81/acs", "192.0.2.7:81/acs"},
        {"http://192.0.2.7", "192.0.2.7"},
        {"http://192.0.2.8/ trailing words", "192.0.2.8/"},
        {"http://acs.example.net/a/very/long/path/x", "acs.example.net"},
        {"http://acs.example.net:7547/a/very/long/path", "acs.example.net:7547"},
        // An IPv6 literal keeps its brackets; the colons inside are no port.
        {"http://[2001:db8::7]:7547/acs", "[2001:db8::7]:7547/acs"},
        {"http://[2001:db8::7]/a/long/path", "[2001:db8::7]/a/long/path"},
        {"http://[2001:db8:1:2:3:4:5:6]:7547/acs", "[2001:db8:1:2:3:4:5:6]:7547"},
    };
    for (const auto &r : rows) {
        const std::string text = std::string("HTTP/1.1 302 Found\r\nLocation: ") + r.location + "\r\n\r\n";
        ASSERT_EQ(parse_http_header(text.c_str()), STATUS_NEED_REDIRECTD) << r.location;
        EXPECT_EQ(cdb_read_text(0x300213), r.address);
        EXPECT_EQ(cdb_read_int(0x300214), 1);
    }
    ASSERT_EQ(parse_http_header("HTTP/1.1 307 Temporary Redirect\r\nServer: x\r\nLocation: http://192.0.2.8/\r\n\r\n"),
              STATUS_NEED_REDIRECTD);
    EXPECT_EQ(cdb_read_text(0x300213), "192.0.2.8/");

    // A host that does not fit the key, or a bracket without its pair, is
    // refused, never cut: the key keeps the last address.
    for (const char *location : {"http://[2001:db8:1111:2222:3333:4444:5555:6666]/", "http://[2001:db8::7/acs",
                                 "http://[2001:db8::7"}) {
        const std::string text = std::string("HTTP/1.1 302 Found\r\nLocation: ") + location + "\r\n\r\n";
        EXPECT_EQ(parse_http_header(text.c_str()), PARSER_ERROR) << location;
        EXPECT_EQ(cdb_read_text(0x300213), "192.0.2.8/");
    }
}

} // namespace
