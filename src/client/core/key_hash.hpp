// The key part of a hashed key: the lowercase hex SHA-256 of the key's bytes.
#pragma once

#include <string>
#include <string_view>

namespace velk {

inline constexpr std::size_t kSha256HexLength = 64;

// Writes the 64 lowercase hex digits of SHA-256(key) at `out`.
void write_sha256_hex(char* out, std::string_view key);

// Appends the 64 lowercase hex digits of SHA-256(key) to `out`.
void append_sha256_hex(std::string& out, std::string_view key);

}  // namespace velk
