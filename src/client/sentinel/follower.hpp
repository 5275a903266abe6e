// Follows the master a set of Sentinels names: asks them again when the
// master stops answering as one, and points the pool where they say.
#pragma once

#include <atomic>

#include "client/blocking/pool.hpp"
#include "client/core/master_watch.hpp"
#include "client/core/options.hpp"

namespace velk {

class SentinelFollower final : public MasterWatch {
public:
    // `options` names the Sentinels and the service; `pool` is pointed at
    // the master they name.
    SentinelFollower(ClientOptions options, ConnectionPool& pool);

    // Asks the Sentinels now and points the pool at the master (throws the
    // ConnectError naming the service when none names one; `answered`, when
    // given, then tells whether any Sentinel answered).
    void find_master(InterruptCheck check, bool* answered = nullptr);

    // Asks again only after a failure said the master moved; one thread of
    // the process asks at a time, the others go on to the address in use.
    // When Sentinels answer but name no master, the attempt fails (nothing
    // sent) and the next one asks again; when none answers, the address in
    // use is kept.
    void before_attempt(InterruptCheck check) override;
    void attempt_failed(const CommandFailure& failure) noexcept override;
    void master_suspect() noexcept override;

private:
    const ClientOptions options_;
    ConnectionPool& pool_;
    std::atomic<bool> stale_{false};
    // The process generation (plus one) of the thread asking, 0 when none
    // does: a child forked while its parent asked is not kept waiting for a
    // thread it does not have.
    std::atomic<unsigned> asker_{0};
};

// Whether a failed attempt says the master should be looked up again: it
// could not be reached, its connection was lost, or it refused a script as
// no longer the master (READONLY, NOREPLICAS).
bool master_may_have_moved(const CommandFailure& failure) noexcept;

}  // namespace velk
