// Image header parser (see board_image.h for the format).

#include "board_image.h"

#include <array>
#include <cstring>

namespace board {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

uint32_t be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

} // namespace

uint32_t crc32(const unsigned char *data, size_t n, uint32_t crc)
{
    uint32_t c = crc ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        c = kCrcTable[(c ^ data[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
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
