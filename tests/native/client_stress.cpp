// More threads than connections on one RedisClient against a real
// redis-server: every reply checked, every lease given back, and the pool's
// connections the same ones at the end as at the start.
//
// Usage: velk_client_stress [PORT]   (else VELK_TEST_REDIS_PORT; see with_redis.sh)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include "client/core/errors.hpp"
#include "client/pipeline/batch.hpp"
#include "client/blocking/redis_client.hpp"
#include "support.hpp"

namespace {

using velk_test::describe;
using velk_test::Failures;
using velk_test::port_from;

constexpr int kThreads = 16;
constexpr int kPoolSize = 4;
constexpr int kRounds = 500;  // per thread, four commands and a pipeline of two each
constexpr int kTimeoutMs = 5000;
constexpr auto kTimeLimit = std::chrono::seconds(200);
// Past this the threads are taken to be stuck (a lease never given back).
constexpr auto kStuckLimit = kTimeLimit + std::chrono::seconds(30);

// Counts per key, and echoes a token unique to the call so that a reply
// handed to the wrong caller cannot pass for the right one. The token comes
// back as a string, read as a number by the client.
constexpr char kScript[] = "return {redis.call('INCR', KEYS[1]), ARGV[1]}";
constexpr char kPrefix[] = "stress:";

std::string hex_digest(const EVP_MD* md, std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

// A plain hiredis connection of the test's own, beside the client's pool.
struct SideConnection {
    SideConnection(int port) {
        const timeval timeout{5, 0};
        context = redisConnectWithTimeout("127.0.0.1", port, timeout);
        if (context == nullptr || context->err != 0) {
            throw std::runtime_error("side connection failed");
        }
        redisSetTimeout(context, timeout);
    }
    ~SideConnection() { redisFree(context); }
    SideConnection(const SideConnection&) = delete;
    SideConnection& operator=(const SideConnection&) = delete;

    // Runs a command and returns its string or status reply.
    std::string text(const char* command) {
        auto* reply = static_cast<redisReply*>(redisCommand(context, command));
        if (reply == nullptr) {
            throw std::runtime_error(std::string("no reply to ") + command);
        }
        std::string result;
        const bool ok = reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS;
        if (ok) {
            result.assign(reply->str, reply->len);
        }
        freeReplyObject(reply);
        if (!ok) {
            throw std::runtime_error(std::string("unexpected reply to ") + command);
        }
        return result;
    }

    // The ids of the server's connections other than this one.
    std::set<std::string> other_client_ids() {
        const std::string own = std::to_string(integer("CLIENT ID"));
        std::set<std::string> ids;
        std::istringstream lines(text("CLIENT LIST"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("id=", 0) != 0) {
                continue;
            }
            std::string id = line.substr(3, line.find(' ') - 3);
            if (id != own) {
                ids.insert(std::move(id));
            }
        }
        return ids;
    }

    long long integer(const char* command) {
        auto* reply = static_cast<redisReply*>(redisCommand(context, command));
        if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER) {
            if (reply) freeReplyObject(reply);
            throw std::runtime_error(std::string("no integer reply to ") + command);
        }
        const long long value = reply->integer;
        freeReplyObject(reply);
        return value;
    }

    redisContext* context = nullptr;
};

struct Run {
    velk::RedisClient& client;
    SideConnection& side;  // used by thread 0 alone while the threads run
    Failures& failures;
    std::string sha;
    std::chrono::steady_clock::time_point deadline;
};

// One thread's work. Its counter is reached two ways, by the hashed name
// through eval_sha and by the plain name through eval_script, and must count
// 1, 2, 3... with no step lost or repeated.
void hammer(Run& run, int thread) {
    const std::string name = "thread-" + std::to_string(thread);
    const std::string hashed = kPrefix + hex_digest(EVP_sha256(), name);
    const std::vector<std::string> hashed_keys{hashed};
    const std::vector<std::string> plain_keys{name};
    std::int64_t count = 0;
    int noscript = 0;

    const auto fail = [&](int round, const std::string& what) {
        run.failures.add(name + " round " + std::to_string(round) + ": " + what);
    };
    const auto check = [&](int round, const char* call, const std::vector<std::int64_t>& got,
                           std::int64_t token) {
        const std::vector<std::int64_t> want{count + 1, token};
        if (got != want) {
            fail(round, std::string(call) + " returned " + describe(got) + ", expected " + describe(want));
            return false;
        }
        ++count;
        return true;
    };

    for (int round = 0; round < kRounds; ++round) {
        if (std::chrono::steady_clock::now() > run.deadline) {
            fail(round, "time limit reached");
            return;
        }
        const std::int64_t token = std::int64_t{thread} * 1'000'000'000 + round * 4;
        try {
            if (thread == 0 && round == kRounds / 2) {
                // The server forgets the script while every thread is busy:
                // eval_script must store it again by itself.
                run.side.text("SCRIPT FLUSH");
            }

            const std::string pong = run.client.ping();
            if (pong != "PONG") {
                fail(round, "ping returned " + pong);
                return;
            }

            try {
                if (!check(round, "eval_sha", run.client.eval_sha(run.sha, hashed_keys, {token}), token)) {
                    return;
                }
            } catch (const velk::CommandFailure& failure) {
                // Only right while the script is flushed and not yet stored
                // again; the counter has not moved then.
                if (std::string_view(failure.what()) != "NOSCRIPT") {
                    throw;
                }
                ++noscript;
            }

            const std::vector<std::int64_t> got =
                run.client.eval_script(run.sha, kScript, plain_keys, {token + 1}, kPrefix);
            if (!check(round, "eval_script", got, token + 1)) {
                return;
            }

            const std::string loaded = run.client.load_script(kScript);
            if (loaded != run.sha) {
                fail(round, "load_script returned " + loaded);
                return;
            }

            // Both ways again, in one round trip, each once. A call that is
            // sent again (NOSCRIPT after a back-off) may run after the other,
            // so the two counts may come in either order.
            velk::PipelineBatch batch;
            batch.add_eval_sha(run.sha, hashed_keys, std::vector<std::int64_t>{token + 2}, false);
            batch.add_eval_script(run.sha, kScript, plain_keys, std::vector<std::int64_t>{token + 3}, kPrefix,
                                  false);
            std::vector<velk::PipelineOutcome> outcomes = run.client.run_pipeline(batch);
            if (outcomes.size() != 2) {
                fail(round, "the pipeline gave " + std::to_string(outcomes.size()) + " outcomes");
                return;
            }
            std::vector<std::int64_t> counts;
            for (std::size_t i = 0; i < outcomes.size(); ++i) {
                const velk::PipelineOutcome& outcome = outcomes[i];
                if (outcome.failure && i == 0 && std::string_view(outcome.failure->what()) == "NOSCRIPT") {
                    ++noscript;  // as for eval_sha above
                    continue;
                }
                if (outcome.failure) {
                    throw *outcome.failure;
                }
                const std::int64_t want_token = token + 2 + static_cast<std::int64_t>(i);
                if (outcome.values.size() != 2 || outcome.values[1] != want_token) {
                    fail(round, "pipelined call " + std::to_string(i) + " returned " + describe(outcome.values) +
                                    " for token " + std::to_string(want_token));
                    return;
                }
                counts.push_back(outcome.values[0]);
            }
            std::sort(counts.begin(), counts.end());
            for (const std::int64_t got : counts) {
                if (got != count + 1) {
                    fail(round, "the pipeline counted " + describe(counts) + " after " + std::to_string(count));
                    return;
                }
                ++count;
            }
        } catch (const std::exception& failure) {
            fail(round, std::string("threw: ") + failure.what());
            return;
        }
    }
    // eval_script counted twice every round, eval_sha too but for at most the
    // one that met the flushed script before this thread stored it again.
    if (count != 4 * kRounds - noscript || noscript > 1) {
        fail(kRounds, "counted " + std::to_string(count) + " with " + std::to_string(noscript) +
                          " NOSCRIPT failures");
    }
}

int run_test(int argc, char** argv) {
    const int port = port_from(argc, argv);
    const std::string dir = velk_test::temp_dir("velk-stress");
    const std::string log_file = dir + "/velk.log";

    // The client sets up the process-wide log, so it is built once, before
    // any thread runs a command.
    velk::RedisClient client("127.0.0.1", port, kPoolSize, kTimeoutMs, log_file, false);
    SideConnection side(port);
    Failures failures;

    const std::string sha = hex_digest(EVP_sha1(), kScript);
    if (client.load_script(kScript) != sha) {
        std::fprintf(stderr, "load_script did not return the script's SHA1 %s\n", sha.c_str());
        return 1;
    }
    // Each connection has been served once (first in, first out), so the
    // server lists all of them.
    for (int i = 0; i < kPoolSize; ++i) {
        client.ping();
    }
    const std::set<std::string> before = side.other_client_ids();

    Run run{client, side, failures, sha, std::chrono::steady_clock::now() + kTimeLimit};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(hammer, std::ref(run), t);
    }
    {
        // A thread waiting for a lease that never comes back would wait for
        // ever: end the process instead.
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!done_changed.wait_for(lock, kStuckLimit, [&] { return done; })) {
                std::fprintf(stderr, "FAIL threads still running after %lld s; client log in %s\n",
                             static_cast<long long>(kStuckLimit.count()), log_file.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
        });
        for (std::thread& thread : threads) {
            thread.join();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        done_changed.notify_one();
        watchdog.join();
    }

    std::vector<std::string> problems = failures.take();
    const std::size_t idle = client.pool().idle_count();
    const std::size_t size = client.pool().size();
    if (size != kPoolSize || idle != kPoolSize) {
        problems.push_back("pool holds " + std::to_string(size) + " connections, " +
                           std::to_string(idle) + " idle; expected " + std::to_string(kPoolSize) +
                           " and all idle");
    }
    const std::set<std::string> after = side.other_client_ids();
    if (before.size() != kPoolSize || after != before) {
        problems.push_back("server saw " + std::to_string(before.size()) + " pool connections before and " +
                           std::to_string(after.size()) +
                           " after, or other ones: healthy connections were re-opened or lost");
    }

    if (!velk_test::passed(problems, dir)) {
        return 1;
    }
    std::printf("client_stress: %d threads x %d rounds on %d connections, all replies right\n", kThreads,
                kRounds, kPoolSize);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return velk_test::run_main(run_test, argc, argv); }
