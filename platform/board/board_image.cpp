// Image header parser (see board_image.h for the format).

#include "board_image.h"

#include <climits>
#include <cstring>
#include <zlib.h>

namespace board {

namespace {

uint32_t be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

} // namespace

uint32_t crc32(const unsigned char *data, size_t n, uint32_t crc)
{
    // zlib's CRC-32 is the image's (reflected 0xEDB88320, all ones in and
    // out); it takes at most UINT_MAX bytes a call.
    uLong c = crc;
    while (n > 0) {
        const uInt take = n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n);
        c = ::crc32(c, data, take);
        data += take;
        n -= take;
    }
    return static_cast<uint32_t>(c);
}

uint32_t image_crc(const unsigned char header[12], const unsigned char *payload, size_t n)
{
    return crc32(payload, n, crc32(header, 12));
}

int parse_image(const unsigned char *data, size_t length)
{
    if (data == nullptr || length < kImageHeaderSize)
        return 0;
    if (memcmp(data, kImageMagic, sizeof kImageMagic) != 0 || data[4] != kImageVersion)
        return 0;
    const int kind = data[5];
    if (kind < kImageFirmware || kind > kImageConfig || data[6] != 0 || data[7] != 0)
        return 0;
    const uint32_t payload = be32(data + 8);
    if (payload != length - kImageHeaderSize)
        return 0;
    if (image_crc(data, data + kImageHeaderSize, payload) != be32(data + 12))
        return 0;
    return kind;
}

} // namespace board
