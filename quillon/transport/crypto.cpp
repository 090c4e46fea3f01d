#include "crypto.h"

#include <cstring>
#include <new>

#if ROUTER_TLS
#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#endif

namespace {

// The implementation's context in the caller's opaque room.
template <typename T, typename Room> T *context_in(Room *room)
{
    static_assert(sizeof(T) <= sizeof room->opaque && alignof(T) <= 8);
    return std::launder(reinterpret_cast<T *>(room->opaque));
}

template <typename T, typename Room> T *new_context_in(Room *room)
{
    static_assert(sizeof(T) <= sizeof room->opaque && alignof(T) <= 8);
    return new (room->opaque) T{};
}

} // namespace

#if ROUTER_TLS

void MD5Init(Md5Context *ctx)
{
    auto *c = new_context_in<mbedtls_md5_context>(ctx);
    mbedtls_md5_init(c);
    (void)mbedtls_md5_starts_ret(c);
}

void MD5Update(Md5Context *ctx, const void *data, size_t length)
{
    (void)mbedtls_md5_update_ret(context_in<mbedtls_md5_context>(ctx), static_cast<const unsigned char *>(data),
                                 length);
}

void MD5Final(unsigned char digest[MD5_DIGEST_SIZE], Md5Context *ctx)
{
    auto *c = context_in<mbedtls_md5_context>(ctx);
    (void)mbedtls_md5_finish_ret(c, digest);
    mbedtls_md5_free(c);
    memset(ctx, 0, sizeof *ctx);
}

void sha1_init(Sha1Context *ctx)
{
    auto *c = new_context_in<mbedtls_sha1_context>(ctx);
    mbedtls_sha1_init(c);
    (void)mbedtls_sha1_starts_ret(c);
}

void sha1_update(Sha1Context *ctx, const void *data, size_t length)
{
    (void)mbedtls_sha1_update_ret(context_in<mbedtls_sha1_context>(ctx), static_cast<const unsigned char *>(data),
                                  length);
}

void sha1_final(unsigned char digest[SHA1_DIGEST_SIZE], Sha1Context *ctx)
{
    auto *c = context_in<mbedtls_sha1_context>(ctx);
    (void)mbedtls_sha1_finish_ret(c, digest);
    mbedtls_sha1_free(c);
    memset(ctx, 0, sizeof *ctx);
}

void hmac_sha1(const void *data, size_t data_length, const void *key, size_t key_length,
               unsigned char out20[SHA1_DIGEST_SIZE])
{
    static const unsigned char kNone[1] = {0};
    (void)mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1),
                          key_length > 0 ? static_cast<const unsigned char *>(key) : kNone, key_length,
                          data_length > 0 ? static_cast<const unsigned char *>(data) : kNone, data_length, out20);
}

int Base64Enc(char *out, size_t out_size, const unsigned char *data, size_t length)
{
    if (out_size == 0)
        return -1;
    size_t written = 0;
    if (length > 0 &&
        mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), out_size, &written, data, length) != 0) {
        out[0] = '\0';
        return -1;
    }
    out[written] = '\0';
    return static_cast<int>(written);
}

#else // the agent's own

namespace {

// The built-in hash states: chaining words, the length in bits, the
// partial block.
struct Md5State {
    uint32_t state[4];
    uint64_t count;
    unsigned char buffer[64];
};

struct Sha1State {
    uint32_t state[5];
    uint64_t count;
    unsigned char buffer[64];
};

uint32_t rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

uint32_t load_le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t load_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

void store_le32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void store_be32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// MD5 and SHA-1 share the Merkle-Damgard framing: 64-byte blocks, a 0x80
// byte, zero padding and the bit length in the last 8 bytes (little-endian
// for MD5, big-endian for SHA-1).
template <typename Ctx, void (*Block)(uint32_t *, const unsigned char *)>
void feed(Ctx *ctx, const void *data, size_t length)
{
    const auto *in = static_cast<const unsigned char *>(data);
    size_t used = static_cast<size_t>((ctx->count >> 3) & 63);
    ctx->count += static_cast<uint64_t>(length) << 3;
    if (used > 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        memcpy(ctx->buffer + used, in, take);
        in += take;
        length -= take;
        used += take;
        if (used < 64)
            return;
        Block(ctx->state, ctx->buffer);
    }
    for (; length >= 64; in += 64, length -= 64)
        Block(ctx->state, in);
    if (length > 0)
        memcpy(ctx->buffer, in, length);
}

template <typename Ctx, void (*Block)(uint32_t *, const unsigned char *), bool BigEndian>
void pad(Ctx *ctx)
{
    const uint64_t bits = ctx->count;
    unsigned char tail[72] = {0x80};
    const size_t used = static_cast<size_t>((bits >> 3) & 63);
    const size_t padlen = used < 56 ? 56 - used : 120 - used;
    for (int i = 0; i < 8; ++i)
        tail[padlen + static_cast<size_t>(i)] =
            static_cast<unsigned char>(bits >> (BigEndian ? 56 - 8 * i : 8 * i));
    feed<Ctx, Block>(ctx, tail, padlen + 8);
}

// RFC 1321, section 3.4.
void md5_block(uint32_t *state, const unsigned char *block)
{
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const unsigned r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t f;
        unsigned g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + k[i] + m[g], r[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// RFC 3174, section 6.1.
void sha1_block(uint32_t *state, const unsigned char *block)
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 80; ++t)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// Starts a hash with its initial chaining words.
template <typename Ctx, size_t N>
void start(Ctx *ctx, const uint32_t (&iv)[N])
{
    static_assert(sizeof ctx->state == sizeof iv);
    memcpy(ctx->state, iv, sizeof iv);
    ctx->count = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Pads the message, writes the chaining words as the digest and clears the
// whole context.
template <typename Ctx, void (*Block)(uint32_t *, const unsigned char *), bool BigEndian>
void finish(unsigned char *digest, Ctx *ctx)
{
    pad<Ctx, Block, BigEndian>(ctx);
    for (size_t i = 0; i < sizeof ctx->state / sizeof ctx->state[0]; ++i)
        (BigEndian ? store_be32 : store_le32)(digest + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof *ctx);
}

} // namespace

void MD5Init(Md5Context *ctx)
{
    static const uint32_t iv[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    start(new_context_in<Md5State>(ctx), iv);
}

void MD5Update(Md5Context *ctx, const void *data, size_t length)
{
    feed<Md5State, md5_block>(context_in<Md5State>(ctx), data, length);
}

void MD5Final(unsigned char digest[MD5_DIGEST_SIZE], Md5Context *ctx)
{
    finish<Md5State, md5_block, false>(digest, context_in<Md5State>(ctx));
    memset(ctx, 0, sizeof *ctx);
}

void sha1_init(Sha1Context *ctx)
{
    static const uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    start(new_context_in<Sha1State>(ctx), iv);
}

void sha1_update(Sha1Context *ctx, const void *data, size_t length)
{
    feed<Sha1State, sha1_block>(context_in<Sha1State>(ctx), data, length);
}

void sha1_final(unsigned char digest[SHA1_DIGEST_SIZE], Sha1Context *ctx)
{
    finish<Sha1State, sha1_block, true>(digest, context_in<Sha1State>(ctx));
    memset(ctx, 0, sizeof *ctx);
}

void hmac_sha1(const void *data, size_t data_length, const void *key, size_t key_length,
               unsigned char out20[SHA1_DIGEST_SIZE])
{
    // RFC 2104: keys longer than the block are hashed first.
    unsigned char k[64] = {};
    Sha1Context ctx;
    if (key_length > sizeof k) {
        sha1_init(&ctx);
        sha1_update(&ctx, key, key_length);
        sha1_final(k, &ctx);
    } else if (key_length > 0) {
        memcpy(k, key, key_length);
    }
    unsigned char pad_block[64];
    for (size_t i = 0; i < sizeof k; ++i)
        pad_block[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    unsigned char inner[SHA1_DIGEST_SIZE];
    sha1_init(&ctx);
    sha1_update(&ctx, pad_block, sizeof pad_block);
    sha1_update(&ctx, data, data_length);
    sha1_final(inner, &ctx);
    for (size_t i = 0; i < sizeof k; ++i)
        pad_block[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    sha1_init(&ctx);
    sha1_update(&ctx, pad_block, sizeof pad_block);
    sha1_update(&ctx, inner, sizeof inner);
    sha1_final(out20, &ctx);
    memset(k, 0, sizeof k);
    memset(pad_block, 0, sizeof pad_block);
}

#endif

void hex_lower(const unsigned char *data, size_t length, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    out[2 * length] = '\0';
}

#if !ROUTER_TLS
int Base64Enc(char *out, size_t out_size, const unsigned char *data, size_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (out_size == 0)
        return -1;
    const size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
    if (groups > (out_size - 1) / 4) {
        out[0] = '\0';
        return -1;
    }
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        const size_t rest = length - i;
        const uint32_t v = static_cast<uint32_t>(data[i]) << 16 |
                           (rest > 1 ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
                           (rest > 2 ? static_cast<uint32_t>(data[i + 2]) : 0);
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = rest > 1 ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = rest > 2 ? alphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return static_cast<int>(o);
}
#endif
