// SHA-256 through OpenSSL's low-level calls: the state lives on the stack, so
// hashing a key allocates nothing and fetches no algorithm (the EVP interface
// of OpenSSL 3 re-creates its digest state on every initialisation).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "client/core/key_hash.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/sha.h>

#include "logging/messages.hpp"

namespace velk {
namespace {

// Every byte's two lowercase hex digits, looked up at once.
constexpr std::array<char, 512> make_hex_pairs() {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (int byte = 0; byte < 256; ++byte) {
        pairs[2 * byte] = kDigits[byte >> 4];
        pairs[2 * byte + 1] = kDigits[byte & 0x0f];
    }
    return pairs;
}
constexpr std::array<char, 512> kHexPairs = make_hex_pairs();

}  // namespace

void write_sha256_hex(char* out, std::string_view key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, key.data(), key.size()) != 1 ||
        SHA256_Final(digest, &context) != 1) {
        throw std::runtime_error(msg::kDigestFailed);
    }
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        std::memcpy(out + 2 * i, &kHexPairs[2 * digest[i]], 2);  // both digits in one move
    }
}

void append_sha256_hex(std::string& out, std::string_view key) {
    const std::size_t start = out.size();
    out.resize(start + kSha256HexLength);
    write_sha256_hex(out.data() + start, key);
}

}  // namespace velk
