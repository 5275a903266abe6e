#include "client/blocking/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <spdlog/fmt/fmt.h>

#include "client/tls/tls.hpp"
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

}  // namespace

timeval to_timeval(int timeout_ms) {
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    return tv;
}

std::int64_t monotonic_ms() noexcept { return now_ms(); }

Deadline deadline_after(int timeout_ms) noexcept { return timeout_ms > 0 ? now_ms() + timeout_ms : kNoDeadline; }

bool wait_ready(redisContext& context, short events, Deadline deadline, InterruptCheck check) {
    for (;;) {
        int wait_ms = -1;
        if (deadline != kNoDeadline) {
            const std::int64_t left = deadline - now_ms();
            if (left <= 0) {
                mark_failed(context, msg::kTimedOut);
                return false;
            }
            wait_ms = static_cast<int>(left);
        }
        // With a check, the wait is cut into slices: a signal that reached
        // another thread, or arrived just before the wait began, is seen too.
        if (check != nullptr && (wait_ms < 0 || wait_ms > kInterruptCheckMs)) {
            wait_ms = kInterruptCheckMs;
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
        if (check != nullptr && check()) {
            // The command's fate is unknown: the connection cannot be reused.
            mark_failed(context, msg::kInterrupted);
            throw Interrupted{};
        }
        // Interrupted by a signal, a slice over or woken early: wait for what is left.
    }
}

namespace {

// The server shows a newline of an echoed argument as a space.
bool shows_as(char shown, char secret) noexcept {
    return shown == secret || (shown == ' ' && (secret == '\r' || secret == '\n'));
}

}  // namespace

std::string redacted(std::string text, const std::string& secret) {
    if (secret.empty()) {
        return text;
    }
    const std::size_t shortest = std::min<std::size_t>(4, secret.size());
    const std::string_view placeholder = msg::kRedacted;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t matched = 0;
        while (matched < secret.size() && at + matched < text.size() &&
               shows_as(text[at + matched], secret[matched])) {
            ++matched;
        }
        // The longest match that is the whole secret, or a start of it cut
        // off at the end of the text or of a quoted argument.
        std::size_t cut = matched == secret.size() ? matched : 0;
        for (std::size_t n = matched; cut == 0 && n >= shortest && n > 0; --n) {
            if (at + n == text.size() || text[at + n] == '\'') {
                cut = n;
            }
        }
        if (cut > 0) {
            text.replace(at, cut, placeholder);
            at += placeholder.size();
        } else {
            ++at;
        }
    }
    return text;
}

redisContext* connect_unix_socket(const std::string& path, int timeout_ms, bool wait) {
    const auto failed = [](redisContext* context, int error) {
        if (context != nullptr) {
            mark_failed(*context, std::strerror(error));
        }
        return context;
    };
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
        return failed(redisConnectFd(-1), errno);
    }
    sockaddr_un address{};  // zeroed: the path's closing NUL is there whatever its length
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (wait && timeout_ms > 0) {
        // A listener whose backlog is full makes connect wait, up to this.
        const timeval timeout = to_timeval(timeout_ms);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    int connected;
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        const int error = errno;
        close(fd);
        return failed(redisConnectFd(-1), error);
    }
    redisContext* context = redisConnectFd(fd);
    if (context != nullptr && !wait) {
        context->flags &= ~REDIS_BLOCK;  // "would block" is "try again later", as for a non-blocking connect
    }
    return context;
}

namespace {

redisContext* connect_socket(const Endpoint& endpoint) {
    // A zero timeout means no limit, for the connect as well.
    const bool unlimited = endpoint.timeout_ms == 0;
    const timeval timeout = to_timeval(endpoint.timeout_ms);
    if (!endpoint.unix_socket.empty()) {
        return connect_unix_socket(endpoint.unix_socket, endpoint.timeout_ms, true);
    }
    return unlimited ? redisConnect(endpoint.host.c_str(), endpoint.port)
                     : redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, timeout);
}

// Runs one set-up command by `deadline`. No reply leaves the connection
// failed; so does an error reply when it matters, with the server's text
// less the password: a server or proxy that does not know AUTH echoes its
// arguments.
void set_up(redisContext& context, Deadline deadline, int appended, const std::optional<std::string>& password,
            bool error_reply_fails = true) {
    if (appended != REDIS_OK) {
        mark_failed(context, msg::kAllocationFailure);
        return;
    }
    const Exchange sent = exchange_until(context, deadline, nullptr);
    if (!error_reply_fails || !sent.reply || sent.reply->type != REDIS_REPLY_ERROR) {
        return;
    }
    std::string why(sent.reply->str, sent.reply->len);
    if (password) {
        // Redacted again once cut to hiredis's error buffer: the cut may end
        // inside the password.
        why = redacted(std::move(why), *password);
        why.resize(std::min(why.size(), sizeof context.errstr - 1));
        why = redacted(std::move(why), *password);
    }
    mark_failed(context, why.c_str());
}

}  // namespace

ContextPtr open_connection(const Endpoint& endpoint) {
    // One limit for the whole set-up: a peer that answers each step just in
    // time (or trickles bytes) must not stretch it.
    const Deadline deadline = deadline_after(endpoint.timeout_ms);
    ContextPtr context(connect_socket(endpoint));
    if (!context || context->err != 0) {
        return context;
    }
    if (!make_non_blocking(*context)) {
        mark_failed(*context, msg::kConnectionLost);
    }
    if (context->err == 0 && endpoint.tls) {
        endpoint.tls->start(*context, deadline);
    }
    const std::optional<std::string>& password = endpoint.password;
    if (context->err == 0 && password) {
        if (endpoint.username) {
            const std::string& user = *endpoint.username;
            set_up(*context, deadline,
                   redisAppendCommand(context.get(), "AUTH %b %b", user.data(), user.size(), password->data(),
                                      password->size()),
                   password);
        } else {
            set_up(*context, deadline,
                   redisAppendCommand(context.get(), "AUTH %b", password->data(), password->size()), password);
        }
    }
    if (context->err == 0 && endpoint.db != 0) {
        set_up(*context, deadline, redisAppendCommand(context.get(), "SELECT %d", endpoint.db), password);
    }
    if (context->err == 0 && endpoint.tls && !password && endpoint.db == 0) {
        // Under TLS 1.3 the server checks a client certificate only after the
        // client has finished its handshake: one round trip now makes a
        // refusal fail the connect rather than the first command.
        set_up(*context, deadline, redisAppendCommand(context.get(), "PING"), password, false);
    }
    return context;
}

ContextPtr connect(const Endpoint& endpoint) {
    ContextPtr context = open_connection(endpoint);
    if (!context) {
        throw CommandFailure(fmt::format(msg::kConnectionFailed, msg::kAllocationFailure), false,
                             FailureKind::connect);
    }
    if (context->err != 0) {
        throw CommandFailure(fmt::format(msg::kConnectionFailed, context->errstr), false, FailureKind::connect);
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

bool read_reply(redisContext& context, ReplyReader& reader, ReplyPtr& reply) noexcept {
    redisReply* whole = nullptr;
    switch (reader.next(*context.reader, whole)) {
        case ReplyReader::Status::reply:
            reply.reset(whole);
            return true;
        case ReplyReader::Status::incomplete:
            return true;
        case ReplyReader::Status::failed:
            break;
    }
    mark_failed(context, reader.failure());
    return false;
}

namespace {

// Marks the connection failed unless dismissed: an exchange left by an
// exception (Interrupted, bad_alloc) or by a thread's unwinding
// (pthread_exit at interpreter exit) has a command in flight, and its reply
// must never be read as the answer to another.
class FailUnlessReturned {
public:
    explicit FailUnlessReturned(redisContext& context) noexcept : context_(context) {}
    ~FailUnlessReturned() {
        if (armed_) {
            mark_failed(context_, msg::kExchangeAbandoned);
        }
    }
    FailUnlessReturned(const FailUnlessReturned&) = delete;
    FailUnlessReturned& operator=(const FailUnlessReturned&) = delete;
    void dismiss() noexcept { armed_ = false; }

private:
    redisContext& context_;
    bool armed_ = true;
};

Exchange exchange_steps(redisContext& context, Deadline deadline, InterruptCheck check) {
    Exchange result;
    int done = 0;
    for (;;) {
        if (redisBufferWrite(&context, &done) != REDIS_OK) {
            return result;
        }
        if (done) {
            break;
        }
        if (!wait_ready(context, POLLOUT, deadline, check)) {
            return result;
        }
    }
    result.written = true;
    ReplyReader reader;
    for (;;) {
        if (!read_reply(context, reader, result.reply)) {
            return result;  // not RESP: the connection is marked
        }
        if (result.reply) {
            return result;
        }
        if (!wait_ready(context, POLLIN, deadline, check) || redisBufferRead(&context) != REDIS_OK) {
            return result;
        }
    }
}

}  // namespace

Exchange exchange_until(redisContext& context, Deadline deadline, InterruptCheck check) {
    FailUnlessReturned guard(context);
    Exchange result = exchange_steps(context, deadline, check);
    guard.dismiss();
    return result;
}

Exchange exchange(redisContext& context, int timeout_ms, InterruptCheck check) {
    return exchange_until(context, deadline_after(timeout_ms), check);
}

}  // namespace velk
