// What the native tests share: the server's port, failures collected from
// many threads, and a main that turns an exception into a failed run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk_test {

// The redis-server port: the first argument, else VELK_TEST_REDIS_PORT
// (with_redis.sh sets it).
inline int port_from(int argc, char** argv) {
    const char* text = argc > 1 ? argv[1] : std::getenv("VELK_TEST_REDIS_PORT");
    const int port = text ? std::atoi(text) : 0;
    if (port <= 0 || port > 65535) {
        throw std::runtime_error("give the redis-server port as argument or in VELK_TEST_REDIS_PORT");
    }
    return port;
}

// Collected from every thread; printed at the end.
class Failures {
public:
    void add(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(std::move(text));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(texts_);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

inline std::string describe(const std::vector<std::int64_t>& values) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        out << (i ? ", " : "") << values[i];
    }
    out << ']';
    return out.str();
}

// A new directory under TMPDIR (else /tmp) named after `name`.
inline std::string temp_dir(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// Prints the first problems and returns false when there are any (the test's
// files in `dir` are kept for a look); otherwise removes `dir`, returns true.
inline bool passed(const std::vector<std::string>& problems, const std::string& dir) {
    if (!problems.empty()) {
        for (std::size_t i = 0; i < problems.size() && i < 20; ++i) {
            std::fprintf(stderr, "FAIL %s\n", problems[i].c_str());
        }
        std::fprintf(stderr, "%zu failures; logs kept in %s\n", problems.size(), dir.c_str());
        return false;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return true;
}

// Runs a test; an exception that escapes it fails the run with its message.
inline int run_main(int (*test)(int, char**), int argc, char** argv) {
    try {
        return test(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "FAIL %s\n", failure.what());
        return 1;
    }
}

}  // namespace velk_test
