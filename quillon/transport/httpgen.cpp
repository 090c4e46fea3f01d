#include "httpgen.h"

#include "auth.h"
#include "cfgdb.h"
#include "comm.h"
#include "fixed_str.h"
#include "httparser.h"
#include "logger.h"
#include "qbuf.h"
#include "soap_fault.h"
#include "soapgen.h"
#include "xml_find.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kPlaceHolder[] = "       "; // seven blanks for the Content-Length

// Bounded appends to a text buffer; once one fails, all later ones fail.
struct TextOut {
    char *buf;
    size_t size;
    size_t len;
    bool ok;
};

void put(TextOut *out, const char *text)
{
    const size_t n = strlen(text);
    if (!out->ok || n >= out->size - out->len) {
        out->ok = false;
        return;
    }
    memcpy(out->buf + out->len, text, n + 1);
    out->len += n;
}

// Rows 1 to 3 of a request: the request line, Host and User-Agent.
void put_request_start(TextOut *out, const char *host)
{
    put(out, "POST ");
    put(out, acs_path);
    put(out, " HTTP/1.1\r\nHost:");
    put(out, host);
    put(out, "\r\nUser-Agent:TR069_AGENT/1.0\r\n");
}

// The Host value: the default ACS's name, a pending redirect's address
// (once; the flag is cleared), or the ACS's address.
void request_host(char *host, size_t size)
{
    if (solve_Tamarin == 1) {
        snprintf(host, size, "%s:80", DEFAULT_ACS_HOST);
        return;
    }
    copy_field(host, size, acs_ip);
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "open_cfgdb failed: %d\n", h);
        return;
    }
    int flag = 0;
    char address[REDIRECT_ADDR_SIZE];
    if (read_cfgdb(h, CDBID_REDIRECT_FLAG, &flag, sizeof flag, CDB_R_ZERO) >= 0 && flag == 1 &&
        read_cfgdb(h, CDBID_REDIRECT_ADDR, address, sizeof address, CDB_R_ZERO | CDB_R_TRUNCZ) >= 0) {
        // The address may carry a path after the host and port.
        address[strcspn(address, "/")] = '\0';
        copy_field(host, size, address);
        const int cleared = 0;
        if (write_cfgdb(h, CDBID_REDIRECT_FLAG, &cleared, sizeof cleared, CDB_W_ZERO) < 0)
            LOG(LOG_FAIL, MOD_SESSION, "redirect flag not cleared\n");
    }
    close_cfgdb(h);
}

// Row 8: the session's cookies, as they were set.
void put_cookies(TextOut *out)
{
    if (have_cookie_flag != 1)
        return;
    if (set_cookie == 1) {
        put(out, "\r\nCookie2: $Version=\"1\"\r\nCookie: ");
        for (int i = 0; i < COOKIE_MAX_NUM && session_cookie_array[i].name[0] != '\0'; ++i) {
            if (i > 0)
                put(out, ";");
            put(out, session_cookie_array[i].name);
            put(out, "=");
            put(out, session_cookie_array[i].value);
        }
        return;
    }
    char version[32];
    snprintf(version, sizeof version, "\r\nCookie: $Version=\"%u\"", static_cast<unsigned>(cookie_version));
    put(out, version);
    for (const SessionCookie &c : session_cookie_array) {
        if (c.name[0] == '\0')
            break;
        put(out, ";");
        put(out, c.name);
        put(out, "=");
        put(out, c.value);
        const char *const attrs[][2] = {{";$Path=", c.path}, {";$Domain=", c.domain}, {";$Port=", c.port}};
        for (const auto &a : attrs) {
            if (a[1][0] != '\0') {
                put(out, a[0]);
                put(out, a[1]);
            }
        }
    }
}

// Serialises root into out (size bytes): the length, -1 when it does not
// fit, -2 when Mini-XML fails.
int serialise(mxml_node_t *root, char *out, size_t size)
{
    const int n = mxmlSaveString(root, out, static_cast<int>(size), MXML_NO_CALLBACK);
    if (n < 0)
        return -2;
    if (static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

// The body in place of an envelope that could not be written.
int serialise_fault(int code, char *out, size_t size)
{
    mxml_node_t *root = gen_xml_header();
    int n = -2;
    if (root != nullptr && gen_method_fault(root, "", code) != nullptr)
        n = serialise(root, out, size);
    if (root != nullptr) {
        if (xmlroot == root)
            xmlroot = nullptr;
        mxmlDelete(root);
    }
    return n;
}

} // namespace

int save_to_sendbuf(mxml_node_t *tree, char *buffer)
{
    TextOut out{buffer, QBUF_DATA_SIZE, 0, true};
    buffer[0] = '\0';
    char host[REDIRECT_ADDR_SIZE + ACS_HOST_SIZE];
    request_host(host, sizeof host);
    put_request_start(&out, host);
    put(&out, "Content-Length:");
    const size_t place = out.len;
    put(&out, kPlaceHolder);
    put(&out, "\r\nConnection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\nSOAPAction:");
    put_cookies(&out);
    bool failed = !out.ok;
    if (!failed && auth_status != AUTH_NONE) {
        put(&out, "\r\n");
        failed = !out.ok || gen_auth_info(buffer, QBUF_DATA_SIZE) != 0;
        out.len = strlen(buffer);
    }
    put(&out, "\r\n\r\n");
    failed = failed || !out.ok;

    int body = 0;
    if (!failed && tree != nullptr && xml_find_element(tree, "SOAP-ENV:Envelope") != nullptr) {
        body = serialise(tree, buffer + out.len, QBUF_DATA_SIZE - out.len);
        if (body < 0) {
            const int code = body == -1 ? 9004 : 9001;
            LOG(LOG_FAIL, MOD_SESSION, "envelope not written, sending fault %d\n", code);
            body = serialise_fault(code, buffer + out.len, QBUF_DATA_SIZE - out.len);
            failed = body < 0;
        }
    }
    if (tree != nullptr) {
        if (xmlroot == tree)
            xmlroot = nullptr;
        mxmlDelete(tree);
    }
    if (failed) {
        buffer[0] = '\0';
        LOG(LOG_FAIL, MOD_SESSION, "error return HTTP_GEN_FAILED\n");
        return HTTP_GEN_FAILED;
    }

    // Close the place holder's gap around the digits of the body length.
    char digits[sizeof kPlaceHolder];
    const int nd = snprintf(digits, sizeof digits, "%d", body);
    if (nd <= 0 || static_cast<size_t>(nd) >= sizeof digits || memcmp(buffer + place, kPlaceHolder, 7) != 0) {
        LOG(LOG_FAIL, MOD_SESSION,
            "error return HTTP_GEN_FAILED revise_http_cnt_len: Can't find the             place of content-length\n");
        buffer[0] = '\0';
        return HTTP_GEN_FAILED;
    }
    const size_t total = out.len + static_cast<size_t>(body);
    const size_t gap = 7 - static_cast<size_t>(nd);
    memcpy(buffer + place, digits, static_cast<size_t>(nd));
    memmove(buffer + place + nd, buffer + place + 7, total - (place + 7) + 1);
    return static_cast<int>(total - gap);
}

int write_empty_post(char *buffer, size_t size)
{
    if (size == 0)
        return HTTP_GEN_FAILED;
    TextOut out{buffer, size, 0, true};
    buffer[0] = '\0';
    put_request_start(&out, acs_ip);
    put(&out, "Content-Length:0\r\nConnection:keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    if (!out.ok) {
        buffer[0] = '\0';
        return HTTP_GEN_FAILED;
    }
    return static_cast<int>(out.len);
}
