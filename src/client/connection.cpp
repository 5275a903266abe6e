#include "client/connection.hpp"

#include <cstdarg>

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

ContextPtr connect(const Endpoint& endpoint) {
    ContextPtr context(
        redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, to_timeval(endpoint.timeout_ms)));
    if (!context) {
        throw CommandFailure(fmt::format(msg::kConnectionFailed, msg::kAllocationFailure));
    }
    if (context->err != 0) {
        throw CommandFailure(fmt::format(msg::kConnectionFailed, context->errstr));
    }
    return context;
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
