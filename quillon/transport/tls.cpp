// TLS connections over the agent's sockets (mbedTLS 2.x), and the one read
// and write interface of plain and TLS connections.
#include "tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <new>
#include <unistd.h>

#include "comm.h"
#include "fixed_str.h"
#include "logger.h"

#if ROUTER_TLS
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cfgdb.h"
#include "router_root.h"
#endif

namespace {

// One DER element: tag, and the content within [*p, end).
bool der_next(const unsigned char **p, const unsigned char *end, unsigned char *tag, const unsigned char **val,
              size_t *vlen)
{
    const unsigned char *q = *p;
    if (end - q < 2)
        return false;
    *tag = *q++;
    size_t len = *q++;
    if (len & 0x80) {
        const size_t n = len & 0x7f;
        if (n == 0 || n > 4 || static_cast<size_t>(end - q) < n)
            return false;
        len = 0;
        for (size_t i = 0; i < n; ++i)
            len = (len << 8) | *q++;
    }
    if (static_cast<size_t>(end - q) < len)
        return false;
    *val = q;
    *vlen = len;
    *p = q + len;
    return true;
}

// The GeneralNames of one subjectAltName value: an iPAddress ([7]) equal to ip?
bool names_have_ip(const unsigned char *v, size_t vlen, const unsigned char *ip, size_t ip_len)
{
    const unsigned char *p = v;
    const unsigned char *end = v + vlen;
    unsigned char tag = 0;
    const unsigned char *seq = nullptr;
    size_t seq_len = 0;
    if (!der_next(&p, end, &tag, &seq, &seq_len) || tag != 0x30)
        return false;
    p = seq;
    end = seq + seq_len;
    while (p < end) {
        const unsigned char *name = nullptr;
        size_t name_len = 0;
        if (!der_next(&p, end, &tag, &name, &name_len))
            return false;
        if (tag == 0x87 && name_len == ip_len && memcmp(name, ip, ip_len) == 0)
            return true;
    }
    return false;
}

} // namespace

int tls_san_has_ip(const unsigned char *ext, size_t len, const unsigned char *ip, size_t ip_len)
{
    static const unsigned char kSanOid[] = {0x55, 0x1d, 0x11}; // 2.5.29.17
    const unsigned char *p = ext;
    const unsigned char *end = ext + len;
    unsigned char tag = 0;
    const unsigned char *v = nullptr;
    size_t vlen = 0;
    if (ext == nullptr || ip_len == 0 || !der_next(&p, end, &tag, &v, &vlen))
        return 0;
    if (tag == 0xa3) { // [3] EXPLICIT Extensions
        p = v;
        end = v + vlen;
        if (!der_next(&p, end, &tag, &v, &vlen))
            return 0;
    }
    if (tag != 0x30)
        return 0;
    p = v;
    end = v + vlen;
    while (p < end) {
        const unsigned char *e = nullptr;
        size_t elen = 0;
        if (!der_next(&p, end, &tag, &e, &elen) || tag != 0x30)
            return 0;
        const unsigned char *q = e;
        const unsigned char *qend = e + elen;
        const unsigned char *oid = nullptr;
        size_t oid_len = 0;
        if (!der_next(&q, qend, &tag, &oid, &oid_len) || tag != 0x06)
            return 0;
        if (oid_len != sizeof kSanOid || memcmp(oid, kSanOid, sizeof kSanOid) != 0)
            continue;
        const unsigned char *f = nullptr;
        size_t flen = 0;
        if (!der_next(&q, qend, &tag, &f, &flen))
            return 0;
        if (tag == 0x01 && !der_next(&q, qend, &tag, &f, &flen)) // critical
            return 0;
        if (tag != 0x04)
            return 0;
        if (names_have_ip(f, flen, ip, ip_len))
            return 1;
    }
    return 0;
}

#if ROUTER_TLS

struct TlsSession {
    int fd = -1;
    // Serialises every call into ssl between the connection's threads.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt own_cert;
    mbedtls_pk_context own_key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool have_own = false;
    // The certificate checks of the handshake (verify callback).
    bool ip_host = false;
    unsigned char ip[16] = {};
    size_t ip_len = 0;
    bool verified = false;    // the callback ran: a full handshake
    bool self_signed = false; // the server's own certificate is self-issued
    bool offered = false;     // a stored session was offered
};

namespace {

// The data model's files, set once at start-up.
char model_ca[TLS_PATH_SIZE];
char model_cert[TLS_PATH_SIZE];
char model_key[TLS_PATH_SIZE];

// The last ACS session, for host:port; guarded by store_lock.
pthread_mutex_t store_lock = PTHREAD_MUTEX_INITIALIZER;
mbedtls_ssl_session stored;
bool stored_valid;
char stored_peer[ACS_HOST_SIZE + HTTP_PORT_SIZE];

struct Files {
    char ca[TLS_PATH_SIZE];
    char cert[TLS_PATH_SIZE];
    char key[TLS_PATH_SIZE];
};

bool file_exists(const char *path) { return path[0] != '\0' && access(path, R_OK) == 0; }

// A router path below ROUTER_ROOT; "" when empty or too long.
void rooted(char *out, size_t size, const char *path)
{
    out[0] = '\0';
    if (path != nullptr && path[0] == '/')
        (void)router_path(out, size, path);
}

// The files the settings name, each below ROUTER_ROOT.
void settings_files(Files *f)
{
    char ca[TLS_PATH_SIZE] = "";
    char cert[TLS_PATH_SIZE] = "";
    char key[TLS_PATH_SIZE] = "";
    const int h = open_cfgdb(nullptr, 0);
    if (h >= 0) {
        const int flags = CDB_R_ZERO | CDB_R_ZSTR | CDB_R_TRUNCZ;
        (void)read_cfgdb(h, CDBID_TLS_CA_FILE, ca, sizeof ca, flags);
        (void)read_cfgdb(h, CDBID_TLS_CLIENT_CERT, cert, sizeof cert, flags);
        (void)read_cfgdb(h, CDBID_TLS_CLIENT_KEY, key, sizeof key, flags);
        close_cfgdb(h);
    }
    if (ca[0] != '\0') {
        rooted(f->ca, sizeof f->ca, ca);
    } else {
        rooted(f->ca, sizeof f->ca, model_ca);
        if (!file_exists(f->ca))
            rooted(f->ca, sizeof f->ca, TLS_SYSTEM_BUNDLE);
    }
    rooted(f->cert, sizeof f->cert, cert[0] != '\0' ? cert : model_cert);
    rooted(f->key, sizeof f->key, key[0] != '\0' ? key : model_key);
    if (cert[0] == '\0' && !file_exists(f->cert)) // the model's files are optional
        f->cert[0] = f->key[0] = '\0';
}

const char *error_text(int rc, char *buf, size_t size)
{
    mbedtls_strerror(rc, buf, size);
    return buf;
}

// Loads the CA bundle into ca: false, logged, when nothing usable is there.
bool load_ca(mbedtls_x509_crt *ca, const char *path)
{
    char err[128];
    if (path[0] == '\0') {
        LOG(LOG_FAIL, MOD_COMM, "TLS: no CA bundle path\n");
        return false;
    }
    const int rc = mbedtls_x509_crt_parse_file(ca, path);
    if (rc < 0) {
        LOG(LOG_FAIL, MOD_COMM, "TLS: CA bundle %s unusable: %s\n", path, error_text(rc, err, sizeof err));
        return false;
    }
    if (rc > 0)
        LOG(LOG_FAIL, MOD_COMM, "TLS: CA bundle %s: %d certificates unreadable, the others used\n", path, rc);
    return true;
}

// Loads the client certificate and key, when the settings name them.
bool load_own(TlsSession *t, const Files &f)
{
    if (f.cert[0] == '\0')
        return true;
    char err[128];
    int rc = mbedtls_x509_crt_parse_file(&t->own_cert, f.cert);
    if (rc != 0) {
        LOG(LOG_FAIL, MOD_COMM, "TLS: client certificate %s unusable: %s\n", f.cert, error_text(rc, err, sizeof err));
        return false;
    }
    rc = mbedtls_pk_parse_keyfile(&t->own_key, f.key, nullptr);
    if (rc != 0) {
        LOG(LOG_FAIL, MOD_COMM, "TLS: client key %s unusable: %s\n", f.key[0] != '\0' ? f.key : "(none)",
            error_text(rc, err, sizeof err));
        return false;
    }
    t->have_own = true;
    return true;
}

int bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    const int fd = static_cast<TlsSession *>(ctx)->fd;
    const ssize_t n = send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    const int fd = static_cast<TlsSession *>(ctx)->fd;
    const size_t room = len < static_cast<size_t>(INT_MAX) ? len : static_cast<size_t>(INT_MAX);
    const ssize_t n = recv(fd, buf, room, MSG_DONTWAIT);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

// The server's certificate, at depth 0: is it self-issued, and does it name
// the address of the URL?
int verify_cb(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    auto *t = static_cast<TlsSession *>(ctx);
    t->verified = true;
    if (depth != 0)
        return 0;
    t->self_signed = crt->issuer_raw.len == crt->subject_raw.len &&
                     memcmp(crt->issuer_raw.p, crt->subject_raw.p, crt->issuer_raw.len) == 0;
    if (t->ip_host && tls_san_has_ip(crt->v3_ext.p, crt->v3_ext.len, t->ip, t->ip_len) == 0)
        *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
}

// The reasons of a refused certificate, one word group each.
void verify_reasons(const TlsSession *t, uint32_t flags, char *out, size_t size)
{
    out[0] = '\0';
    struct {
        uint32_t flag;
        const char *text;
    } const kReasons[] = {
        {MBEDTLS_X509_BADCERT_EXPIRED, "expired"},
        {MBEDTLS_X509_BADCERT_FUTURE, "not yet valid"},
        {MBEDTLS_X509_BADCERT_CN_MISMATCH, "name mismatch"},
        {MBEDTLS_X509_BADCERT_NOT_TRUSTED, t->self_signed ? "self-signed" : "unknown issuer"},
        {MBEDTLS_X509_BADCERT_REVOKED, "revoked"},
        {MBEDTLS_X509_BADCERT_KEY_USAGE | MBEDTLS_X509_BADCERT_EXT_KEY_USAGE, "not for a TLS server"},
        {MBEDTLS_X509_BADCERT_BAD_MD | MBEDTLS_X509_BADCERT_BAD_PK | MBEDTLS_X509_BADCERT_BAD_KEY, "weak key or hash"},
    };
    for (const auto &r : kReasons) {
        if ((flags & r.flag) == 0)
            continue;
        const size_t used = strlen(out);
        (void)snprintf(out + used, size - used, "%s%s", used > 0 ? ", " : "", r.text);
        flags &= ~r.flag;
    }
    if (flags != 0) {
        const size_t used = strlen(out);
        (void)snprintf(out + used, size - used, "%sverification flags 0x%x", used > 0 ? ", " : "", flags);
    }
}

void log_handshake_failure(const TlsSession *t, int rc, const char *host, const char *port)
{
    if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        char reasons[160];
        verify_reasons(t, mbedtls_ssl_get_verify_result(&t->ssl), reasons, sizeof reasons);
        LOG(LOG_FAIL, MOD_COMM, "TLS: certificate of %s:%s refused: %s\n", host, port, reasons);
        return;
    }
    // A server that asked for a certificate when none is set: its alert,
    // or the reset that may overtake the alert.
    if (t->ssl.client_auth && !t->have_own) {
        LOG(LOG_FAIL, MOD_COMM, "TLS: %s:%s refused the handshake: client certificate required\n", host, port);
        return;
    }
    if (rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) {
        const int alert = t->ssl.in_msg != nullptr ? t->ssl.in_msg[1] : -1;
        LOG(LOG_FAIL, MOD_COMM, "TLS: %s:%s refused the handshake (alert %d)\n", host, port, alert);
        return;
    }
    char err[128];
    LOG(LOG_FAIL, MOD_COMM, "TLS: handshake with %s:%s failed: %s\n", host, port, error_text(rc, err, sizeof err));
}

TlsSession *new_session(int fd)
{
    auto *t = new (std::nothrow) TlsSession;
    if (t == nullptr)
        return nullptr;
    t->fd = fd;
    mbedtls_ssl_init(&t->ssl);
    mbedtls_ssl_config_init(&t->conf);
    mbedtls_x509_crt_init(&t->ca);
    mbedtls_x509_crt_init(&t->own_cert);
    mbedtls_pk_init(&t->own_key);
    mbedtls_entropy_init(&t->entropy);
    mbedtls_ctr_drbg_init(&t->drbg);
    return t;
}

void free_session(TlsSession *t)
{
    mbedtls_ssl_free(&t->ssl);
    mbedtls_ssl_config_free(&t->conf);
    mbedtls_x509_crt_free(&t->ca);
    mbedtls_x509_crt_free(&t->own_cert);
    mbedtls_pk_free(&t->own_key);
    mbedtls_ctr_drbg_free(&t->drbg);
    mbedtls_entropy_free(&t->entropy);
    pthread_mutex_destroy(&t->lock);
    delete t;
}

// Everything up to the handshake: settings, configuration, host checks.
bool prepare(TlsSession *t, const char *host, const char *peer, int use)
{
    Files f{};
    settings_files(&f);
    if (!load_ca(&t->ca, f.ca) || !load_own(t, f))
        return false;
    char err[128];
    static const unsigned char kPers[] = "quillon";
    int rc = mbedtls_ctr_drbg_seed(&t->drbg, mbedtls_entropy_func, &t->entropy, kPers, sizeof kPers - 1);
    if (rc == 0)
        rc = mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        LOG(LOG_FAIL, MOD_COMM, "TLS: set-up failed: %s\n", error_text(rc, err, sizeof err));
        return false;
    }
    // Nothing older than TLS 1.2, whatever the library would allow.
    mbedtls_ssl_conf_min_version(&t->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_authmode(&t->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&t->conf, &t->ca, nullptr);
    mbedtls_ssl_conf_rng(&t->conf, mbedtls_ctr_drbg_random, &t->drbg);
    mbedtls_ssl_conf_verify(&t->conf, verify_cb, t);
    if (t->have_own && (rc = mbedtls_ssl_conf_own_cert(&t->conf, &t->own_cert, &t->own_key)) != 0) {
        LOG(LOG_FAIL, MOD_COMM, "TLS: client certificate refused: %s\n", error_text(rc, err, sizeof err));
        return false;
    }
    if ((rc = mbedtls_ssl_setup(&t->ssl, &t->conf)) != 0) {
        LOG(LOG_FAIL, MOD_COMM, "TLS: set-up failed: %s\n", error_text(rc, err, sizeof err));
        return false;
    }
    // An address is checked against the IP-address names by verify_cb and
    // sent as no SNI; a name goes to the library for both.
    char bare[ACS_HOST_SIZE];
    copy_field(bare, sizeof bare, host);
    const size_t n = strlen(bare);
    if (n >= 2 && bare[0] == '[' && bare[n - 1] == ']') {
        memmove(bare, bare + 1, n - 2);
        bare[n - 2] = '\0';
    }
    if (inet_pton(AF_INET, bare, t->ip) == 1) {
        t->ip_host = true;
        t->ip_len = 4;
    } else if (inet_pton(AF_INET6, bare, t->ip) == 1) {
        t->ip_host = true;
        t->ip_len = 16;
    } else if ((rc = mbedtls_ssl_set_hostname(&t->ssl, bare)) != 0) {
        LOG(LOG_FAIL, MOD_COMM, "TLS: host name %s refused: %s\n", bare, error_text(rc, err, sizeof err));
        return false;
    }
    mbedtls_ssl_set_bio(&t->ssl, t, bio_send, bio_recv, nullptr);
    if (use == TLS_USE_ACS) {
        pthread_mutex_lock(&store_lock);
        if (stored_valid && strcmp(stored_peer, peer) == 0)
            t->offered = mbedtls_ssl_set_session(&t->ssl, &stored) == 0;
        pthread_mutex_unlock(&store_lock);
    }
    return true;
}

// A parsed CA bundle is hundreds of small blocks: their pages go back to
// the system rather than stay idle until the next connection.
void give_back_memory(void)
{
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

void keep_session(TlsSession *t, const char *peer)
{
    pthread_mutex_lock(&store_lock);
    if (stored_valid)
        mbedtls_ssl_session_free(&stored);
    mbedtls_ssl_session_init(&stored);
    stored_valid = mbedtls_ssl_get_session(&t->ssl, &stored) == 0;
    copy_field(stored_peer, sizeof stored_peer, peer);
    pthread_mutex_unlock(&store_lock);
}

} // namespace

int tls_available(void) { return 1; }

void tls_set_model_files(const char *ca, const char *cert, const char *key)
{
    copy_field(model_ca, sizeof model_ca, ca != nullptr ? ca : "");
    copy_field(model_cert, sizeof model_cert, cert != nullptr ? cert : "");
    copy_field(model_key, sizeof model_key, key != nullptr ? key : "");
}

int tls_check_settings(void)
{
    TlsSession *t = new_session(-1);
    if (t == nullptr)
        return -1;
    Files f{};
    settings_files(&f);
    char system_bundle[TLS_PATH_SIZE];
    rooted(system_bundle, sizeof system_bundle, TLS_SYSTEM_BUNDLE);
    bool ok = true;
    if (strcmp(f.ca, system_bundle) == 0 && !file_exists(f.ca)) {
        // Nothing configured and no system bundle: fine while every URL is http.
        LOG(LOG_NOTICE, MOD_COMM, "TLS: no CA bundle (%s): https servers will be refused\n", f.ca);
        ok = false;
    } else {
        ok = load_ca(&t->ca, f.ca);
    }
    ok = load_own(t, f) && ok;
    free_session(t);
    give_back_memory();
    return ok ? 0 : -1;
}

int tls_open(int fd, const char *host, const char *port, int use, int timeout_s, TlsSession **out)
{
    *out = nullptr;
    TlsSession *t = new_session(fd);
    if (t == nullptr) {
        LOG(LOG_FAIL, MOD_COMM, "TLS: out of memory\n");
        return -1;
    }
    char peer[ACS_HOST_SIZE + HTTP_PORT_SIZE];
    (void)snprintf(peer, sizeof peer, "%s:%s", host, port);
    if (!prepare(t, host, peer, use)) {
        free_session(t);
        return -1;
    }
    const timespec deadline = deadline_in(timeout_s);
    for (;;) {
        const int rc = mbedtls_ssl_handshake(&t->ssl);
        if (rc == 0)
            break;
        short events = 0;
        short revents = 0;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ)
            events = POLLIN;
        else if (rc == MBEDTLS_ERR_SSL_WANT_WRITE)
            events = POLLOUT;
        if (events == 0) {
            log_handshake_failure(t, rc, host, port);
            free_session(t);
            return -1;
        }
        if (wait_fd(fd, events, deadline, &revents, true) <= 0) {
            LOG(LOG_FAIL, MOD_COMM, "TLS: handshake with %s:%s timed out\n", host, port);
            free_session(t);
            return -1;
        }
    }
    LOG(LOG_NOTICE, MOD_COMM, "TLS: %s with %s:%s, %s%s\n", mbedtls_ssl_get_version(&t->ssl), host, port,
        mbedtls_ssl_get_ciphersuite(&t->ssl), tls_resumed(t) ? ", session resumed" : "");
    if (use == TLS_USE_ACS)
        keep_session(t, peer);
    *out = t;
    return 0;
}

void tls_close(TlsSession **tls)
{
    if (*tls == nullptr)
        return;
    (void)mbedtls_ssl_close_notify(&(*tls)->ssl); // non-blocking: sent if it fits
    free_session(*tls);
    *tls = nullptr;
    give_back_memory();
}

int tls_resumed(const TlsSession *tls) { return tls != nullptr && tls->offered && !tls->verified ? 1 : 0; }

int net_recv(int fd, TlsSession *tls, char *buffer, size_t size, int timeout_s)
{
    if (tls == nullptr)
        return sock_recv(&fd, buffer, size, timeout_s, 0);
    if (size == 0)
        return SOCK_ERROR;
    buffer[0] = '\0';
    const size_t room = size - 1 < static_cast<size_t>(INT_MAX) ? size - 1 : static_cast<size_t>(INT_MAX);
    const timespec deadline = deadline_in(timeout_s);
    for (;;) {
        pthread_mutex_lock(&tls->lock);
        const int n = mbedtls_ssl_read(&tls->ssl, reinterpret_cast<unsigned char *>(buffer), room);
        pthread_mutex_unlock(&tls->lock);
        if (n > 0) {
            buffer[n] = '\0';
            return n;
        }
        if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || n == MBEDTLS_ERR_NET_CONN_RESET)
            return n == MBEDTLS_ERR_NET_CONN_RESET ? SOCK_ERROR : 0;
        short events = 0;
        short revents = 0;
        if (n == MBEDTLS_ERR_SSL_WANT_READ)
            events = POLLIN;
        else if (n == MBEDTLS_ERR_SSL_WANT_WRITE)
            events = POLLOUT;
        if (events == 0) {
            char err[128];
            LOG(LOG_FAIL, MOD_COMM, "TLS: receive failed: %s\n", error_text(n, err, sizeof err));
            return SOCK_ERROR;
        }
        // The lock is free while the socket is waited for.
        if (wait_fd(fd, events, deadline, &revents, false) <= 0)
            return SOCK_TIMEOUT;
    }
}

int net_send(int fd, TlsSession *tls, const char *text, int timeout_s)
{
    if (tls == nullptr)
        return sock_send(&fd, text, timeout_s, 0);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t left = strlen(text);
    const timespec deadline = deadline_in(timeout_s);
    while (left > 0) {
        pthread_mutex_lock(&tls->lock);
        const int n = mbedtls_ssl_write(&tls->ssl, p, left);
        pthread_mutex_unlock(&tls->lock);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        short events = 0;
        short revents = 0;
        if (n == MBEDTLS_ERR_SSL_WANT_WRITE)
            events = POLLOUT;
        else if (n == MBEDTLS_ERR_SSL_WANT_READ)
            events = POLLIN;
        if (events == 0) {
            char err[128];
            LOG(LOG_FAIL, MOD_COMM, "TLS: send failed: %s\n", error_text(n, err, sizeof err));
            return SOCK_ERROR;
        }
        // A signal does not cut a message short; the time-out bounds it.
        if (wait_fd(fd, events, deadline, &revents, true) <= 0)
            return SOCK_TIMEOUT;
    }
    return 0;
}

#else // built without TLS: plain sockets only

int tls_available(void) { return 0; }
void tls_set_model_files(const char *, const char *, const char *) {}
int tls_check_settings(void) { return 0; }

int tls_open(int, const char *, const char *, int, int, TlsSession **out)
{
    *out = nullptr;
    LOG(LOG_FAIL, MOD_COMM, "https is not supported: no TLS in this agent.\n");
    return -1;
}

void tls_close(TlsSession **tls) { *tls = nullptr; }
int tls_resumed(const TlsSession *) { return 0; }

int net_recv(int fd, TlsSession *, char *buffer, size_t size, int timeout_s)
{
    return sock_recv(&fd, buffer, size, timeout_s, 0);
}

int net_send(int fd, TlsSession *, const char *text, int timeout_s) { return sock_send(&fd, text, timeout_s, 0); }

#endif
