// Redis Cluster's key space: the hash slot of a key, which master serves
// each slot (read from CLUSTER SLOTS), and the redirections a node answers
// with when a slot is served elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

namespace velk {

inline constexpr int kSlotCount = 16384;

// CRC16 (XMODEM) of the key's hash tag (the text between the first `{` and
// the first `}` after it, when not empty) or else of the whole key, modulo
// 16384.
std::uint16_t key_slot(std::string_view key) noexcept;

struct NodeAddress {
    std::string host;
    int port = 0;

    // "host:port", the form redirections use; also the node's identity here.
    std::string name() const;
    bool operator==(const NodeAddress& other) const noexcept {
        return port == other.port && host == other.host;
    }
};

// Which master serves each slot. Immutable once read.
class SlotMap {
public:
    static constexpr std::uint16_t kNoOwner = 0xffff;

    // Reads a CLUSTER SLOTS reply from the node at `queried` (whose host
    // stands in for a node that reports no endpoint of its own). Throws
    // CommandFailure for a reply that is not a slot table.
    static SlotMap from_cluster_slots(const redisReply* reply, const NodeAddress& queried);

    // Index into masters(), or kNoOwner when no master serves the slot.
    std::uint16_t owner(std::uint16_t slot) const noexcept { return owners_[slot]; }
    const std::vector<NodeAddress>& masters() const noexcept { return masters_; }
    // Every replica named, for reading the map again when no master answers.
    const std::vector<NodeAddress>& replicas() const noexcept { return replicas_; }

private:
    std::vector<std::uint16_t> owners_;  // kSlotCount entries
    std::vector<NodeAddress> masters_;
    std::vector<NodeAddress> replicas_;
};

// A node's answer that the command belongs elsewhere.
struct Redirect {
    enum class Kind { moved, ask };
    Kind kind;
    NodeAddress target;
};

// The redirection an error reply asks for ("MOVED 3999 127.0.0.1:6381",
// "ASK 3999 127.0.0.1:6381"), with `replied`'s host for a target that names
// no host; none for any other error.
std::optional<Redirect> redirect_of(std::string_view error, const NodeAddress& replied);

// Whether an error reply says the keys of one command lie in different slots.
bool is_cross_slot(std::string_view error) noexcept;

}  // namespace velk
