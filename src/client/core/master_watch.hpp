// A hook for clients whose master can move (a Sentinel deployment): it sees
// every attempt of a command before it starts and every failed one.
#pragma once

#include "client/core/errors.hpp"

namespace velk {

class MasterWatch {
public:
    virtual ~MasterWatch() = default;
    // Runs before each attempt takes a connection: may find where the master
    // went and point the pool there. What it throws ends the attempt before
    // anything was sent.
    virtual void before_attempt(InterruptCheck check) = 0;
    // Sees each failed attempt: one that says the master moved makes the
    // next attempt (of any call) ask again.
    virtual void attempt_failed(const CommandFailure& failure) noexcept = 0;
    // The same when the caller already knows: the master was unreachable,
    // a reply was lost, or the server refused a write as no master.
    virtual void master_suspect() noexcept = 0;
};

}  // namespace velk
