// Image format of the simulated router: what a Download must deliver for
// downpar to accept it. All numbers big-endian.
//
//   offset  size  field
//        0     4  magic "QRIM"
//        4     1  format version, 1
//        5     1  kind: 1 firmware image, 2 web content, 3 configuration file
//        6     2  reserved, 0
//        8     4  payload length in bytes
//       12     4  CRC-32 (IEEE 802.3, as zlib's crc32) of bytes 0-11 and
//                 the payload: every byte but the CRC itself
//       16     n  payload
//
// The file must hold exactly header + payload; a firmware image must also fit
// the flash (downsys).
#ifndef QUILLON_PLATFORM_BOARD_IMAGE_H
#define QUILLON_PLATFORM_BOARD_IMAGE_H

#include <cstddef>
#include <cstdint>

namespace board {

inline constexpr unsigned char kImageMagic[4] = {'Q', 'R', 'I', 'M'};
inline constexpr size_t kImageHeaderSize = 16;
inline constexpr int kImageVersion = 1;
enum ImageKind { kImageFirmware = 1, kImageWeb = 2, kImageConfig = 3 };

// CRC-32 (IEEE 802.3) of n bytes, continuing from crc (0 to start).
uint32_t crc32(const unsigned char *data, size_t n, uint32_t crc = 0);

// The CRC an image carries: over its first 12 bytes and the payload.
uint32_t image_crc(const unsigned char header[12], const unsigned char *payload, size_t n);

// Image header parser: the kind of a well-formed image (1-3), or 0 when the
// magic, version, kind, length or CRC is wrong.
int parse_image(const unsigned char *data, size_t length);

} // namespace board

#endif
