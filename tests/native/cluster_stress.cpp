// Many threads on one ClusterClient while the cluster's slots move under
// them: with_cluster.sh moves the lowest slots from master to master, to a
// master that joins the cluster meanwhile and back, and the threads keep
// calling until the moves have ended. Every call must succeed (MOVED and ASK
// followed, TRYAGAIN retried, the new master found), and every counter must
// end at the number of calls made on it: no call lost, none run twice. The
// sanitizer builds watch the routing swaps, the map reads and the nodes made
// while the threads run. The servers' own counts prove that the moves met the
// calls: MOVED answered, and scripts run by the master that joined.
//
// Usage: with_cluster.sh velk_cluster_stress   (reads VELK_TEST_CLUSTER_PORTS,
// VELK_TEST_CLUSTER_MOVING, VELK_TEST_CLUSTER_READY and VELK_TEST_CLUSTER_MOVED)
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

#include "client/cluster/cluster_client.hpp"
#include "client/core/errors.hpp"
#include "client/pipeline/batch.hpp"
#include "client/core/key_hash.hpp"
#include "client/cluster/slot_map.hpp"
#include "support.hpp"

namespace {

using velk_test::describe;
using velk_test::Failures;

constexpr int kWorkers = 8;
constexpr int kPoolSize = 2;  // per master: fewer connections than threads
constexpr int kTimeoutMs = 1000;
constexpr int kMinRounds = 20;  // per worker, even if the moves end sooner
constexpr auto kTimeLimit = std::chrono::seconds(120);

constexpr char kIncr[] = "return redis.call('INCR', KEYS[1])";
constexpr char kIncrPair[] = "return {redis.call('INCR', KEYS[1]), redis.call('INCR', KEYS[2])}";
constexpr char kRead[] = "return tonumber(redis.call('GET', KEYS[1]) or '0')";
// Keys beside the pairs' in their slot, so that moving that slot takes many
// MIGRATE steps: a long window in which its keys are half moved (ASK,
// TRYAGAIN) while the workers call.
constexpr char kFill[] =
    "for i = 1, tonumber(ARGV[1]) do redis.call('SET', KEYS[1] .. ':' .. i, 'x') end return tonumber(ARGV[1])";
constexpr std::int64_t kFillKeys = 2000;
constexpr char kPrefix[] = "cs:";

const char* env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string("no ") + name + ": run under with_cluster.sh");
    }
    return value;
}

// Calls on one or two counters of one slot. With a prefix they go through
// eval_script (the server's keys are the prefix and each key's SHA-256),
// else through eval_sha on the keys as they are.
struct Target {
    std::vector<std::string> keys;
    std::optional<std::string> prefix;
    std::vector<std::int64_t> counts;  // the calls that succeeded on each key
};

// The key as the server stores it.
std::string stored_key(const std::string& key, const std::optional<std::string>& prefix) {
    if (!prefix) {
        return key;
    }
    std::string stored = *prefix;
    velk::append_sha256_hex(stored, key);
    return stored;
}

// `base` followed by the first ":<n>" that puts its stored key in one of the
// slots that move.
std::string in_moving_slot(const std::string& base, const std::optional<std::string>& prefix, int moving) {
    for (int n = 0;; ++n) {
        std::string key = base + ":" + std::to_string(n);
        if (velk::key_slot(stored_key(key, prefix)) < moving) {
            return key;
        }
    }
}

// One worker's counters: single keys through either call, in slots that
// move and in one that (most likely) stays, and a pair in the one slot that
// every worker's pair shares.
std::vector<Target> targets_for(int worker, int moving, const std::string& pair_prefix) {
    static const struct {
        const char* name;
        bool by_script;
        bool moves;
    } kSingles[] = {
        {"a", false, true}, {"b", false, true}, {"c", false, false},
        {"d", true, true},  {"e", true, true},  {"f", true, false},
    };
    const std::string base = "cluster-stress:" + std::to_string(worker) + ":";
    std::vector<Target> targets;
    for (const auto& single : kSingles) {
        std::optional<std::string> prefix;
        if (single.by_script) {
            prefix = kPrefix;
        }
        std::string key = single.moves ? in_moving_slot(base + single.name, prefix, moving) : base + single.name;
        targets.push_back(Target{{std::move(key)}, prefix, {0}});
    }
    targets.push_back(Target{{base + "x", base + "y"}, pair_prefix, {0, 0}});
    return targets;
}

struct Run {
    velk::ClusterClient& client;
    Failures& failures;
    std::string incr_sha;
    std::string pair_sha;
    std::string read_sha;
    std::string moved_marker;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<int> reloads{0};
    std::atomic<long> calls{0};
    std::atomic<int> every_master_rounds{0};

    bool moves_ended() const { return access(moved_marker.c_str(), F_OK) == 0; }
};

// eval_sha; when a master answers NOSCRIPT (one that joined the cluster after
// the script was stored), the script is stored again on every master and the
// call repeated: NOSCRIPT means nothing ran.
std::vector<std::int64_t> eval_sha_storing(Run& run, const std::string& sha, const char* script,
                                           const std::vector<std::string>& keys) {
    for (;;) {
        try {
            return run.client.eval_sha(sha, keys, {});
        } catch (const velk::CommandFailure& failure) {
            if (std::string_view(failure.what()) != "NOSCRIPT" || failure.server_may_have_run()) {
                throw;
            }
        }
        if (std::chrono::steady_clock::now() > run.deadline) {
            throw std::runtime_error("NOSCRIPT until the time limit");
        }
        run.reloads.fetch_add(1, std::memory_order_relaxed);
        const std::string stored = run.client.load_script(script);
        if (stored != sha) {
            throw std::runtime_error("load_script returned " + stored + ", not " + sha);
        }
    }
}

std::vector<std::int64_t> call(Run& run, const Target& target, const std::string& sha, const char* script) {
    if (target.prefix) {
        return run.client.eval_script(sha, script, target.keys, {}, *target.prefix);
    }
    return eval_sha_storing(run, sha, script, target.keys);
}

// Takes a call's answer: its counters one more than the last time.
bool counted(Run& run, Target& target, const std::vector<std::int64_t>& got, const std::string& where) {
    std::vector<std::int64_t> want = target.counts;
    for (std::int64_t& count : want) {
        ++count;
    }
    run.calls.fetch_add(1, std::memory_order_relaxed);
    if (got != want) {
        run.failures.add(where + target.keys[0] + " counted " + describe(got) + ", expected " + describe(want));
        return false;
    }
    target.counts = std::move(want);
    return true;
}

// One call on each target, all in one pipeline spread over the masters; a
// call refused with NOSCRIPT by a master that joined later runs again alone.
bool pipelined(Run& run, std::vector<Target>& targets, const std::string& where) {
    velk::PipelineBatch batch(true);
    const std::vector<std::int64_t> no_args;
    for (const Target& target : targets) {
        const bool pair = target.keys.size() == 2;
        const std::string& sha = pair ? run.pair_sha : run.incr_sha;
        if (target.prefix) {
            batch.add_eval_script(sha, pair ? kIncrPair : kIncr, target.keys, no_args, *target.prefix, false);
        } else {
            batch.add_eval_sha(sha, target.keys, no_args, false);
        }
    }
    try {
        std::vector<velk::PipelineOutcome> outcomes = run.client.run_pipeline(batch);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            Target& target = targets[i];
            const bool pair = target.keys.size() == 2;
            std::vector<std::int64_t> got;
            if (!outcomes[i].failure) {
                got = std::move(outcomes[i].values);
            } else if (!target.prefix && std::string_view(outcomes[i].failure->what()) == "NOSCRIPT" &&
                       !outcomes[i].failure->server_may_have_run()) {
                got = call(run, target, pair ? run.pair_sha : run.incr_sha, pair ? kIncrPair : kIncr);
            } else {
                run.failures.add(where + target.keys[0] + " failed in a pipeline: " + outcomes[i].failure->what());
                return false;
            }
            if (!counted(run, target, got, where)) {
                return false;
            }
        }
    } catch (const std::exception& failure) {
        run.failures.add(where + "the pipeline threw: " + failure.what());
        return false;
    }
    return true;
}

// Until the moves have ended: one call on each target per round (every
// other round all of them in one pipeline), each counter answering one more
// than the last time.
void work(Run& run, std::vector<Target>& targets, int worker) {
    for (int round = 0; round < kMinRounds || !run.moves_ended(); ++round) {
        const std::string where = "worker " + std::to_string(worker) + " round " + std::to_string(round) + ": ";
        if (std::chrono::steady_clock::now() > run.deadline) {
            run.failures.add(where + "the slots were still moving at the time limit");
            return;
        }
        if (round % 2 == 1) {
            if (!pipelined(run, targets, where)) {
                return;
            }
            continue;
        }
        for (Target& target : targets) {
            const bool pair = target.keys.size() == 2;
            try {
                const std::vector<std::int64_t> got =
                    call(run, target, pair ? run.pair_sha : run.incr_sha, pair ? kIncrPair : kIncr);
                if (!counted(run, target, got, where)) {
                    return;
                }
            } catch (const std::exception& failure) {
                run.failures.add(where + target.keys[0] + " threw: " + failure.what());
                return;
            }
        }
    }
}

// Meanwhile the calls that go to every master of the map in turn.
void every_master(Run& run, const std::atomic<bool>& workers_done) {
    for (int round = 0; !workers_done.load(); ++round) {
        const std::string where = "every-master round " + std::to_string(round) + ": ";
        try {
            const std::string pong = run.client.ping();
            if (pong != "PONG") {
                run.failures.add(where + "ping returned " + pong);
                return;
            }
            const std::string sha = run.client.load_script(kIncr);
            if (sha != run.incr_sha) {
                run.failures.add(where + "load_script returned " + sha + ", not " + run.incr_sha);
                return;
            }
            run.every_master_rounds.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception& failure) {
            run.failures.add(where + "threw: " + failure.what());
            return;
        }
    }
}

// A number from one of a server's INFO sections: the digits after `field`
// (e.g. "errorstat_MOVED:count="), 0 when the field is absent.
long long info_number(int port, const char* section, const std::string& field) {
    const timeval timeout{5, 0};
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeout);
    if (context == nullptr || context->err != 0) {
        if (context) redisFree(context);
        throw std::runtime_error("no connection to port " + std::to_string(port));
    }
    auto* reply = static_cast<redisReply*>(redisCommand(context, "INFO %s", section));
    std::string text;
    if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
        text.assign(reply->str, reply->len);
    }
    if (reply) freeReplyObject(reply);
    redisFree(context);
    if (text.empty()) {
        throw std::runtime_error(std::string("no INFO ") + section + " from port " + std::to_string(port));
    }
    const std::size_t at = text.find("\n" + field);
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + 1 + field.size());
}

int run_test(int, char**) {
    std::vector<int> ports;
    {
        std::istringstream words(env("VELK_TEST_CLUSTER_PORTS"));
        for (int port; words >> port;) {
            ports.push_back(port);
        }
    }
    const int moving = std::atoi(env("VELK_TEST_CLUSTER_MOVING"));
    if (ports.size() != 4 || moving <= 0 || moving > velk::kSlotCount) {
        throw std::runtime_error("VELK_TEST_CLUSTER_PORTS needs four ports, VELK_TEST_CLUSTER_MOVING a slot count");
    }
    const int newcomer = ports.back();
    const std::string dir = velk_test::temp_dir("velk-cluster-stress");
    const std::string log_file = dir + "/velk.log";

    velk::ClientOptions options;
    options.host = "127.0.0.1";
    options.port = ports.front();
    options.pool_size = kPoolSize;
    options.timeout_ms = kTimeoutMs;
    options.log_file = log_file;
    velk::ClusterClient client(options);
    Failures failures;

    Run run{client, failures, client.load_script(kIncr), client.load_script(kIncrPair), client.load_script(kRead),
            env("VELK_TEST_CLUSTER_MOVED"), std::chrono::steady_clock::now() + kTimeLimit};

    // Every worker's pair lies in this one slot, which moves.
    const std::string pair_prefix = "{" + in_moving_slot("pair", std::nullopt, moving) + "}:";
    std::vector<std::vector<Target>> targets;
    for (int w = 0; w < kWorkers; ++w) {
        targets.push_back(targets_for(w, moving, pair_prefix));
    }

    const std::vector<std::int64_t> filled =
        client.eval_sha(client.load_script(kFill), {pair_prefix + "fill"}, {kFillKeys});
    if (filled != std::vector<std::int64_t>{kFillKeys}) {
        throw std::runtime_error("the fill script returned " + describe(filled));
    }
    // The slots start moving now.
    if (std::FILE* ready = std::fopen(env("VELK_TEST_CLUSTER_READY"), "w")) {
        std::fclose(ready);
    } else {
        throw std::runtime_error("cannot create VELK_TEST_CLUSTER_READY");
    }

    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> workers_done{false};
    std::thread side(every_master, std::ref(run), std::cref(workers_done));
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back(work, std::ref(run), std::ref(targets[w]), w);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    workers_done = true;
    side.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Each counter read back through the client must equal the calls that
    // succeeded on it. (After a failed call the count is unknown, and the
    // slots may still be moving: the failures alone are reported.)
    std::vector<std::string> problems = failures.take();
    for (const std::vector<Target>& worker_targets : targets) {
        for (const Target& target : worker_targets) {
            for (std::size_t i = 0; i < target.keys.size() && problems.empty(); ++i) {
                const std::vector<std::string> key{target.keys[i]};
                const std::vector<std::int64_t> stored =
                    target.prefix ? client.eval_script(run.read_sha, kRead, key, {}, *target.prefix)
                                  : eval_sha_storing(run, run.read_sha, kRead, key);
                if (stored != std::vector<std::int64_t>{target.counts[i]}) {
                    problems.push_back(target.keys[i] + " holds " + describe(stored) + " after " +
                                       std::to_string(target.counts[i]) + " calls");
                }
            }
        }
    }

    long long moved = 0, ask = 0, tryagain = 0;
    for (const int port : ports) {
        moved += info_number(port, "errorstats", "errorstat_MOVED:count=");
        ask += info_number(port, "errorstats", "errorstat_ASK:count=");
        tryagain += info_number(port, "errorstats", "errorstat_TRYAGAIN:count=");
    }
    const long long newcomer_scripts = info_number(newcomer, "commandstats", "cmdstat_evalsha:calls=");
    if (moved == 0) {
        problems.push_back("no server answered MOVED: the slots did not move while the threads called");
    }
    if (newcomer_scripts == 0) {
        problems.push_back("the master that joined ran no script: the client never reached it");
    }

    if (!velk_test::passed(problems, dir)) {
        return 1;
    }
    std::printf(
        "cluster_stress: %d threads, %ld calls in %.1f s on %d connections per master, every counter right; "
        "servers answered MOVED %lld, ASK %lld, TRYAGAIN %lld times; the joining master ran %lld scripts; "
        "ping and load_script %d times each; NOSCRIPT met %d times\n",
        kWorkers, run.calls.load(), seconds, kPoolSize, moved, ask, tryagain, newcomer_scripts,
        run.every_master_rounds.load(), run.reloads.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return velk_test::run_main(run_test, argc, argv); }
