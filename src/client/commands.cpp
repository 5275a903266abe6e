#include "client/commands.hpp"

#include "client/key_hash.hpp"

namespace velk {

HashedKeys::Scratch& HashedKeys::scratch() {
    thread_local Scratch scratch;
    return scratch;
}

HashedKeys::HashedKeys(const std::vector<std::string>& keys, std::string_view prefix)
    : bytes_(scratch().bytes), keys_(scratch().keys) {
    // All hashed keys go into one buffer sized up front, so the views taken
    // into it stay valid.
    const std::size_t key_length = prefix.size() + kSha256HexLength;
    bytes_.clear();
    bytes_.reserve(key_length * keys.size());
    for (const std::string& key : keys) {
        bytes_.append(prefix);
        append_sha256_hex(bytes_, key);
    }
    keys_.clear();
    keys_.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys_.emplace_back(bytes_.data() + i * key_length, key_length);
    }
}

HashedKeys::~HashedKeys() {
    trim(bytes_);
    trim(keys_);
}

}  // namespace velk
