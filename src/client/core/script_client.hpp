// What every client offers: the single-node RedisClient and the
// ClusterClient alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/blocking/connection.hpp"
#include "client/core/errors.hpp"
#include "client/core/master_watch.hpp"
#include "client/blocking/pool.hpp"
#include "client/pipeline/batch.hpp"

namespace velk {

// SCRIPT LOAD on a connection of `pool` under the retry policy (each attempt
// within `timeout_ms`); the digest the server computed. Both clients store
// scripts through this.
std::string store_script(ConnectionPool& pool, std::string_view script, int timeout_ms, InterruptCheck check,
                         MasterWatch* watch = nullptr);

class ScriptClient {
public:
    virtual ~ScriptClient() = default;

    // Closes every connection now; later calls fail with "Client is shutting
    // down", calls in flight finish or fail cleanly. Idempotent.
    virtual void close() noexcept = 0;

    virtual std::string ping() = 0;
    // Stores the script and returns the digest the server computed.
    virtual std::string load_script(std::string_view script) = 0;
    // A script runs at most once per call: an attempt is repeated only when
    // the server certainly did not run it.
    virtual std::vector<std::int64_t> eval_sha(std::string_view sha, const std::vector<std::string>& keys,
                                               const std::vector<std::int64_t>& args) = 0;
    // EVALSHA with each key sent as `key_prefix` + hex SHA-256 of the key; a
    // script the server lost is stored again from `script_content` and run
    // once more.
    virtual std::vector<std::int64_t> eval_script(std::string_view script_sha, std::string_view script_content,
                                                  const std::vector<std::string>& keys,
                                                  const std::vector<std::int64_t>& args,
                                                  std::string_view key_prefix) = 0;

    // The same two calls for a caller that takes any value: each argument
    // goes as its bytes, and the reply comes back as the server gave it
    // (nil included). A missing reply or an error reply fails as above.
    virtual ReplyPtr eval_sha_reply(std::string_view sha, const std::vector<std::string>& keys,
                                    const std::vector<std::string_view>& args) = 0;
    virtual ReplyPtr eval_script_reply(std::string_view script_sha, std::string_view script_content,
                                       const std::vector<std::string>& keys,
                                       const std::vector<std::string_view>& args,
                                       std::string_view key_prefix) = 0;

    // Runs every call of `batch` in one round trip (one per attempt), each at
    // most once and by the single call's retry policy: one outcome per call,
    // in order. An empty batch sends nothing. Throws ClientClosed when the
    // client was closed before anything was sent.
    virtual std::vector<PipelineOutcome> run_pipeline(const PipelineBatch& batch) = 0;

protected:
    ScriptClient() = default;
    ScriptClient(const ScriptClient&) = delete;
    ScriptClient& operator=(const ScriptClient&) = delete;
};

}  // namespace velk
