// One attempt of a pipeline on one or more connections: every connection's
// commands written and their replies read at once, under one deadline, so
// that the attempt costs one round trip however many nodes it spans.
#pragma once

#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include "client/blocking/connection.hpp"
#include "client/core/errors.hpp"
#include "client/core/resp_reader.hpp"

namespace velk {

// One connection's share of an attempt: the commands appended to it, and the
// replies read back in their order.
class PipelineLane {
public:
    explicit PipelineLane(redisContext& connection) noexcept;

    // Room for `commands` commands, so that the attempt does not reallocate.
    void reserve(std::size_t commands);
    // Buffers bytes for the write: whole commands, each counted by command().
    void buffer(std::string_view bytes);
    // One more command of `length` bytes, buffered before the exchange.
    void command(std::size_t length);

    // After the exchange: the replies in order (fewer than the commands when
    // the connection failed or timed out), and whether command `i` reached
    // the socket whole.
    std::vector<ReplyPtr>& replies() noexcept { return replies_; }
    bool written_whole(std::size_t i) const noexcept { return command_ends_[i] <= written_; }

    // During the exchange: bytes left to write, replies left to read.
    bool writing() const noexcept { return !failed_ && written_ < appended_; }
    bool reading() const noexcept { return !failed_ && replies_.size() < command_ends_.size(); }
    // Ends the lane: the connection is marked failed with `why`.
    void fail(const char* why) noexcept;

private:
    friend void exchange_lanes(std::deque<PipelineLane>& lanes, Deadline deadline, InterruptCheck check);

    // Writes what the socket takes now; false when the connection failed.
    bool write_some();
    // Reads what the socket holds now and takes every whole reply in it.
    bool read_some();
    bool take_replies();

    redisContext& connection_;
    std::size_t buffered_before_ = 0;  // bytes hiredis held for the socket before ours
    std::size_t appended_ = 0;
    std::size_t written_ = 0;
    std::vector<std::size_t> command_ends_;
    std::vector<ReplyPtr> replies_;
    ReplyReader reader_;
    bool failed_ = false;
};

// Writes every lane's commands and reads their replies, all lanes at once,
// until each lane has all its replies or has failed, or `deadline` passes
// (then every lane still waiting fails). A signal that cuts a wait short is
// reported to `check`, which may end the attempt with Interrupted. A lane
// left with replies missing, by any path, exceptions included, has its
// connection marked failed: a late reply is never read as another's.
void exchange_lanes(std::deque<PipelineLane>& lanes, Deadline deadline, InterruptCheck check);

}  // namespace velk
