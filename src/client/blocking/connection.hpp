// One hiredis connection and its replies, each under scoped ownership, and
// the one routine that sends a command and waits for its reply.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <hiredis/hiredis.h>

#include "client/core/errors.hpp"
#include "client/core/resp_reader.hpp"

namespace velk {

struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// Replies come from ReplyReader, at any depth: freed without recursion.
struct ReplyDeleter {
    void operator()(redisReply* reply) const noexcept { free_reply(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

class TlsContext;

// Where and how to connect, and what every new connection does before it
// serves a command.
struct Endpoint {
    std::string host;
    int port = 6379;
    int timeout_ms = 200;                    // 0: no limit
    std::string unix_socket;                 // set: connect here; host and port unused
    std::optional<std::string> username;     // AUTH as this ACL user (with a password)
    std::optional<std::string> password;     // AUTH with this password
    int db = 0;                              // SELECT this database unless 0
    std::shared_ptr<const TlsContext> tls;   // set: speak TLS
};

// Splits milliseconds into whole seconds and the remainder in microseconds.
timeval to_timeval(int timeout_ms);

// A point on the monotonic clock, in milliseconds; kNoDeadline: none.
using Deadline = std::int64_t;
inline constexpr Deadline kNoDeadline = -1;

// Now on the monotonic clock, in milliseconds.
std::int64_t monotonic_ms() noexcept;

// The deadline `timeout_ms` from now (0: none).
Deadline deadline_after(int timeout_ms) noexcept;

// Waits until the connection's socket is ready for `events` (poll flags) or
// the deadline passes, waiting again for what is left after a signal; a
// signal, and every kInterruptCheckMs of waiting, is reported to `check`,
// which may end the wait with Interrupted.
// False, with the connection marked failed, on time-out or a socket error.
bool wait_ready(redisContext& context, short events, Deadline deadline, InterruptCheck check);

// Opens one connection, starts TLS, and authenticates and selects the
// database when asked: all of it (connect, handshake and set-up commands)
// ends within the endpoint's timeout of the start. Its socket is then
// non-blocking, so that `exchange` alone decides how long a command may
// wait. A connection that could not be opened or set up comes back in
// hiredis's error state with the reason (its commands fail at once, without
// I/O; the reason never holds the password); null only when hiredis could
// not allocate a context.
// Connects to a Unix socket and hands it to hiredis, which would send the
// kernel one byte past a path that fills sockaddr_un (it copies the path
// without its closing NUL and passes the whole structure). `wait`: a
// blocking connect bounded by `timeout_ms` (0: no limit); otherwise one that
// does not wait. A failure is the context's error.
redisContext* connect_unix_socket(const std::string& path, int timeout_ms, bool wait);
ContextPtr open_connection(const Endpoint& endpoint);

// Same, for construction: throws CommandFailure "Redis Connection Failed: ..."
// with hiredis's error text instead of returning a failed connection.
ContextPtr connect(const Endpoint& endpoint);

// Whether the next command may run on this connection as it is: it has met
// no error, holds no unread bytes, and the server has not closed it or sent
// anything unasked while it sat idle. Costs no round trip.
bool is_reusable(redisContext& context) noexcept;

// Puts a connection into the error state, so its next command fails at once
// and the pool re-opens it before any later use.
void mark_failed(redisContext& context, const char* why) noexcept;

// Takes the status of a redisAppendCommand...: hiredis buffers a command only
// when it can allocate the room, and nothing is sent otherwise.
inline void require_appended(int status) {
    if (status != REDIS_OK) {
        throw std::bad_alloc();
    }
}

// Takes the next reply from the bytes the connection has read, if they hold
// a whole one (`reply` stays empty otherwise; what has come of it is kept in
// `reader`). False when they are not RESP or memory ran out, with the
// connection marked failed.
bool read_reply(redisContext& context, ReplyReader& reader, ReplyPtr& reply) noexcept;

// What became of one command.
struct Exchange {
    ReplyPtr reply;        // empty: no reply (network error, timeout)
    bool written = false;  // the whole command reached the socket
};

// Writes the command hiredis holds buffered (from redisAppendCommand and the
// like) and waits for its reply. The write and the wait together end at a
// deadline `timeout_ms` (0: none) after the start, however many signals
// interrupt them; a signal that interrupts a wait is reported to `check`,
// which may end the call with Interrupted. Every failure, and every exit by
// an exception or a thread's unwinding, leaves the connection in the error
// state: a late reply is never read.
Exchange exchange(redisContext& context, int timeout_ms, InterruptCheck check);

// Same, ending at `deadline` instead.
Exchange exchange_until(redisContext& context, Deadline deadline, InterruptCheck check);

// `text` with `secret` replaced by a placeholder, and any start of it (of 4
// characters or more, or the whole of a shorter secret) that ends the text
// or a quoted argument: what is left where the server or a fixed-size buffer
// cut an echoed argument short.
std::string redacted(std::string text, const std::string& secret);

}  // namespace velk
