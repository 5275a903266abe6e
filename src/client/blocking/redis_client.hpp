// The engine's client: a pool of connections to one Redis server and the
// commands run on it under the retry policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/errors.hpp"
#include "client/core/master_watch.hpp"
#include "client/core/options.hpp"
#include "client/blocking/pool.hpp"
#include "client/core/replies.hpp"
#include "client/core/script_client.hpp"

namespace velk {

class RedisClient final : public ScriptClient {
public:
    // Checks the options (std::invalid_argument for a port outside 0-65535,
    // a pool_size below 1 or a negative timeout_ms, before anything else),
    // sets up the process-wide log, then opens `pool_size` connections one
    // after another. Throws CommandFailure when a connection cannot be opened.
    explicit RedisClient(ClientOptions options);
    RedisClient(std::string host, int port, int pool_size, int timeout_ms,
                const std::string& log_file, bool enable_console_logging);
    ~RedisClient() override;

    void close() noexcept override;

    std::string ping() override;
    std::string load_script(std::string_view script) override;
    std::vector<std::int64_t> eval_sha(std::string_view sha, const std::vector<std::string>& keys,
                                       const std::vector<std::int64_t>& args) override;
    std::vector<std::int64_t> eval_script(std::string_view script_sha, std::string_view script_content,
                                          const std::vector<std::string>& keys,
                                          const std::vector<std::int64_t>& args,
                                          std::string_view key_prefix) override;
    // Defined with the pipeline's other code.
    std::vector<PipelineOutcome> run_pipeline(const PipelineBatch& batch) override;
    ReplyPtr eval_sha_reply(std::string_view sha, const std::vector<std::string>& keys,
                            const std::vector<std::string_view>& args) override;
    ReplyPtr eval_script_reply(std::string_view script_sha, std::string_view script_content,
                               const std::vector<std::string>& keys, const std::vector<std::string_view>& args,
                               std::string_view key_prefix) override;

    ConnectionPool& pool() noexcept { return pool_; }

private:
    // EVALSHA for any indexable list of byte strings, with its debug record
    // and under the retry policy; `read` turns the reply into the result.
    template <typename Keys, typename Args, typename Read>
    ResultOf<Read> run_eval_sha(std::string_view sha, const Keys& keys, const Args& args, Read read);
    // The same with hashed keys, storing the script again when the server
    // lost it.
    template <typename Args, typename Read>
    ResultOf<Read> run_eval_script(std::string_view script_sha, std::string_view script_content,
                         const std::vector<std::string>& keys, const Args& args, std::string_view key_prefix,
                         Read read);

    std::size_t pool_size_;
    int timeout_ms_;
    InterruptCheck interrupt_check_;
    ConnectionPool pool_;
    // Set with Sentinels: follows the master they name (after the pool, so
    // destroyed before it).
    std::unique_ptr<MasterWatch> follower_;
};

}  // namespace velk
