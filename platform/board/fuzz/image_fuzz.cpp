// Fuzzes the image header parser with downloaded files, and checks that an
// image built around the same bytes parses back and that any one-byte change
// of it is refused.
#include "board_image.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    const int kind = board::parse_image(data, size);
    if (kind != 0 && (kind < 1 || kind > 3 || size < board::kImageHeaderSize))
        abort();

    // Round trip: the input as the payload of a configuration image.
    std::vector<unsigned char> img(board::kImageHeaderSize + size);
    memcpy(img.data(), board::kImageMagic, 4);
    img[4] = board::kImageVersion;
    img[5] = board::kImageConfig;
    const auto len = static_cast<uint32_t>(size);
    for (int i = 0; i < 4; ++i)
        img[static_cast<size_t>(8 + i)] = static_cast<unsigned char>(len >> (24 - 8 * i));
    const uint32_t crc = board::image_crc(img.data(), data, size);
    for (int i = 0; i < 4; ++i)
        img[static_cast<size_t>(12 + i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    if (size > 0)
        memcpy(img.data() + board::kImageHeaderSize, data, size);
    if (board::parse_image(img.data(), img.size()) != board::kImageConfig)
        abort();
    const size_t at = size > 0 ? data[0] % img.size() : 0;
    img[at] ^= 0x01;
    if (board::parse_image(img.data(), img.size()) != 0)
        abort();
    return 0;
}
