// The download's reading of a file server's response, as it arrives in
// pieces: the header gathered over several receives within one chunk, the
// status, the body kept within FileSize. Input: byte 0 the phase (plain,
// Basic, Digest), bytes 1-2 FileSize (big-endian), then the pieces the
// server sends, separated by "\n~~\n"; each piece is one receive (a
// SOCK_SEQPACKET pair keeps them apart), then the server closes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "download.h"
#include "logger.h"
#include "transfer.h"

namespace {

constexpr size_t kMaxInput = 96 * 1024;
constexpr size_t kMaxPieces = 64;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    def_level = 0;
    dl_io_timeout = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > kMaxInput)
        return 0;
    const int phase = data[0] % 3;
    const uint32_t file_size = static_cast<uint32_t>(data[1]) << 8 | data[2];
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    const int big = 4 << 20;
    (void)setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    (void)fcntl(pair[1], F_SETFL, O_NONBLOCK);
    const std::string rest(reinterpret_cast<const char *>(data) + 3, size - 3);
    size_t at = 0;
    for (size_t pieces = 0; pieces < kMaxPieces && at <= rest.size(); ++pieces) {
        size_t end = rest.find("\n~~\n", at);
        if (end == std::string::npos)
            end = rest.size();
        // A piece that does not fit any more is where the server stopped.
        if (end > at && send(pair[1], rest.data() + at, end - at, MSG_NOSIGNAL) < 0)
            break;
        at = end + 4;
    }
    shutdown(pair[1], SHUT_WR);
    std::string header;
    const int rc = receive_response(pair[0], phase, file_size, &header);
    close(pair[0]);
    close(pair[1]);
    if (rc == 0) {
        if (imageptr == nullptr || dl_len < 0 || static_cast<uint32_t>(dl_len) > file_size)
            abort();
    } else if (imageptr != nullptr || dl_len != 0) {
        abort();
    }
    if (rc == 401 && (phase != 1 || header.size() > DL_CHUNK_SIZE))
        abort();
    if (rc != 0 && rc != 401 && rc != 9002 && rc != 9010 && rc != 9012)
        abort();
    free_image();
    return 0;
}
