// Finding the master a set of Sentinels names for a service.
#pragma once

#include "client/blocking/connection.hpp"
#include "client/core/options.hpp"

namespace velk {

// Asks `options.sentinels` in the order given for `options.service_name`'s
// master (each exchange within timeout_ms), and returns the connection
// settings of the first address named whose server says, by ROLE, that it
// is a master. Throws CommandFailure (FailureKind::connect) naming the
// service when no Sentinel answers with one; `answered`, when given, then
// tells whether any Sentinel answered at all.
Endpoint discover_master(const ClientOptions& options, InterruptCheck check, bool* answered = nullptr);

// The master's settings: by the Sentinels when the options name some, else
// host and port.
Endpoint master_endpoint(const ClientOptions& options);

}  // namespace velk
