/*
 * Turns client options into a pool of open connections and runs PING, SCRIPT LOAD and EVALSHA on
 * it. Each command is a small body given to run_with_retry: it queues the command on the
 * connection it receives, exchanges it for a reply and converts that reply into a result or an
 * exception. Options are checked before the log or a connection is touched. eval_script builds on
 * the other calls: it hashes the keys, runs the script by its SHA, and loads the script for one
 * more run when the server does not have it.
 */
#include "client/redis_client.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "client/key_hash.hpp"
#include "client/replies.hpp"
#include "client/retry.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"
#include "logging/setup.hpp"

namespace velk {
namespace {

// Refuses settings that cannot work, before anything else happens.
const ClientOptions& checked(const ClientOptions& options) {
    if (options.port < 0 || options.port > 65535) {
        throw std::invalid_argument(msg::kPortOutOfRange);
    }
    // A count below 1 would either wait forever for a lease or try to open
    // an enormous number of connections.
    if (options.pool_size < 1) {
        throw std::invalid_argument(msg::kPoolSizeTooSmall);
    }
    if (options.timeout_ms < 0) {
        throw std::invalid_argument(msg::kTimeoutNegative);
    }
    if (options.db < 0) {
        throw std::invalid_argument(msg::kDbNegative);
    }
    // A password alone is accepted; only a username without one is refused.
    if (options.username && !options.password) {
        throw std::invalid_argument(msg::kUsernameWithoutPassword);
    }
    const TlsOptions& tls = options.tls_options;
    // TLS settings with TLS switched off are refused, not ignored, so nobody believes a plain
    // connection is encrypted.
    if (!options.tls && (tls.ca_file || tls.cert_file || tls.key_file || tls.server_name)) {
        throw std::invalid_argument(msg::kTlsOptionsWithoutTls);
    }
    if (!log::parse_level(options.log_level)) {
        throw std::invalid_argument(msg::kLogLevelInvalid);
    }
    return options;
}

// Moves the strings out of `options`, so the host, socket path and credentials must not be read
// from it afterwards; the log settings and TLS options stay intact.
Endpoint endpoint_of(ClientOptions& options) {
    Endpoint endpoint;
    endpoint.host = std::move(options.host);
    endpoint.port = options.port;
    endpoint.timeout_ms = options.timeout_ms;
    endpoint.unix_socket = std::move(options.unix_socket);
    endpoint.username = std::move(options.username);
    endpoint.password = std::move(options.password);
    endpoint.db = options.db;
    if (options.tls) {
        // Takes the host from `endpoint`, because options.host has already been moved from.
        endpoint.tls = TlsContext::create(options.tls_options, endpoint.host);
    }
    return endpoint;
}

}  // namespace

// Members are initialized in the order the class declares them, so pool_size_ comes first and
// checked() runs before endpoint_of() empties the strings. Declaring pool_ ahead of pool_size_
// would build the endpoint from unchecked options.
RedisClient::RedisClient(ClientOptions options)
    : pool_size_(static_cast<std::size_t>(checked(options).pool_size)),
      timeout_ms_(options.timeout_ms),
      interrupt_check_(options.interrupt_check),
      pool_(endpoint_of(options)) {
    // The dereference relies on checked() having refused every level that parse_level cannot read.
    log::setup_logging(options.log_file, options.enable_console_logging, *log::parse_level(options.log_level));
    if (options.enable_console_logging) {
        log::debug(msg::kInitializingClient, pool_size_);
    }
    // Comes last so that the log is already set up while connections are opened; a failure here
    // leaves the constructor as an exception.
    pool_.open(pool_size_);
}

namespace {

ClientOptions options_of(std::string host, int port, int pool_size, int timeout_ms, const std::string& log_file,
                         bool enable_console_logging) {
    ClientOptions options;
    options.host = std::move(host);
    options.port = port;
    options.pool_size = pool_size;
    options.timeout_ms = timeout_ms;
    options.log_file = log_file;
    options.enable_console_logging = enable_console_logging;
    return options;
}

}  // namespace

// Settings without a parameter here, such as credentials, database and TLS, keep their
// ClientOptions defaults.
RedisClient::RedisClient(std::string host, int port, int pool_size, int timeout_ms,
                         const std::string& log_file, bool enable_console_logging)
    : RedisClient(options_of(std::move(host), port, pool_size, timeout_ms, log_file, enable_console_logging)) {}

void RedisClient::close() noexcept { pool_.close(); }

// PING changes nothing on the server, so it can be repeated after any failure, even when an
// earlier one may have arrived.
std::string RedisClient::ping() {
    log::debug(msg::kExecutingPing);
    return run_with_retry(pool_, RetryRule::every_failure, interrupt_check_, [this](redisContext& connection) {
        require_appended(redisAppendCommand(&connection, "PING"));
        const Exchange sent = exchange(connection, timeout_ms_, interrupt_check_);
        return ping_result(sent.reply.get());
    });
}

std::string RedisClient::load_script(std::string_view script) {
    log::debug(msg::kLoadScript, script.size());
    // Loading the same script twice stores it under the same SHA, which is why every failure may
    // be retried.
    return run_with_retry(pool_, RetryRule::every_failure, interrupt_check_, [this, script](redisContext& connection) {
        // Binary-safe: the script goes with its length, so a NUL byte in it
        // cannot cut it short.
        require_appended(redisAppendCommand(&connection, "SCRIPT LOAD %b", script.data(), script.size()));
        const Exchange sent = exchange(connection, timeout_ms_, interrupt_check_);
        std::string sha = script_load_result(sent.reply.get());
        log::debug(msg::kScriptCached, sha);
        return sha;
    });
}

namespace {

// The hashed keys of one eval_script call, all of one length, in one buffer.
class HashedKeys {
public:
    // Writes prefix and hex digest back to back without separators. With a 3-byte prefix and 64
    // hex digits each key takes 67 bytes: two keys fill 134, and key 1 starts at offset 67.
    HashedKeys(const std::vector<std::string>& keys, std::string_view prefix)
        : key_length_(prefix.size() + kSha256HexLength), count_(keys.size()),
          buffer_(key_length_ * keys.size()) {
        char* out = buffer_.data();
        for (const std::string& key : keys) {
            // An empty view may hold a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (!prefix.empty()) {
                std::memcpy(out, prefix.data(), prefix.size());
            }
            write_sha256_hex(out + prefix.size(), key);
            out += key_length_;
        }
    }

    std::size_t size() const noexcept { return count_; }
    // The view points into buffer_, so it is valid only while this object lives; `i` is not
    // checked against size().
    std::string_view operator[](std::size_t i) const noexcept {
        return std::string_view(buffer_.data() + i * key_length_, key_length_);
    }

private:
    // Must stay declared before buffer_, whose size is computed from it.
    std::size_t key_length_;
    std::size_t count_;
    ScratchBuffer<1024> buffer_;
};

}  // namespace

// Sends the keys as given; only eval_script hashes and prefixes them.
std::vector<std::int64_t> RedisClient::eval_sha(std::string_view sha,
                                                const std::vector<std::string>& keys,
                                                const std::vector<std::int64_t>& args) {
    return run_eval_sha(sha, keys, args);
}

template <typename Keys>
std::vector<std::int64_t> RedisClient::run_eval_sha(std::string_view sha, const Keys& keys,
                                                    const std::vector<std::int64_t>& args) {
    log::debug(msg::kEvalSha, keys.size(), args.size(), sha);
    // Built once, outside the retried body, so each attempt sends the same bytes.
    const EvalShaCommand command(sha, keys, args);
    // A script may write, so unlike PING it is not repeated once the server may have run it.
    return run_with_retry(pool_, RetryRule::unless_server_may_have_run, interrupt_check_, [&](redisContext& connection) {
        require_appended(redisAppendFormattedCommand(&connection, command.data(), command.size()));
        const Exchange sent = exchange(connection, timeout_ms_, interrupt_check_);
        // The written flag goes along because a missing reply alone does not tell whether the
        // command had left the client.
        return evalsha_result(sent.reply.get(), sent.written);
    });
}

std::vector<std::int64_t> RedisClient::eval_script(std::string_view script_sha,
                                                   std::string_view script_content,
                                                   const std::vector<std::string>& keys,
                                                   const std::vector<std::int64_t>& args,
                                                   std::string_view key_prefix) {
    // Hashed once and used for both runs below.
    const HashedKeys hashed(keys, key_prefix);
    try {
        return run_eval_sha(script_sha, hashed, args);
    } catch (const CommandFailure& failure) {
        // Only a script the server certainly did not run is loaded and run
        // again: an error that merely mentions NOSCRIPT may come from the
        // script itself.
        if (std::string_view(failure.what()) != msg::kNoScript || failure.server_may_have_run()) {
            throw;
        }
    }
    // The server lost the script: store it again and run it once more.
    log::warn(msg::kNoScriptReloading);
    // The returned SHA is not used: the second run asks for script_sha again, so that must be the
    // SHA of script_content. A NOSCRIPT from the second run goes to the caller, with no further
    // reload.
    load_script(script_content);
    return run_eval_sha(script_sha, hashed, args);
}

}  // namespace velk
