#include "httpgen.h"

#include "auth.h"
#include "cfgdb.h"
#include "comm.h"
#include "fixed_str.h"
#include "httparser.h"
#include "logger.h"
#include "qbuf.h"
#include "reply_stream.h"
#include "soap_fault.h"
#include "soapgen.h"
#include "xml_find.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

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
// (once; the flag is cleared), or the ACS's address (IPv6 in brackets).
void request_host(char *host, size_t size)
{
    if (solve_Tamarin == 1) {
        snprintf(host, size, "%s:80", DEFAULT_ACS_HOST);
        return;
    }
    (void)url_host(acs_ip, host, size);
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
// fit (the length it needs in *needed when asked), -2 when Mini-XML fails.
int serialise(mxml_node_t *root, char *out, size_t size, size_t *needed = nullptr)
{
    const int n = mxmlSaveString(root, out, static_cast<int>(size), MXML_NO_CALLBACK);
    if (n < 0)
        return -2;
    if (static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        if (needed != nullptr)
            *needed = static_cast<size_t>(n);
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

// Writes the body length into the place holder at place, closing its gap;
// total is the length of the text with the place holder. False when the
// place holder is not there or the number does not fit it.
bool fill_content_length(char *text, size_t place, size_t total)
{
    const size_t body = total - (strstr(text, "\r\n\r\n") + 4 - text);
    char digits[sizeof kPlaceHolder];
    const int nd = snprintf(digits, sizeof digits, "%zu", body);
    if (nd <= 0 || static_cast<size_t>(nd) >= sizeof digits || memcmp(text + place, kPlaceHolder, 7) != 0) {
        LOG(LOG_FAIL, MOD_SESSION,
            "error return HTTP_GEN_FAILED revise_http_cnt_len: Can't find the             place of content-length\n");
        return false;
    }
    memcpy(text + place, digits, static_cast<size_t>(nd));
    memmove(text + place + nd, text + place + 7, total - (place + 7) + 1);
    return true;
}

// Puts the streamed reply text after the header block in out (a pool
// buffer): copied into it when it fits, else, when large is given and the
// message stays below max_reply_size, the text itself becomes the message
// (*text, handed over in *large) with the header block moved before the
// body. The body's length, -1 when it does not fit, -2 when the text is
// incomplete.
int place_streamed(TextOut *out, char **large, char **text)
{
    XmlOut *r = &reply_text;
    if (r->failed || r->text == nullptr)
        return -2;
    const size_t body = r->len;
    if (body < out->size - out->len) {
        memcpy(out->buf + out->len, r->text, body + 1);
        return static_cast<int>(body);
    }
    const size_t needed = out->len + body;
    if (large == nullptr || needed >= max_reply_size)
        return -1;
    xml_out_reserve(r, needed);
    if (r->failed)
        return -1;
    memmove(r->text + out->len, r->text, body + 1);
    memcpy(r->text, out->buf, out->len);
    *text = r->text;
    *large = r->text;
    out->buf[0] = '\0';
    // The text now belongs to the message.
    r->text = nullptr;
    r->len = 0;
    r->cap = 0;
    return static_cast<int>(body);
}

} // namespace

int save_to_sendbuf_ext(mxml_node_t *tree, char *buffer, char **large)
{
    if (large != nullptr)
        *large = nullptr;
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

    char *text = buffer; // where the message ends up: buffer, or *large
    int body = 0;
    if (tree != nullptr && tree == xmlroot && reply_text_complete()) {
        // The reply was written as text while it was built.
        if (!failed)
            body = place_streamed(&out, large, &text);
    } else if (!failed && tree != nullptr && xml_find_element(tree, "SOAP-ENV:Envelope") != nullptr) {
        size_t envelope = 0;
        body = serialise(tree, buffer + out.len, QBUF_DATA_SIZE - out.len, &envelope);
        if (body == -1 && large != nullptr) {
            const size_t needed = out.len + envelope;
            if (needed < max_reply_size && (text = static_cast<char *>(malloc(needed + 1))) != nullptr) {
                memcpy(text, buffer, out.len);
                body = serialise(tree, text + out.len, needed + 1 - out.len);
                if (body < 0) {
                    free(text);
                    text = buffer;
                } else {
                    *large = text;
                    buffer[0] = '\0';
                }
            } else {
                text = buffer;
            }
        }
    }
    if (!failed && body < 0) {
        const int code = body == -1 ? 9004 : 9001;
        LOG(LOG_FAIL, MOD_SESSION, "envelope not written, sending fault %d\n", code);
        body = serialise_fault(code, buffer + out.len, QBUF_DATA_SIZE - out.len);
        failed = body < 0;
    }
    reply_text_clear();
    if (tree != nullptr) {
        if (xmlroot == tree)
            xmlroot = nullptr;
        mxmlDelete(tree);
    }
    if (!failed)
        failed = !fill_content_length(text, place, out.len + static_cast<size_t>(body));
    if (failed) {
        if (text != buffer) {
            free(text);
            *large = nullptr;
        }
        buffer[0] = '\0';
        LOG(LOG_FAIL, MOD_SESSION, "error return HTTP_GEN_FAILED\n");
        return HTTP_GEN_FAILED;
    }
    return static_cast<int>(strlen(text));
}

int save_to_sendbuf(mxml_node_t *tree, char *buffer)
{
    return save_to_sendbuf_ext(tree, buffer, nullptr);
}

int add_authorization(const char *request, char *buffer, char **large)
{
    *large = nullptr;
    buffer[0] = '\0';
    const char *head_end = strstr(request, "\r\n\r\n");
    if (head_end == nullptr || auth_status == AUTH_NONE)
        return HTTP_GEN_FAILED;
    // The header lines but any Authorization, then the new one.
    char head[QBUF_HEAD_SIZE];
    TextOut out{head, sizeof head, 0, true};
    head[0] = '\0';
    for (const char *l = request; l < head_end;) {
        const char *e = strstr(l, "\r\n");
        const size_t n = static_cast<size_t>(e - l);
        if (strncasecmp(l, "Authorization:", strlen("Authorization:")) != 0 && out.ok) {
            if (n + 2 >= out.size - out.len) {
                out.ok = false;
            } else {
                memcpy(head + out.len, l, n);
                memcpy(head + out.len + n, "\r\n", 3);
                out.len += n + 2;
            }
        }
        l = e + 2;
    }
    if (!out.ok || gen_auth_info(head, sizeof head) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "error return HTTP_GEN_FAILED\n");
        return HTTP_GEN_FAILED;
    }
    out.len = strlen(head);
    put(&out, "\r\n\r\n");
    const char *body = head_end + 4;
    const size_t body_len = strlen(body);
    const size_t total = out.len + body_len;
    if (!out.ok || total >= max_reply_size) {
        LOG(LOG_FAIL, MOD_SESSION, "error return HTTP_GEN_FAILED\n");
        return HTTP_GEN_FAILED;
    }
    char *text = buffer;
    if (total >= QBUF_DATA_SIZE) {
        text = static_cast<char *>(malloc(total + 1));
        if (text == nullptr)
            return HTTP_GEN_FAILED;
        *large = text;
    }
    memcpy(text, head, out.len);
    memcpy(text + out.len, body, body_len + 1);
    return static_cast<int>(total);
}

int write_empty_post(char *buffer, size_t size)
{
    if (size == 0)
        return HTTP_GEN_FAILED;
    TextOut out{buffer, size, 0, true};
    buffer[0] = '\0';
    char host[ACS_IP_SIZE + 2];
    (void)url_host(acs_ip, host, sizeof host);
    put_request_start(&out, host);
    put(&out, "Content-Length:0\r\nConnection:keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    if (!out.ok) {
        buffer[0] = '\0';
        return HTTP_GEN_FAILED;
    }
    return static_cast<int>(out.len);
}
