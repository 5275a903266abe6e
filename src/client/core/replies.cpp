/*
 * Turns hiredis replies into plain values or CommandFailure, keeping no state between calls. Both
 * EVALSHA readers send a missing reply or an error reply through one shared throwing routine, so
 * they classify failures alike; they differ only in what they accept as a result. Each failure
 * carries a kind and whether the server may have run the command, and script_was_lost later reads
 * that back from the exception. Integers that arrive as text go through leading_int64, which
 * yields 0 instead of failing.
 */
#include "client/core/replies.hpp"

#include <cstring>
#include <limits>
#include <string_view>

#include "client/core/errors.hpp"
#include "client/core/server_errors.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Takes the length from the reply, so a NUL inside the text does not cut it short. The view is
// valid only while the reply lives.
std::string_view text_of(const redisReply* reply) noexcept {
    return std::string_view(reply->str, reply->len);
}

std::int64_t element_value(const redisReply* element) noexcept {
    switch (element->type) {
        case REDIS_REPLY_INTEGER:
            return element->integer;
        case REDIS_REPLY_STRING:
            return leading_int64(element->str, element->len);
        default:
            return 0;  // nil, status, error and nested arrays count as 0
    }
}

}  // namespace

std::string ping_result(const redisReply* reply) {
    if (reply == nullptr) {
        throw CommandFailure(msg::kPingNetworkError, false, FailureKind::network);
    }
    // An error reply does not throw here: like any other non-status reply, it yields the fixed
    // text below.
    if (reply->type == REDIS_REPLY_STATUS) {
        return std::string(text_of(reply));
    }
    return msg::kPingUnknownReply;
}

std::string script_load_result(const redisReply* reply) {
    if (reply == nullptr) {
        throw CommandFailure(msg::kScriptLoadNetworkError, false, FailureKind::network);
    }
    switch (reply->type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            return std::string(text_of(reply));
        case REDIS_REPLY_ERROR:
            throw CommandFailure(std::string(msg::kScriptLoadErrorPrefix).append(text_of(reply)), false,
                                 FailureKind::script_error);
        default:
            throw CommandFailure(msg::kScriptLoadUnexpectedReply, false, FailureKind::unexpected_reply);
    }
}

namespace {

// No reply, or an error reply, to EVALSHA.
[[noreturn]] void throw_evalsha_failure(const redisReply* reply, bool written) {
    if (reply == nullptr) {
        throw CommandFailure(msg::kEvalShaNetworkError, written, FailureKind::network);
    }
    const std::string_view text = text_of(reply);
    // Decides both the retry flag and the kind: a text that mentions kNoScript counts as no_script
    // only if the error also proves that nothing ran.
    const bool may_have_run = !error_means_nothing_ran(text);
    if (text.find(msg::kNoScript) != std::string_view::npos) {
        throw CommandFailure(msg::kNoScript, may_have_run,
                             may_have_run ? FailureKind::script_error : FailureKind::no_script);
    }
    throw CommandFailure(std::string(msg::kLuaErrorPrefix).append(text), may_have_run, FailureKind::script_error);
}

}  // namespace

std::vector<std::int64_t> evalsha_result(const redisReply* reply, bool written) {
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
        throw_evalsha_failure(reply, written);
    }
    switch (reply->type) {
        case REDIS_REPLY_ARRAY: {
            std::vector<std::int64_t> values(reply->elements);
            for (std::size_t i = 0; i < reply->elements; ++i) {
                values[i] = element_value(reply->element[i]);
            }
            return values;
        }
        case REDIS_REPLY_INTEGER:
            return {static_cast<std::int64_t>(reply->integer)};
        default:
            // The script ran and returned it.
            throw CommandFailure(msg::kUnexpectedReply, true, FailureKind::unexpected_reply);
    }
}

ReplyPtr evalsha_reply(ReplyPtr reply, bool written) {
    // The failure copies the error text, so it stays readable after this reply is released by the
    // throw.
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
        throw_evalsha_failure(reply.get(), written);
    }
    return reply;
}

// Relies on throw_evalsha_failure using kNoScript alone as the message, with no prefix. The flag
// is needed too, because the same message is thrown when the script may have run.
bool script_was_lost(const CommandFailure& failure) noexcept {
    return std::string_view(failure.what()) == msg::kNoScript && !failure.server_may_have_run();
}

std::int64_t leading_int64(const char* text, std::size_t length) noexcept {
    std::size_t i = 0;
    while (i < length && is_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude unsigned; the negative side holds one more.
    const std::uint64_t limit = negative
        ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
        : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    bool any_digit = false;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so the magnitude never wraps. For a positive number at
        // 922337203685477580, a next digit 7 passes, while 8 lowers the bound to
        // 922337203685477579 and returns 0; after a minus sign 8 still passes.
        if (magnitude > (limit - digit) / 10) {
            return 0;  // out of range
        }
        magnitude = magnitude * 10 + digit;
        any_digit = true;
    }
    if (!any_digit) {
        return 0;
    }
    if (negative) {
        // The magnitude of the minimum does not fit in a positive int64, so it cannot be cast and
        // negated like the others.
        return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace velk
