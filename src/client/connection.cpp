#include "client/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <spdlog/fmt/fmt.h>

#include "client/tls.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

std::int64_t now_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// hiredis then treats "would block" as "try again later" instead of an error,
// and never waits by itself; the waits are exchange's, bounded by its deadline.
bool make_non_blocking(redisContext& context) noexcept {
    const int flags = fcntl(context.fd, F_GETFL);
    if (flags < 0 || fcntl(context.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return false;
    }
    context.flags &= ~REDIS_BLOCK;
    return true;
}

// Waits until the socket is ready for `events` or the deadline passes
// (deadline_ms < 0: no deadline). False, with the connection marked failed,
// on time-out or a socket error.
bool wait_ready(redisContext& context, short events, std::int64_t deadline_ms, InterruptCheck check) {
    for (;;) {
        int wait_ms = -1;
        if (deadline_ms >= 0) {
            const std::int64_t left = deadline_ms - now_ms();
            if (left <= 0) {
                mark_failed(context, msg::kTimedOut);
                return false;
            }
            wait_ms = static_cast<int>(left);
        }
        pollfd pfd{context.fd, events, 0};
        const int ready = poll(&pfd, 1, wait_ms);
        if (ready > 0) {
            return true;  // readable, writable, or an error the next I/O reports
        }
        if (ready < 0 && errno != EINTR) {
            mark_failed(context, msg::kConnectionLost);
            return false;
        }
        if (ready < 0 && check != nullptr && check()) {
            // The command's fate is unknown: the connection cannot be reused.
            mark_failed(context, msg::kInterrupted);
            throw Interrupted{};
        }
        // Interrupted by a signal or woken early: wait for what is left.
    }
}

}  // namespace

timeval to_timeval(int timeout_ms) {
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    return tv;
}

namespace {

redisContext* connect_socket(const Endpoint& endpoint) {
    // A zero timeout means no limit, for the connect as well.
    const bool unlimited = endpoint.timeout_ms == 0;
    const timeval timeout = to_timeval(endpoint.timeout_ms);
    if (!endpoint.unix_socket.empty()) {
        return unlimited ? redisConnectUnix(endpoint.unix_socket.c_str())
                         : redisConnectUnixWithTimeout(endpoint.unix_socket.c_str(), timeout);
    }
    return unlimited ? redisConnect(endpoint.host.c_str(), endpoint.port)
                     : redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, timeout);
}

// Runs one set-up command. No reply leaves the connection failed; so does an
// error reply when it matters, with the server's text (never the command's
// arguments: they hold secrets).
void set_up(redisContext& context, int timeout_ms, int appended, bool error_reply_fails = true) {
    if (appended != REDIS_OK) {
        mark_failed(context, msg::kAllocationFailure);
        return;
    }
    const Exchange sent = exchange(context, timeout_ms, nullptr);
    if (error_reply_fails && sent.reply && sent.reply->type == REDIS_REPLY_ERROR) {
        mark_failed(context, sent.reply->str);
    }
}

}  // namespace

ContextPtr open_connection(const Endpoint& endpoint) {
    ContextPtr context(connect_socket(endpoint));
    if (!context || context->err != 0) {
        return context;
    }
    if (endpoint.tls) {
        endpoint.tls->start(*context, endpoint.timeout_ms);
    }
    if (context->err == 0 && !make_non_blocking(*context)) {
        mark_failed(*context, msg::kConnectionLost);
    }
    if (context->err == 0 && endpoint.password) {
        const std::string& password = *endpoint.password;
        if (endpoint.username) {
            const std::string& user = *endpoint.username;
            set_up(*context, endpoint.timeout_ms,
                   redisAppendCommand(context.get(), "AUTH %b %b", user.data(), user.size(), password.data(),
                                      password.size()));
        } else {
            set_up(*context, endpoint.timeout_ms,
                   redisAppendCommand(context.get(), "AUTH %b", password.data(), password.size()));
        }
    }
    if (context->err == 0 && endpoint.db != 0) {
        set_up(*context, endpoint.timeout_ms, redisAppendCommand(context.get(), "SELECT %d", endpoint.db));
    }
    if (context->err == 0 && endpoint.tls && !endpoint.password && endpoint.db == 0) {
        // Under TLS 1.3 the server checks a client certificate only after the
        // client has finished its handshake: one round trip now makes a
        // refusal fail the connect rather than the first command.
        set_up(*context, endpoint.timeout_ms, redisAppendCommand(context.get(), "PING"), false);
    }
    return context;
}

ContextPtr connect(const Endpoint& endpoint) {
    ContextPtr context = open_connection(endpoint);
    if (!context) {
        throw CommandFailure(fmt::format(msg::kConnectionFailed, msg::kAllocationFailure));
    }
    if (context->err != 0) {
        throw CommandFailure(fmt::format(msg::kConnectionFailed, context->errstr));
    }
    return context;
}

bool is_reusable(redisContext& context) noexcept {
    if (context.err != 0 || context.fd < 0) {
        return false;  // broken in an earlier command, or never opened
    }
    const redisReader* reader = context.reader;
    if (reader != nullptr && reader->len > reader->pos) {
        return false;  // bytes beyond the last reply: they would be read as the next answer
    }
    // Idle, the socket must have nothing to read: data is a reply nobody
    // waits for any more, end-of-stream means the server closed it.
    char byte;
    ssize_t n;
    do {
        n = recv(context.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) {
        return false;  // the server closed it
    }
    // Bytes are waiting. Over TLS they may be the session's own messages (a
    // TLS 1.3 server sends session tickets after the handshake), which a read
    // consumes without any reply appearing; anything else marks the
    // connection as not reusable.
    if (redisBufferRead(&context) != REDIS_OK) {
        return false;
    }
    return reader == nullptr || reader->len == reader->pos;
}

void mark_failed(redisContext& context, const char* why) noexcept {
    if (context.err == 0) {
        context.err = REDIS_ERR_EOF;
        std::snprintf(context.errstr, sizeof context.errstr, "%s", why);
    }
}

Exchange exchange(redisContext& context, int timeout_ms, InterruptCheck check) {
    const std::int64_t deadline_ms = timeout_ms > 0 ? now_ms() + timeout_ms : -1;
    Exchange result;
    int done = 0;
    for (;;) {
        if (redisBufferWrite(&context, &done) != REDIS_OK) {
            return result;
        }
        if (done) {
            break;
        }
        if (!wait_ready(context, POLLOUT, deadline_ms, check)) {
            return result;
        }
    }
    result.written = true;
    for (;;) {
        void* reply = nullptr;
        if (redisGetReplyFromReader(&context, &reply) != REDIS_OK) {
            return result;  // not RESP: hiredis has marked the connection
        }
        if (reply != nullptr) {
            result.reply.reset(static_cast<redisReply*>(reply));
            return result;
        }
        if (!wait_ready(context, POLLIN, deadline_ms, check) || redisBufferRead(&context) != REDIS_OK) {
            return result;
        }
    }
}

}  // namespace velk
