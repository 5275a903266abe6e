#include "client/core/server_errors.hpp"

#include <cstddef>

namespace velk {
namespace {

// Error codes that the server sends in place of running EVALSHA at all:
//   NOSCRIPT     no script with that digest is cached
//   BUSY         another script or function is running past its time limit
//   LOADING      the dataset is still being loaded into memory
//   MASTERDOWN   a replica that serves no stale data has lost its master
//   TRYAGAIN     the keys' slot is being migrated (cluster)
//   CLUSTERDOWN  the cluster cannot serve the slot
//   MOVED, ASK   the slot is served by another node (cluster)
//   READONLY     a replica refuses a write: the script was stopped at its
//                first write, before anything was written
//   OOM          over maxmemory: refused at the first write, before any
//                write of the script took effect
//   NOREPLICAS   a master short of the replicas min-replicas-to-write asks
//                for (an old master after a failover): refused at the first
//                write, as READONLY
constexpr std::string_view kNothingRanCodes[] = {
    "NOSCRIPT", "BUSY", "LOADING", "MASTERDOWN", "TRYAGAIN",
    "CLUSTERDOWN", "MOVED", "ASK", "READONLY", "OOM", "NOREPLICAS",
};

constexpr std::string_view kNotMasterCodes[] = {"READONLY", "NOREPLICAS"};

// Whether the error reply's code (its first word) is one of `codes`.
template <std::size_t N>
bool code_is_one_of(std::string_view error_reply, const std::string_view (&codes)[N]) noexcept {
    const std::string_view code = error_reply.substr(0, error_reply.find(' '));
    for (const std::string_view known : codes) {
        if (code == known) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool error_means_not_master(std::string_view error_reply) noexcept {
    return code_is_one_of(error_reply, kNotMasterCodes);
}

bool error_means_nothing_ran(std::string_view error_reply) noexcept {
    return code_is_one_of(error_reply, kNothingRanCodes);
}

}  // namespace velk
