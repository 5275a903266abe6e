// The engine's client: a pool of connections to one Redis server and the
// commands run on it under the retry policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/pool.hpp"

namespace velk {

class RedisClient {
public:
    // Sets up the process-wide log, then opens `pool_size` connections one
    // after another. Throws std::invalid_argument for a pool_size below 1 and
    // CommandFailure when a connection cannot be opened.
    RedisClient(std::string host, int port, int pool_size, int timeout_ms,
                const std::string& log_file, bool enable_console_logging);

    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    std::string ping();
    std::string load_script(const std::string& script);
    std::vector<std::int64_t> eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                       const std::vector<std::int64_t>& args);
    std::vector<std::int64_t> eval_script(const std::string& script_sha,
                                          const std::string& script_content,
                                          const std::vector<std::string>& keys,
                                          const std::vector<std::int64_t>& args,
                                          const std::string& key_prefix);

    ConnectionPool& pool() noexcept { return pool_; }

private:
    std::size_t pool_size_;
    ConnectionPool pool_;
};

}  // namespace velk
