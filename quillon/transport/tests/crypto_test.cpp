// MD5, SHA-1, HMAC-SHA1 and Base64: the published vectors, then random
// inputs fed in random pieces against OpenSSL (where the build has it).
#include "crypto.h"

#include <gtest/gtest.h>
#ifdef ROUTER_TEST_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

#include <random>
#include <string>
#include <vector>

namespace {

std::string md5_hex(const std::string &in)
{
    Md5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, in.data(), in.size());
    unsigned char d[MD5_DIGEST_SIZE];
    MD5Final(d, &ctx);
    char hex[2 * MD5_DIGEST_SIZE + 1];
    hex_lower(d, sizeof d, hex);
    return hex;
}

std::string sha1_hex(const std::string &in, int repeat = 1)
{
    Sha1Context ctx;
    sha1_init(&ctx);
    for (int i = 0; i < repeat; ++i)
        sha1_update(&ctx, in.data(), in.size());
    unsigned char d[SHA1_DIGEST_SIZE];
    sha1_final(d, &ctx);
    char hex[2 * SHA1_DIGEST_SIZE + 1];
    hex_lower(d, sizeof d, hex);
    return hex;
}

std::string hmac_hex(const std::string &key, const std::string &data)
{
    unsigned char d[SHA1_DIGEST_SIZE];
    hmac_sha1(data.data(), data.size(), key.data(), key.size(), d);
    char hex[2 * SHA1_DIGEST_SIZE + 1];
    hex_lower(d, sizeof d, hex);
    return hex;
}

std::string b64(const std::string &in)
{
    char out[256];
    const int n = Base64Enc(out, sizeof out, reinterpret_cast<const unsigned char *>(in.data()), in.size());
    EXPECT_EQ(n, static_cast<int>(std::string(out).size()));
    return out;
}

TEST(Crypto, Rfc1321Md5Suite)
{
    const struct {
        const char *in, *md5;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(md5_hex(r.in), r.md5) << r.in;
}

TEST(Crypto, Md5FinalClearsTheContext)
{
    Md5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, "abc", 3);
    unsigned char d[MD5_DIGEST_SIZE];
    MD5Final(d, &ctx);
    const Md5Context zero{};
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Crypto, Rfc3174Sha1Suite)
{
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1_hex("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1_hex("0123456701234567012345670123456701234567012345670123456701234567", 10),
              "dea356a2cddd90c7a7ecedc5ebb563934f460452");
}

// RFC 2202 gives the HMAC-SHA1 cases for the construction of RFC 2104.
TEST(Crypto, Rfc2202HmacSha1Suite)
{
    const struct {
        std::string key, data;
        const char *mac;
    } rows[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(hmac_hex(r.key, r.data), r.mac) << r.data;
}

TEST(Crypto, Rfc4648Base64Suite)
{
    const struct {
        const char *in, *out;
    } rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &r : rows)
        EXPECT_EQ(b64(r.in), r.out) << r.in;
}

TEST(Crypto, Base64RefusesAnOutputThatDoesNotFit)
{
    const unsigned char data[] = "foob";
    char out[9];
    EXPECT_EQ(Base64Enc(out, 8, data, 4), -1); // 8 characters need 9 bytes
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Base64Enc(out, 9, data, 4), 8);
    EXPECT_STREQ(out, "Zm9vYg==");
    EXPECT_EQ(Base64Enc(out, 0, data, 4), -1);
}

#ifdef ROUTER_TEST_OPENSSL
TEST(Crypto, RandomInputsInRandomPiecesMatchOpenSsl)
{
    std::mt19937 rng(20240611);
    for (int round = 0; round < 400; ++round) {
        const size_t len = std::uniform_int_distribution<size_t>(0, round < 200 ? 200 : 5000)(rng);
        std::vector<unsigned char> data(len);
        for (auto &b : data)
            b = static_cast<unsigned char>(rng());
        const size_t key_len = std::uniform_int_distribution<size_t>(0, 150)(rng);
        std::vector<unsigned char> key(key_len);
        for (auto &b : key)
            b = static_cast<unsigned char>(rng());

        Md5Context md5;
        Sha1Context sha;
        MD5Init(&md5);
        sha1_init(&sha);
        for (size_t at = 0; at < len;) {
            const size_t piece = std::min(len - at, std::uniform_int_distribution<size_t>(0, 130)(rng));
            MD5Update(&md5, data.data() + at, piece);
            sha1_update(&sha, data.data() + at, piece);
            at += piece;
        }
        unsigned char ours[SHA1_DIGEST_SIZE];
        unsigned char theirs[EVP_MAX_MD_SIZE];
        unsigned int theirs_len = 0;
        MD5Final(ours, &md5);
        ASSERT_EQ(EVP_Digest(data.data(), len, theirs, &theirs_len, EVP_md5(), nullptr), 1);
        ASSERT_EQ(memcmp(ours, theirs, MD5_DIGEST_SIZE), 0) << "md5 length " << len;
        sha1_final(ours, &sha);
        ASSERT_EQ(EVP_Digest(data.data(), len, theirs, &theirs_len, EVP_sha1(), nullptr), 1);
        ASSERT_EQ(memcmp(ours, theirs, SHA1_DIGEST_SIZE), 0) << "sha1 length " << len;

        hmac_sha1(data.data(), len, key.data(), key_len, ours);
        ASSERT_NE(HMAC(EVP_sha1(), key.data(), static_cast<int>(key_len), data.data(), len, theirs, &theirs_len),
                  nullptr);
        ASSERT_EQ(memcmp(ours, theirs, SHA1_DIGEST_SIZE), 0) << "hmac " << len << "/" << key_len;

        std::vector<char> enc(4 * (len / 3 + 1) + 1);
        std::vector<unsigned char> ref(enc.size());
        const int n = Base64Enc(enc.data(), enc.size(), data.data(), len);
        const int m = EVP_EncodeBlock(ref.data(), data.data(), static_cast<int>(len));
        ASSERT_EQ(n, m);
        ASSERT_STREQ(enc.data(), reinterpret_cast<const char *>(ref.data()));
    }
}

#endif

} // namespace
