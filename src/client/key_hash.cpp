/*
 * Appends a key's SHA-256 to the caller's string as lowercase hex, through a digest context that
 * successive calls on a thread share and each call starts afresh.
 */
#include "client/key_hash.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "logging/messages.hpp"

namespace velk {
namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// The algorithm is looked up once per process and the digest context once per
// thread, so hashing a key costs no allocation or provider look-up.
const EVP_MD* sha256() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
#else
    static const EVP_MD* const md = EVP_sha256();
#endif
    return md;
}

EVP_MD_CTX* thread_digest_context() {
    // Freed when the thread ends: callers only borrow the pointer and must not free it.
    thread_local std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    return context.get();
}

}  // namespace

void append_sha256_hex(std::string& out, std::string_view key) {
    static constexpr char kHex[] = "0123456789abcdef";
    const EVP_MD* md = sha256();
    EVP_MD_CTX* context = thread_digest_context();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // Init clears what the thread's previous key left in the context. A failure throws before
    // `out` is touched.
    if (md == nullptr || context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1 ||
        EVP_DigestUpdate(context, key.data(), key.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest, &digest_length) != 1) {
        throw std::runtime_error(msg::kDigestFailed);
    }
    // Text already in `out` stays in front: 4 characters and a 32-byte digest make 68.
    const std::size_t start = out.size();
    out.resize(start + 2 * digest_length);
    for (unsigned int i = 0; i < digest_length; ++i) {
        // High four bits first: 0xa7 becomes 'a', then '7'.
        out[start + 2 * i] = kHex[digest[i] >> 4];
        out[start + 2 * i + 1] = kHex[digest[i] & 0x0f];
    }
}

}  // namespace velk
