// A connection whose exchange was left other than by a return (an exception
// from the interrupt check, or the thread unwound as pthread_exit does at
// interpreter exit) has a command in flight: it must come out marked failed,
// never reusable, or its late reply would answer the next command. Python
// cannot see this (the interpreter is gone by then, or the check only ever
// returns), so a native test does: a BLPOP that never ends is waited on by a
// thread whose wait a signal then cuts short, and whose interrupt check
// throws or ends the thread.
//
// Usage: velk_exchange_unwind [PORT]   (else VELK_TEST_REDIS_PORT; see with_redis.sh)
// Built and run with the other native tests:
//   cmake -S . -B build/native -DVELK_BUILD_MODULE=OFF -DVELK_BUILD_NATIVE_TESTS=ON
//   cmake --build build/native
//   (cd build/native && ctest --output-on-failure -R exchange_unwind)
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client/blocking/connection.hpp"
#include "support.hpp"

namespace {

using velk_test::port_from;

// Time for the waiting thread to get into its poll().
constexpr auto kSettle = std::chrono::milliseconds(300);

void on_signal(int) {}

// An interrupt check that fails as an allocation inside it would.
bool check_throws() { throw std::bad_alloc(); }

// An interrupt check that ends its thread, as Python's does when it takes the
// interpreter lock during the interpreter's exit.
bool check_exits_thread() { pthread_exit(nullptr); }

struct Waiter {
    redisContext* context;
    velk::InterruptCheck check;
};

void* wait_for_reply(void* arg) {
    auto* waiter = static_cast<Waiter*>(arg);
    try {
        velk::exchange(*waiter->context, 0, waiter->check);
    } catch (const std::bad_alloc&) {
        // Expected: the check's own failure ends the exchange.
    }
    return nullptr;
}

// Starts BLPOP (no reply ever comes) on a fresh connection, stops the
// waiting thread with `stop`, and says what is wrong with the connection
// after it, if anything.
std::string leave_exchange(const velk::Endpoint& endpoint, const char* how, velk::InterruptCheck check,
                           void (*stop)(pthread_t)) {
    velk::ContextPtr context = velk::open_connection(endpoint);
    if (!context || context->err != 0) {
        return std::string(how) + ": could not connect";
    }
    velk::require_appended(redisAppendCommand(context.get(), "BLPOP velk-exchange-unwind-never 0"));
    Waiter waiter{context.get(), check};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, wait_for_reply, &waiter) != 0) {
        return std::string(how) + ": no thread";
    }
    std::this_thread::sleep_for(kSettle);
    stop(thread);
    pthread_join(thread, nullptr);
    if (context->err == 0 || velk::is_reusable(*context)) {
        return std::string(how) + ": the connection with BLPOP in flight is left reusable";
    }
    return {};
}

int run_test(int argc, char** argv) {
    // No SA_RESTART: the signal cuts the thread's poll() short, so that the
    // interrupt check runs.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    velk::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port_from(argc, argv);
    endpoint.timeout_ms = 1000;

    std::vector<std::string> problems;
    for (const std::string& problem : {
             leave_exchange(endpoint, "exception from the interrupt check", check_throws,
                            [](pthread_t thread) { pthread_kill(thread, SIGUSR1); }),
             leave_exchange(endpoint, "thread ended by pthread_exit in the interrupt check", check_exits_thread,
                            [](pthread_t thread) { pthread_kill(thread, SIGUSR1); }),
         }) {
        if (!problem.empty()) {
            problems.push_back(problem);
        }
    }
    for (const std::string& problem : problems) {
        std::fprintf(stderr, "FAIL %s\n", problem.c_str());
    }
    if (problems.empty()) {
        std::printf("exchange_unwind: every abandoned exchange left its connection marked failed\n");
    }
    return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return velk_test::run_main(run_test, argc, argv); }
