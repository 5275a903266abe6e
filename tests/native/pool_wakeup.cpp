// A caller waiting for a lease must be woken when the connection it waits for
// is given back. Python callers never wait on the pool (every call holds the
// interpreter lock), so only a native test sees this: a pool of one
// connection, one lease held, a second thread asking for another.
//
// Usage: velk_pool_wakeup [PORT]   (else VELK_TEST_REDIS_PORT; see with_redis.sh)
// Built and run with the other native tests:
//   cmake -S . -B build/native -DVELK_BUILD_MODULE=OFF -DVELK_BUILD_NATIVE_TESTS=ON
//   cmake --build build/native
//   (cd build/native && ctest --output-on-failure -R pool_wakeup)
// or, plain and under the sanitizers, with `bash scripts/sanitize.sh native`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "client/blocking/pool.hpp"
#include "support.hpp"

namespace {

using velk_test::port_from;

// Time for the second thread to get into its wait before the lease comes back.
constexpr auto kSettle = std::chrono::milliseconds(300);
// How long the woken thread may take to get the connection.
constexpr auto kWakeLimit = std::chrono::seconds(5);

int run_test(int argc, char** argv) {
    velk::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port_from(argc, argv);
    endpoint.timeout_ms = 1000;
    velk::ConnectionPool pool(endpoint);
    pool.open(1);
    std::optional<velk::ConnectionPool::Lease> held;
    held.emplace(pool.lease());

    std::promise<void> granted;
    std::future<void> second = granted.get_future();
    std::thread waiter([&] {
        try {
            const velk::ConnectionPool::Lease lease = pool.lease();
            granted.set_value();
        } catch (...) {
            granted.set_exception(std::current_exception());
        }
    });

    if (second.wait_for(kSettle) != std::future_status::timeout) {
        waiter.join();
        std::fprintf(stderr, "FAIL a second lease was handed out while the only connection was held\n");
        return 1;
    }
    held.reset();  // gives the connection back
    if (second.wait_for(kWakeLimit) != std::future_status::ready) {
        // The waiter is stuck inside lease() and cannot be joined.
        std::fprintf(stderr, "FAIL the waiting thread got no lease within %lld s of the connection's return\n",
                     static_cast<long long>(kWakeLimit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    waiter.join();
    second.get();  // rethrows a failure of the waiter's lease
    if (pool.idle_count() != 1) {
        std::fprintf(stderr, "FAIL %zu idle connections at the end, expected 1\n", pool.idle_count());
        return 1;
    }
    std::printf("pool_wakeup: the waiting thread got the connection once it was given back\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return velk_test::run_main(run_test, argc, argv); }
