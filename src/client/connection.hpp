// One blocking hiredis connection and its replies, each under scoped ownership.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <memory>
#include <string>

#include <hiredis/hiredis.h>

namespace velk {

struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
    void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Where and how to connect.
struct Endpoint {
    std::string host;
    int port = 6379;
    int timeout_ms = 200;
};

// Splits milliseconds into whole seconds and the remainder in microseconds.
timeval to_timeval(int timeout_ms);

// Opens one connection; throws CommandFailure "Redis Connection Failed: ..."
// with hiredis's error text.
ContextPtr connect(const Endpoint& endpoint);

// Sends a command given as an argument vector with explicit lengths and waits
// for its reply; an empty pointer means hiredis had no reply (network error).
ReplyPtr command_argv(redisContext& context, int argc, const char** argv, const std::size_t* lengths);

// Same, for commands written as a hiredis format text.
ReplyPtr command(redisContext& context, const char* format, ...);

}  // namespace velk
