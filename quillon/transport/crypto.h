/* Message digests and encodings of the agent's authentication: MD5
 * (RFC 1321) and Base64 (RFC 4648, standard alphabet, "=" padding) for HTTP
 * Basic and Digest, SHA-1 (RFC 3174) and HMAC-SHA1 (RFC 2104) for STUN
 * message integrity and UDP connection requests. Pure functions over the
 * caller's memory; no global state. In a build with TLS they are the TLS
 * library's; without, the agent's own.
 */
#ifndef QUILLON_TRANSPORT_CRYPTO_H
#define QUILLON_TRANSPORT_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#define MD5_DIGEST_SIZE 16
#define SHA1_DIGEST_SIZE 20

/* MD5 state: room for either implementation's context (chaining words,
 * length, partial block). */
struct Md5Context {
    alignas(8) unsigned char opaque[96];
};

void MD5Init(Md5Context *ctx);
void MD5Update(Md5Context *ctx, const void *data, size_t length);
/* Writes the 16-byte digest and clears the whole context. */
void MD5Final(unsigned char digest[MD5_DIGEST_SIZE], Md5Context *ctx);

/* SHA-1 state, as Md5Context. */
struct Sha1Context {
    alignas(8) unsigned char opaque[104];
};

void sha1_init(Sha1Context *ctx);
void sha1_update(Sha1Context *ctx, const void *data, size_t length);
/* Writes the 20-byte digest and clears the whole context. */
void sha1_final(unsigned char digest[SHA1_DIGEST_SIZE], Sha1Context *ctx);

/* HMAC-SHA1 of data under key, 20 bytes into out20. */
void hmac_sha1(const void *data, size_t data_length, const void *key, size_t key_length,
               unsigned char out20[SHA1_DIGEST_SIZE]);

/* Writes length bytes as lowercase hexadecimal digits and a NUL into out,
 * which holds 2 * length + 1 bytes. */
void hex_lower(const unsigned char *data, size_t length, char *out);

/* Base64 of length bytes into out (out_size bytes), NUL-terminated.
 * Returns the number of characters written (4 per started group of 3
 * bytes), or -1 when they and the NUL do not fit (out then holds ""). */
[[nodiscard]] int Base64Enc(char *out, size_t out_size, const unsigned char *data, size_t length);

#endif
