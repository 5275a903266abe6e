// Clients constructed and destroyed over and over while other threads run
// commands on a long-lived client: every construction replaces the
// process-wide logger that those commands write their records through. Every
// reply is checked; the sanitizer builds catch a record written through a
// logger that is being replaced or freed.
//
// Usage: velk_logger_swap [PORT]   (else VELK_TEST_REDIS_PORT; see with_redis.sh)
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/blocking/redis_client.hpp"
#include "support.hpp"

namespace {

using velk_test::describe;
using velk_test::Failures;
using velk_test::port_from;

constexpr int kWorkers = 4;
constexpr int kPoolSize = 4;
constexpr int kRounds = 300;  // per worker, three commands each
constexpr int kTimeoutMs = 5000;
constexpr auto kTimeLimit = std::chrono::seconds(200);

// Echoes its argument, so a reply handed to the wrong caller cannot pass.
constexpr char kScript[] = "return tonumber(ARGV[1])";

velk::ClientOptions options_for(int port, int pool_size, std::string log_file) {
    velk::ClientOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.pool_size = pool_size;
    options.timeout_ms = kTimeoutMs;
    options.log_file = std::move(log_file);
    return options;
}

void work(velk::RedisClient& client, const std::string& sha, int worker, Failures& failures,
          std::chrono::steady_clock::time_point deadline) {
    const std::vector<std::string> keys{"worker-" + std::to_string(worker)};
    for (int round = 0; round < kRounds; ++round) {
        const std::string where = "worker " + std::to_string(worker) + " round " + std::to_string(round) + ": ";
        if (std::chrono::steady_clock::now() > deadline) {
            failures.add(where + "time limit reached");
            return;
        }
        const std::int64_t token = std::int64_t{worker} * 1'000'000 + round * 2;
        try {
            const std::string pong = client.ping();
            if (pong != "PONG") {
                failures.add(where + "ping returned " + pong);
            }
            const std::vector<std::int64_t> by_sha = client.eval_sha(sha, {}, {token});
            if (by_sha != std::vector<std::int64_t>{token}) {
                failures.add(where + "eval_sha returned " + describe(by_sha));
            }
            const std::vector<std::int64_t> by_script = client.eval_script(sha, kScript, keys, {token + 1}, "swap:");
            if (by_script != std::vector<std::int64_t>{token + 1}) {
                failures.add(where + "eval_script returned " + describe(by_script));
            }
        } catch (const std::exception& failure) {
            failures.add(where + "threw: " + failure.what());
        }
    }
}

int run_test(int argc, char** argv) {
    const int port = port_from(argc, argv);
    const std::string dir = velk_test::temp_dir("velk-logger-swap");
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;

    velk::RedisClient client(options_for(port, kPoolSize, dir + "/main.log"));
    const std::string sha = client.load_script(kScript);
    Failures failures;

    std::atomic<int> running{kWorkers};
    std::vector<std::thread> workers;
    workers.reserve(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            work(client, sha, w, failures, deadline);
            running.fetch_sub(1);
        });
    }

    // Replaces the logger for as long as the workers run; each client also
    // opens and closes a connection of its own.
    long constructions = 0;
    std::thread builder([&] {
        while (running.load() > 0) {
            try {
                velk::RedisClient other(
                    options_for(port, 1, dir + "/swap" + std::to_string(constructions % 4) + ".log"));
                if (other.ping() != "PONG") {
                    failures.add("a freshly built client's ping failed");
                }
            } catch (const std::exception& failure) {
                failures.add(std::string("construction threw: ") + failure.what());
            }
            ++constructions;
        }
    });

    for (std::thread& worker : workers) {
        worker.join();
    }
    builder.join();

    std::vector<std::string> problems = failures.take();
    if (constructions < 10) {
        problems.push_back("only " + std::to_string(constructions) +
                           " clients were built while the workers ran");
    }
    if (client.pool().idle_count() != kPoolSize) {
        problems.push_back("not every connection was given back to the long-lived client's pool");
    }
    if (!velk_test::passed(problems, dir)) {
        return 1;
    }
    std::printf("logger_swap: %d threads x %d rounds beside %ld client constructions, all replies right\n",
                kWorkers, kRounds, constructions);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return velk_test::run_main(run_test, argc, argv); }
