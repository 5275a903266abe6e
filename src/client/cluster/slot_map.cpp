/*
 * Turns keys into hash slots, a CLUSTER SLOTS reply into a slot-to-master table, and redirection
 * error text into a target address. The table is built in one pass: each range is checked, its
 * node entries become addresses, equal addresses are merged to one index, and that index is
 * written to every slot of the range. A reply of the wrong shape throws, so no partly filled map
 * is returned, whereas error text that can't be read as a redirection gives an empty result.
 * Nothing is shared between calls except the constant CRC table.
 */
#include "client/cluster/slot_map.hpp"

#include <array>
#include <charconv>

#include <spdlog/fmt/fmt.h>

#include "client/core/errors.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

// CRC16-CCITT as Redis Cluster uses it (XMODEM: polynomial 0x1021, initial
// value 0, no reflection), one table entry per byte value.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // The cast drops the bit shifted out of the 16-bit value. For byte 1 the value starts
            // as 0x0100, reaches 0x8000 after seven shifts, and the eighth overflows and leaves
            // 0x1021.
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        table[byte] = crc;
    }
    return table;
}
constexpr std::array<std::uint16_t, 256> kCrc16Table = make_crc16_table();

std::uint16_t crc16(std::string_view bytes) noexcept {
    std::uint16_t crc = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // The high byte of the running value, combined with the input byte, picks the table entry,
        // which replaces eight single-bit steps. The bytes "123456789" give 0x31C3.
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ byte) & 0xff]);
    }
    return crc;
}

[[noreturn]] void malformed() { throw CommandFailure(msg::kClusterSlotsMalformed); }

// Checks type and bounds before indexing, so a null, a non-array or a short array from the server
// ends in the exception rather than a bad read.
const redisReply* element(const redisReply* array, std::size_t index) {
    if (array == nullptr || array->type != REDIS_REPLY_ARRAY || index >= array->elements) {
        malformed();
    }
    return array->element[index];
}

long long integer_of(const redisReply* reply) {
    if (reply->type != REDIS_REPLY_INTEGER) {
        malformed();
    }
    return reply->integer;
}

// A node entry: [endpoint, port, id, ...]. None for a node whose endpoint is
// unknown ("?"): nothing can reach it.
std::optional<NodeAddress> node_of(const redisReply* entry, const NodeAddress& queried) {
    const redisReply* endpoint = element(entry, 0);
    const long long port = integer_of(element(entry, 1));
    // Checked before the endpoint is looked at, so a bad port rejects the whole reply even for a
    // node whose endpoint is "?".
    if (port <= 0 || port > 65535) {
        malformed();
    }
    NodeAddress node;
    node.port = static_cast<int>(port);
    if (endpoint->type == REDIS_REPLY_STRING && endpoint->len > 0) {
        node.host.assign(endpoint->str, endpoint->len);
        if (node.host == "?") {
            return std::nullopt;
        }
    } else if (endpoint->type == REDIS_REPLY_NIL || endpoint->type == REDIS_REPLY_STRING) {
        node.host = queried.host;  // no endpoint of its own: the address the map was read from
    } else {
        malformed();
    }
    return node;
}

// The index of `node` in `nodes`, added when new.
std::size_t index_of(std::vector<NodeAddress>& nodes, NodeAddress node) {
    // Nodes are only appended, so an index handed out earlier stays valid. A master that serves
    // two separate ranges gets the same index for both.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i] == node) {
            return i;
        }
    }
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
}

}  // namespace

std::uint16_t key_slot(std::string_view key) noexcept {
    const std::size_t open = key.find('{');
    if (open != std::string_view::npos) {
        const std::size_t close = key.find('}', open + 1);
        // An empty tag leaves the whole key to be hashed, so "{}x" hashes all three characters.
        // "{user}:1" and "{user}:2" both hash "user" and share a slot, while "a{{b}}c" hashes
        // "{b".
        if (close != std::string_view::npos && close > open + 1) {
            key = key.substr(open + 1, close - open - 1);
        }
    }
    // The mask equals a modulo only because kSlotCount is a power of two. "123456789" gives 0x31C3
    // & 0x3fff, slot 12739.
    return static_cast<std::uint16_t>(crc16(key) & (kSlotCount - 1));
}

std::string NodeAddress::name() const { return fmt::format("{}:{}", host, port); }

SlotMap SlotMap::from_cluster_slots(const redisReply* reply, const NodeAddress& queried) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
        malformed();
    }
    SlotMap map;
    // Slots that no range covers keep kNoOwner, so gaps in the reply are accepted.
    map.owners_.assign(kSlotCount, kNoOwner);
    for (std::size_t i = 0; i < reply->elements; ++i) {
        // [first slot, last slot, master, replica...]
        const redisReply* range = reply->element[i];
        const long long first = integer_of(element(range, 0));
        const long long last = integer_of(element(range, 1));
        // Both ends are inclusive, so the highest valid last slot is 16383. The check also keeps
        // the writes to owners_ below within its bounds.
        if (first < 0 || last >= kSlotCount || first > last) {
            malformed();
        }
        const std::optional<NodeAddress> master = node_of(element(range, 2), queried);
        // The element() calls above have already established that range is an array, so it is
        // indexed directly here. Replicas are collected even when the range's master is unknown.
        for (std::size_t r = 3; r < range->elements; ++r) {
            if (std::optional<NodeAddress> replica = node_of(range->element[r], queried)) {
                index_of(map.replicas_, std::move(*replica));
            }
        }
        if (!master) {
            continue;  // its slots stay unowned
        }
        const std::size_t index = index_of(map.masters_, *master);
        // An index equal to kNoOwner would read back as an unowned slot, and a larger one would
        // not fit the 16-bit entry.
        if (index >= kNoOwner) {
            malformed();
        }
        for (long long slot = first; slot <= last; ++slot) {
            map.owners_[static_cast<std::size_t>(slot)] = static_cast<std::uint16_t>(index);
        }
    }
    // Reached with an empty reply, or when every range's master has an unknown endpoint.
    if (map.masters_.empty()) {
        throw CommandFailure(msg::kClusterNoSlots);
    }
    return map;
}

std::optional<Redirect> redirect_of(std::string_view error, const NodeAddress& replied) {
    Redirect redirect{};
    // rfind with position 0 tests the prefix only. The trailing space keeps longer words such as
    // "ASKING" from matching.
    if (error.rfind("MOVED ", 0) == 0) {
        redirect.kind = Redirect::Kind::moved;
    } else if (error.rfind("ASK ", 0) == 0) {
        redirect.kind = Redirect::Kind::ask;
    } else {
        return std::nullopt;
    }
    // "<code> <slot> <host>:<port>"; the host may itself hold colons (IPv6).
    const std::size_t slot_start = error.find(' ') + 1;
    const std::size_t address_start = error.find(' ', slot_start);
    if (address_start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view address = error.substr(address_start + 1);
    // The last colon separates the port, so "::1:6381" splits into host "::1" and port 6381.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view port_text = address.substr(colon + 1);
    int port = 0;
    const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end pointer must reach the end of the text, since from_chars stops quietly at the first
    // non-digit and would take "6381x" as 6381. It also accepts a minus sign, hence the lower
    // bound.
    if (parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size() || port <= 0 ||
        port > 65535) {
        return std::nullopt;
    }
    redirect.target.port = port;
    // "MOVED 3999 :6381" has its colon at index 0, so the host of the node that replied is used
    // with port 6381.
    redirect.target.host = colon == 0 ? replied.host : std::string(address.substr(0, colon));
    return redirect;
}

bool is_cross_slot(std::string_view error) noexcept { return error.rfind("CROSSSLOT", 0) == 0; }

}  // namespace velk
