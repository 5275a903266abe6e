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

// Opens one connection with the endpoint's timeout bounding the connect and,
// afterwards, every send and every wait for a reply. A connection that could
// not be opened comes back in hiredis's error state (its commands fail at
// once, without I/O); null only when hiredis could not allocate a context.
ContextPtr open_connection(const Endpoint& endpoint);

// Same, for construction: throws CommandFailure "Redis Connection Failed: ..."
// with hiredis's error text instead of returning a failed connection.
ContextPtr connect(const Endpoint& endpoint);

// Whether the next command may run on this connection as it is: it has met
// no error, holds no unread bytes, and the server has not closed it or sent
// anything unasked while it sat idle. Costs no round trip.
bool is_reusable(const redisContext& context) noexcept;

// Puts a connection into the error state, so its next command fails at once.
void mark_failed(redisContext& context) noexcept;

// Sends a command given as an argument vector with explicit lengths and waits
// for its reply; an empty pointer means hiredis had no reply (network error).
ReplyPtr command_argv(redisContext& context, int argc, const char** argv, const std::size_t* lengths);

// Same, for commands written as a hiredis format text.
ReplyPtr command(redisContext& context, const char* format, ...);

}  // namespace velk
