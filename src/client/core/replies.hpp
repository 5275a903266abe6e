// Turning hiredis replies into results or failures. Pure functions over a
// reply (null when hiredis had none); they neither own nor free it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>

#include "client/blocking/connection.hpp"
#include "client/core/errors.hpp"

namespace velk {

// PING: the status text, "UNKNOWN" for any other reply, a failure for none.
std::string ping_result(const redisReply* reply);

// SCRIPT LOAD: the digest text from a bulk-string or status reply.
std::string script_load_result(const redisReply* reply);

// EVALSHA: an integer or an array of integers (array elements read leniently).
// A failure says whether the server may have run the script: `written` tells
// whether the whole command had reached the socket when no reply came.
std::vector<std::int64_t> evalsha_result(const redisReply* reply, bool written);

// EVALSHA for a caller that takes any value: the reply itself, whatever its
// type (nil included); no reply or an error reply fails as above.
ReplyPtr evalsha_reply(ReplyPtr reply, bool written);

// How a script call reads its reply: integers, or the reply itself.
struct IntegerResult {
    std::vector<std::int64_t> operator()(Exchange& sent) const {
        return evalsha_result(sent.reply.get(), sent.written);
    }
};
struct AnyReply {
    ReplyPtr operator()(Exchange& sent) const { return evalsha_reply(std::move(sent.reply), sent.written); }
};
template <typename Read>
using ResultOf = std::invoke_result_t<Read&, Exchange&>;

// Whether an EVALSHA failed because the server does not hold the script
// (and so certainly did not run it). An error that merely mentions NOSCRIPT
// may come from the script itself, and does not count.
bool script_was_lost(const CommandFailure& failure) noexcept;

// Reads a leading decimal number the way strtoll does in base 10: blanks,
// optional sign, digits, anything after ignored. 0 when there is no digit or
// the number does not fit in 64 bits.
std::int64_t leading_int64(const char* text, std::size_t length) noexcept;

}  // namespace velk
