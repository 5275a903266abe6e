// fork() while worker threads call and log, then exit while they are still
// inside calls. Each child must log and call at once (a lock held at the fork
// by a thread that does not exist in the child would hang it, and an alarm
// then kills it); the process must then end normally with its workers
// mid-call. A builder thread replaces the process-wide logger while the
// children are made (it is stopped before the exit: spdlog's registry, which
// a construction uses, is destroyed with the process's statics).
//
// Usage: velk_fork_and_exit [PORT]   (else VELK_TEST_REDIS_PORT; see with_redis.sh)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "client/blocking/redis_client.hpp"
#include "support.hpp"

namespace {

using velk_test::port_from;

constexpr int kWorkers = 4;
constexpr int kForks = 40;
constexpr int kChildSeconds = 20;  // a child still running then is hung
constexpr char kEcho[] = "return tonumber(ARGV[1])";
// An error reply of 200 kB: each one is a long record to write.
constexpr char kLongError[] = "return redis.error_reply(string.rep('x', 200000))";

velk::ClientOptions options_for(int port, std::string log_file) {
    velk::ClientOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.pool_size = kWorkers;
    options.timeout_ms = 5000;
    options.log_file = std::move(log_file);
    return options;
}

// What a child does: a call on the inherited client, and a client of its own
// (a logging set-up). 0 when both work.
int child_work(velk::RedisClient& client, const std::string& echo, int port, const std::string& dir, int n) {
    alarm(kChildSeconds);
    try {
        if (client.eval_sha(echo, {}, {n}) != std::vector<std::int64_t>{n}) {
            return 2;
        }
        velk::RedisClient own(options_for(port, dir + "/child.log"));
        return own.ping() == "PONG" ? 0 : 3;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "child %d: %s\n", n, failure.what());
        return 4;
    }
}

int run_test(int argc, char** argv) {
    const int port = port_from(argc, argv);
    const std::string dir = velk_test::temp_dir("velk-fork-and-exit");
    // Never destroyed: the workers are still inside its calls when the process exits.
    auto* client = new velk::RedisClient(options_for(port, dir + "/main.log"));
    const std::string echo = client->load_script(kEcho);
    const std::string failing = client->load_script(kLongError);

    for (int w = 0; w < kWorkers; ++w) {
        std::thread([client, echo, failing, w] {
            for (std::int64_t round = 0;; ++round) {
                try {
                    client->eval_sha(w % 2 ? failing : echo, {}, {round});
                } catch (const std::exception&) {
                }
            }
        }).detach();
    }
    std::atomic<bool> building{true};
    std::thread builder([port, dir, &building] {
        for (long n = 0; building.load(); ++n) {
            try {
                velk::RedisClient other(options_for(port, dir + "/swap" + std::to_string(n % 2) + ".log"));
            } catch (const std::exception&) {
            }
        }
    });

    std::vector<std::string> problems;
    for (int n = 0; n < kForks; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(child_work(*client, echo, port, dir, n));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            problems.push_back("child " + std::to_string(n) +
                               (WIFSIGNALED(status) ? " hung (killed by signal " + std::to_string(WTERMSIG(status)) + ")"
                                                    : " failed with status " + std::to_string(WEXITSTATUS(status))));
        }
    }
    building.store(false);
    builder.join();
    if (!velk_test::passed(problems, dir)) {
        return 1;
    }
    std::printf("fork_and_exit: %d children logged and called while %d threads called and logged; "
                "exiting with them mid-call\n", kForks, kWorkers);
    std::fflush(stdout);
    return 0;  // exit() runs with the workers still inside calls
}

}  // namespace

int main(int argc, char** argv) { return velk_test::run_main(run_test, argc, argv); }
