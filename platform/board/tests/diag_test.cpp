// TR-143 diagnostics: the parameters are lines of the diagnostics state
// files, and diagnostic() runs the requested HTTP tests against a real
// server on 127.0.0.1.
#include "board_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// Download and upload state files, one parameter per line; the tests compare them line by line
// using lines_of.
const char *const kDlFile = "/etc/Quillon/diagnostics/http_dldiag.info";
const char *const kUlFile = "/etc/Quillon/diagnostics/http_uldiag.info";
// Zero timestamp written for times not yet measured.
const char *const kZero = "0000-00-00T00:00:00.000000";

// Splits at each '\n' and drops any text after the last newline, so "a\n\nb\n" gives {"a", "",
// "b"} and "a\nb" gives {"a"}; the line counts below therefore need every line to be
// newline-terminated.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// A one-connection HTTP server: answers with `response`, and keeps what the
// client sent (headers and Content-Length bytes of body).
class OneShotServer {
public:
    // Binds to a kernel-chosen loopback port (sin_port stays 0 in the zeroed address) and reads it
    // back with getsockname; a failed set-up is recorded as a test failure, but construction goes
    // on.
    explicit OneShotServer(std::string response) : response_(std::move(response))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "server set-up";
        port_ = ntohs(a.sin_port);
        // The thread is started last because serve reads response_ and fd_, and callers need port_
        // set as soon as construction returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer()
    {
        // shutdown wakes an accept that is still waiting when no client ever connected, so join
        // returns; close comes after join so the thread never uses a closed descriptor.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Meant to be read after the client has its response, because serve appends to request_ on its
    // own thread before it sends.
    std::string request() const { return request_; }

private:
    void serve()
    {
        // Serves one connection only; a failed accept, as after shutdown, ends the thread without
        // sending anything.
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        char buf[8192];
        // Total bytes to wait for, fixed once the blank line has arrived: headers plus 4 plus
        // Content-Length. For example, headers ending at offset 100 with Content-Length: 10000
        // give want = 100 + 4 + 10000 = 10104.
        size_t want = 0;
        for (;;) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request_.append(buf, static_cast<size_t>(n));
            const size_t end = request_.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            if (want == 0) {
                const size_t cl = request_.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the following '\r';
                // without that header only the headers are awaited.
                want = end + 4 + (cl != std::string::npos ? std::stoul(request_.substr(cl + 16)) : 0);
            }
            // Stopping at want lets the response go out without waiting for the client to close; a
            // closed or failed connection also ends the loop.
            if (request_.size() >= want)
                break;
        }
        (void)send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        close(c);
    }

    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

TEST_F(BoardTest, DiagnosticParametersAreLinesOfTheAgentsFiles)
{
    // As the agent writes the idle file at start-up.
    const std::string idle = std::string("None\n\nhttp://192.0.2.1/f\n0\n0\n") + kZero + "\n" + kZero + "\n" + kZero +
                             "\n0\n0\n" + kZero + "\n" + kZero + "\n";
    write(kDlFile, idle);
    EXPECT_EQ(get_text("dd_state"), "None");
    EXPECT_EQ(get_text("dd_url"), "http://192.0.2.1/f");
    EXPECT_EQ(get_int("dd_rom_time"), 0) << "the zero time reads as 0";

    // These two sets rewrite only index 3 (DSCP) and index 2 (URL) of the idle file.
    ASSERT_EQ(set_int("dd_dscp", 46), 0);
    ASSERT_EQ(set_text("dd_url", "http://192.0.2.9/big"), 0);
    std::vector<std::string> want = lines_of(idle);
    want[2] = "http://192.0.2.9/big";
    want[3] = "46";
    EXPECT_EQ(lines_of(file(kDlFile)), want) << "only the set lines change";

    // Without a file the library works on the idle defaults.
    EXPECT_EQ(get_int("ud_file_length"), 4096);
    EXPECT_EQ(get_int("ue_port"), 1500);
    EXPECT_EQ(get_int("ue_plus_supported"), 1);
}

TEST_F(BoardTest, DownloadDiagnosticMeasuresARealTransfer)
{
    // Content-Length together with Connection: close gives the client a definite end of the
    // 50000-byte transfer.
    const std::string body(50000, 'd');
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\nConnection: close\r\n\r\n" + body);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/test.bin";
    ASSERT_EQ(set_text("dd_url", url), 0);
    // Requesting a diagnostic returns BOARD_SET_DIAGNOSTIC rather than 0, and the test then runs
    // diagnostic() itself.
    ASSERT_EQ(set_text("dd_state", "Requested"), BOARD_SET_DIAGNOSTIC);
    // Times are compared as uint32_t seconds: none may be earlier than this, and ROM ≤ BOM ≤ EOM
    // must hold.
    const auto before = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(void_fn("diagnostic")(), 0);

    EXPECT_EQ(get_text("dd_state"), "Completed");
    EXPECT_EQ(get_int("dd_test_bytes"), 50000);
    // The total counts more than the 50000-byte body, so it must be larger.
    EXPECT_GT(get_int("dd_total_bytes"), 50000);
    const auto rom = static_cast<uint32_t>(get_int("dd_rom_time"));
    EXPECT_GE(rom, before);
    EXPECT_GE(static_cast<uint32_t>(get_int("dd_bom_time")), rom);
    EXPECT_GE(static_cast<uint32_t>(get_int("dd_eom_time")), static_cast<uint32_t>(get_int("dd_bom_time")));
    EXPECT_GE(static_cast<uint32_t>(get_int("dd_tcp_response_time")), before);
    // rfind with position 0 matches only at the start, so this checks the request line and a Host
    // header that carries no port.
    EXPECT_EQ(server.request().rfind("GET /test.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u);
    // The completed file keeps the twelve-line layout of the idle file.
    EXPECT_EQ(lines_of(file(kDlFile)).size(), 12u);
}

TEST_F(BoardTest, UploadDiagnosticSendsTheTestFile)
{
    // The server still reads the full 10000-byte body before it replies, because it honours the
    // request's Content-Length.
    OneShotServer server("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(set_text("ud_url", "http://127.0.0.1:" + std::to_string(server.port()) + "/up"), 0);
    ASSERT_EQ(set_int("ud_file_length", 10000), 0);
    ASSERT_EQ(set_text("ud_state", "Requested"), BOARD_SET_DIAGNOSTIC);
    ASSERT_EQ(void_fn("diagnostic")(), 0);

    EXPECT_EQ(get_text("ud_state"), "Completed");
    EXPECT_GT(get_int("ud_total_bytes"), 10000);
    const std::string req = server.request();
    EXPECT_EQ(req.rfind("PUT /up HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(req.find("Content-Length: 10000\r\n"), std::string::npos);
    // Bytes after the blank line must be exactly the configured file length.
    EXPECT_EQ(req.size() - req.find("\r\n\r\n") - 4, 10000u);
}

TEST_F(BoardTest, FailedDiagnosticsReportTheirErrorState)
{
    // A port nobody listens on.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // Binding without listen reserves a port that refuses connections; s stays open until after
    // diagnostic() so the port is not handed out again meanwhile.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    ASSERT_EQ(set_text("dd_url", closed), 0);
    ASSERT_EQ(set_text("dd_state", "Requested"), BOARD_SET_DIAGNOSTIC);
    {
        // Both requested tests run in one diagnostic() call, which still returns 0; the scope ends
        // the server and joins its thread before the states are read.
        OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(set_text("ud_url", "http://127.0.0.1:" + std::to_string(server.port()) + "/up"), 0);
        ASSERT_EQ(set_text("ud_state", "Requested"), BOARD_SET_DIAGNOSTIC);
        EXPECT_EQ(void_fn("diagnostic")(), 0);
    }
    close(s);
    EXPECT_EQ(get_text("dd_state"), "Error_InitConnectionFailed");
    EXPECT_EQ(get_text("ud_state"), "Error_NoResponse");

    // Nothing requested: nothing runs, nothing changes.
    const std::string dl = file(kDlFile);
    // Neither state is Requested any more, so a second call must leave the download file
    // byte-for-byte unchanged.
    EXPECT_EQ(void_fn("diagnostic")(), 0);
    EXPECT_EQ(file(kDlFile), dl);
    EXPECT_EQ(file(kUlFile).find("Requested"), std::string::npos);
}

} // namespace
