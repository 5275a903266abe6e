/*
 * Finds the endpoint of the current master by asking the configured Sentinels in order. Each one
 * is asked for the service's address, and the server it names must then confirm with ROLE that it
 * is a master. Any failure moves on to the next Sentinel and replaces the reason kept in `why`, so
 * the final exception carries the last one. Without Sentinels, master_endpoint uses the configured
 * host and port.
 */
#include "client/sentinel/discovery.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "client/core/errors.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

// One command on a new connection to `endpoint`: its reply, or why none came
// (an error reply sets `replied`, when given).
ReplyPtr ask(const Endpoint& endpoint, const char* format, const std::string& argument, std::string& why,
             InterruptCheck check, bool* replied) {
    ContextPtr connection = open_connection(endpoint);
    if (!connection) {
        why = msg::kAllocationFailure;
        return nullptr;
    }
    if (connection->err != 0) {
        why = connection->errstr;
        return nullptr;
    }
    // An empty argument stands for a format without a placeholder, such as ROLE; %b consumes a
    // pointer and a length.
    if (argument.empty()) {
        require_appended(redisAppendCommand(connection.get(), format));
    } else {
        require_appended(redisAppendCommand(connection.get(), format, argument.data(), argument.size()));
    }
    Exchange sent = exchange(*connection, endpoint.timeout_ms, check);
    if (!sent.reply) {
        // Copied into the caller's string, since errstr is part of the connection that closes on
        // return.
        why = connection->errstr;
        return nullptr;
    }
    if (sent.reply->type == REDIS_REPLY_ERROR) {
        why.assign(sent.reply->str, sent.reply->len);
        if (replied != nullptr) {
            *replied = true;
        }
        return nullptr;
    }
    // The reply is a member of `sent`, not a local of its own, so returning it needs the explicit
    // move.
    return std::move(sent.reply);
}

// Gives an empty view for other reply types, which then never equals "master".
std::string_view text_of(const redisReply* reply) noexcept {
    return reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS
               ? std::string_view(reply->str, reply->len)
               : std::string_view();
}

}  // namespace

Endpoint discover_master(const ClientOptions& options, InterruptCheck check, bool* answered) {
    std::string why = msg::kSentinelNoneAnswered;
    bool any_answered = false;
    for (const SentinelAddress& sentinel : *options.sentinels) {
        ClientOptions sentinel_options = options;
        // Sentinels have their own credentials, so the data server's are replaced even when none
        // are set for Sentinels.
        sentinel_options.username = options.sentinel_username;
        sentinel_options.password = options.sentinel_password;
        sentinel_options.db = 0;
        const Endpoint at_sentinel = endpoint_for(sentinel_options, sentinel.host, sentinel.port);
        // An error reply gives no `named` but still sets any_answered: that Sentinel was
        // reachable.
        const ReplyPtr named =
            ask(at_sentinel, "SENTINEL get-master-addr-by-name %b", *options.service_name, why, check, &any_answered);
        if (!named) {
            continue;
        }
        any_answered = true;
        if (named->type != REDIS_REPLY_ARRAY || named->elements != 2) {
            why = fmt::format(msg::kSentinelUnknownService, sentinel.host, sentinel.port);
            continue;
        }
        const std::string host(text_of(named->element[0]));
        const std::string port_text(text_of(named->element[1]));
        const int port = std::atoi(port_text.c_str());
        // Built from the original options, so ROLE is asked with the data server's credentials and
        // database.
        Endpoint master = endpoint_for(options, host, port);
        // A Sentinel that has not yet seen a failover names the old master.
        const ReplyPtr role = ask(master, "ROLE", std::string(), why, check, nullptr);
        if (!role) {
            continue;
        }
        if (role->type != REDIS_REPLY_ARRAY || role->elements == 0 || text_of(role->element[0]) != "master") {
            why = fmt::format(msg::kSentinelNamedNotMaster, sentinel.host, sentinel.port, host, port);
            continue;
        }
        return master;
    }
    // Written only when the search fails; on success the caller's flag is left as it was.
    if (answered != nullptr) {
        *answered = any_answered;
    }
    throw CommandFailure(fmt::format(msg::kSentinelNoMaster, *options.service_name, why), false,
                         FailureKind::connect);
}

Endpoint master_endpoint(const ClientOptions& options) {
    if (options.sentinels) {
        return discover_master(options, options.interrupt_check);
    }
    return endpoint_for(options, options.host, options.port);
}

}  // namespace velk
