// The engine's client: a pool of connections to one Redis server and the
// commands run on it under the retry policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "client/errors.hpp"
#include "client/pool.hpp"
#include "client/tls.hpp"

namespace velk {

struct ClientOptions {
    std::string host = "127.0.0.1";
    int port = 6379;
    int pool_size = 5;
    int timeout_ms = 200;  // each connect, and each command's write and reply; 0: no limit
    std::string log_file = "velk_debug.log";
    bool enable_console_logging = false;
    // Applied to every connection the client opens or re-opens, before it
    // serves a command.
    std::optional<std::string> username;  // needs a password
    std::optional<std::string> password;
    int db = 0;
    std::string unix_socket;  // set: connect here; host and port unused
    bool tls = false;
    TlsOptions tls_options;   // only with tls
    // "debug" (every record), "info", "warning", "error" or "off".
    std::string log_level = "debug";
    // Asked between attempts and when a signal interrupts a wait; see errors.hpp.
    InterruptCheck interrupt_check = nullptr;
};

class RedisClient {
public:
    // Checks the options (std::invalid_argument for a port outside 0-65535,
    // a pool_size below 1 or a negative timeout_ms, before anything else),
    // sets up the process-wide log, then opens `pool_size` connections one
    // after another. Throws CommandFailure when a connection cannot be opened.
    explicit RedisClient(ClientOptions options);
    RedisClient(std::string host, int port, int pool_size, int timeout_ms,
                const std::string& log_file, bool enable_console_logging);

    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Closes every pooled connection now; later calls fail with "Client is
    // shutting down", calls in flight finish or fail cleanly. Idempotent.
    void close() noexcept;

    std::string ping();
    std::string load_script(std::string_view script);
    // A script runs at most once per call: an attempt is repeated only when
    // the server certainly did not run it.
    std::vector<std::int64_t> eval_sha(std::string_view sha, const std::vector<std::string>& keys,
                                       const std::vector<std::int64_t>& args);
    std::vector<std::int64_t> eval_script(std::string_view script_sha, std::string_view script_content,
                                          const std::vector<std::string>& keys,
                                          const std::vector<std::int64_t>& args,
                                          std::string_view key_prefix);

    ConnectionPool& pool() noexcept { return pool_; }

private:
    // EVALSHA for any indexable list of byte strings, with its debug record
    // and under the retry policy.
    template <typename Keys>
    std::vector<std::int64_t> run_eval_sha(std::string_view sha, const Keys& keys,
                                           const std::vector<std::int64_t>& args);

    std::size_t pool_size_;
    int timeout_ms_;
    InterruptCheck interrupt_check_;
    ConnectionPool pool_;
};

}  // namespace velk
