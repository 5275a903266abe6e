// Which error replies prove that the server did not run the command.
#pragma once

#include <string_view>

namespace velk {

// True when the error reply's code (its first word) is one the server gives
// instead of running a command: the script is missing, the server is busy,
// loading, cut off from its master, read-only, out of memory, or the key's
// slot is elsewhere or not served. Any other error may come from a script
// that ran (and wrote) before it failed.
bool error_means_nothing_ran(std::string_view error_reply) noexcept;

// True when the error reply says the server is no longer the master a
// client should write to: READONLY (it was demoted to a replica) or
// NOREPLICAS (it lost the replicas it needs, as an old master does once its
// replica is promoted). A client that follows a master that moves asks
// where it went.
bool error_means_not_master(std::string_view error_reply) noexcept;

}  // namespace velk
