// The TLS module: the IP-address names of a certificate, and handshakes
// with peers that break them (refused before any certificate is seen).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "comm.h"
#include "tls.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes tlv(unsigned char tag, const Bytes &content)
{
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(content.size() >> 8));
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An Extensions sequence with one extension of oid holding names.
Bytes extensions(const Bytes &oid, const Bytes &names, bool critical = false)
{
    Bytes ext = tlv(0x06, oid);
    if (critical)
        ext = cat({ext, tlv(0x01, {0xff})});
    ext = cat({ext, tlv(0x04, tlv(0x30, names))});
    return tlv(0x30, tlv(0x30, ext));
}

const Bytes kSan = {0x55, 0x1d, 0x11};
const Bytes kV4 = {127, 0, 0, 1};
const Bytes kV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(TlsSan, IpAddressNames)
{
    const Bytes dns = tlv(0x82, {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'});
    const Bytes ip4 = tlv(0x87, kV4);
    const Bytes ip6 = tlv(0x87, kV6);
    const Bytes both = extensions(kSan, cat({dns, ip4, ip6}));
    Bytes cut = both;
    cut.resize(cut.size() - 3);
    Bytes long_len = both;
    long_len[1] = 0x84; // a length of four bytes that runs far past the end
    struct Case {
        const char *name;
        Bytes ext;
        Bytes ip;
        int want;
    } const cases[] = {
        {"v4 among names", both, kV4, 1},
        {"v6 among names", both, kV6, 1},
        {"in [3] wrapper", tlv(0xa3, both), kV4, 1},
        {"critical extension", extensions(kSan, ip4, true), kV4, 1},
        {"other address", extensions(kSan, tlv(0x87, {10, 0, 0, 1})), kV4, 0},
        {"v4 bytes inside a v6 name", extensions(kSan, tlv(0x87, {127, 0, 0, 1, 0, 0, 0, 0})), kV4, 0},
        {"dNSName only", extensions(kSan, dns), kV4, 0},
        {"address under another extension", extensions({0x55, 0x1d, 0x12}, ip4), kV4, 0},
        {"cut short", cut, kV4, 0},
        {"length past the end", long_len, kV4, 0},
        {"empty", {}, kV4, 0},
        {"not a sequence", {0x04, 0x00}, kV4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tls_san_has_ip(c.ext.data(), c.ext.size(), c.ip.data(), c.ip.size()), c.want);
    }
}

int listen_loopback(int *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// Handshakes with peers that answer the ClientHello with garbage, reset
// the connection or never answer: each fails within the time-out and
// leaves no TLS state.
TEST(TlsOpen, BrokenPeers)
{
    if (!tls_available())
        GTEST_SKIP() << "built without TLS";
    if (access(TLS_SYSTEM_BUNDLE, R_OK) != 0)
        GTEST_SKIP() << "no CA bundle at " TLS_SYSTEM_BUNDLE;
    // A router root of the test's own, with the system bundle in it.
    char root[] = "/tmp/tls-test-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string dir = std::string(root) + "/etc/ssl/certs";
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    ASSERT_EQ(symlink(TLS_SYSTEM_BUNDLE, (std::string(root) + TLS_SYSTEM_BUNDLE).c_str()), 0);
    setenv("ROUTER_ROOT", root, 1);
    enum Kind { Garbage, Reset, Silent };
    const struct {
        const char *name;
        Kind kind;
    } cases[] = {{"garbage", Garbage}, {"reset", Reset}, {"silent", Silent}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const int lfd = listen_loopback(&port);
        ASSERT_GE(lfd, 0);
        std::thread peer([&] {
            const int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                return;
            char hello[512];
            (void)!recv(fd, hello, sizeof hello, 0);
            if (c.kind == Garbage) {
                const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n\x16\x03\x03\xff\xff garbage";
                (void)!send(fd, junk, sizeof junk, MSG_NOSIGNAL);
            } else if (c.kind == Reset) {
                const linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            }
            close(fd);
        });
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        TlsSession *t = reinterpret_cast<TlsSession *>(&a); // must be cleared
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tls_open(fd, "localhost", std::to_string(port).c_str(), TLS_USE_TRANSFER, 1, &t), -1);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(t, nullptr);
        EXPECT_LT(took, std::chrono::seconds(2));
        close(fd);
        peer.join();
        close(lfd);
    }
    unsetenv("ROUTER_ROOT");
    EXPECT_EQ(system((std::string("rm -rf ") + root).c_str()), 0);
}

// A plain connection reads and writes through the same calls as a TLS one.
TEST(NetIo, PlainConnectionIsTheSocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(net_send(sv[0], nullptr, "hello", 1), 0);
    char buf[16];
    EXPECT_EQ(net_recv(sv[1], nullptr, buf, sizeof buf, 1), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(net_recv(sv[1], nullptr, buf, sizeof buf, 1), SOCK_TIMEOUT); // nothing within 1 s
    close(sv[0]);
    EXPECT_EQ(net_recv(sv[1], nullptr, buf, sizeof buf, 1), 0);
    close(sv[1]);
}

} // namespace
