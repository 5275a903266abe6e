#include "client/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <fmt/format.h>

#include "client/errors.hpp"
#include "logging/messages.hpp"

namespace velk {

timeval to_timeval(int timeout_ms) {
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    return tv;
}

ContextPtr open_connection(const Endpoint& endpoint) {
    const timeval timeout = to_timeval(endpoint.timeout_ms);
    ContextPtr context(redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, timeout));
    if (context && context->err == 0) {
        // A server that stops answering must not hold the caller forever.
        redisSetTimeout(context.get(), timeout);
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

bool is_reusable(const redisContext& context) noexcept {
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
    for (;;) {
        const ssize_t n = recv(context.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void mark_failed(redisContext& context) noexcept {
    context.err = REDIS_ERR_EOF;
    std::snprintf(context.errstr, sizeof context.errstr, "%s", msg::kConnectionLost);
}

ReplyPtr command_argv(redisContext& context, int argc, const char** argv, const std::size_t* lengths) {
    return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(&context, argc, argv, lengths)));
}

ReplyPtr command(redisContext& context, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    void* reply = redisvCommand(&context, format, ap);
    va_end(ap);
    return ReplyPtr(static_cast<redisReply*>(reply));
}

}  // namespace velk
