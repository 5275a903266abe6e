/*
 * Stores a script under the shared retry policy: each attempt sends SCRIPT LOAD on a leased
 * connection and takes the digest from the reply.
 */
#include "client/core/script_client.hpp"

#include "client/core/commands.hpp"
#include "client/core/replies.hpp"
#include "client/core/retry.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {

std::string store_script(ConnectionPool& pool, std::string_view script, int timeout_ms, InterruptCheck check,
                         MasterWatch* watch) {
    // Loading a script twice gives the same digest, so even an attempt the server may have run is
    // repeated.
    return run_with_retry(
        pool, RetryRule::every_failure, check,
        [&](redisContext& connection) {
            append_script_load(connection, script);
            const Exchange sent = exchange(connection, timeout_ms, check);
            std::string sha = script_load_result(sent.reply.get());
            log::debug(msg::kScriptCached, sha);
            return sha;
        },
        watch);
}

}  // namespace velk
