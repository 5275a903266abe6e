/*
 * Drives several hiredis connections from one thread with poll(). Each lane puts ready-made
 * command bytes into its connection's output buffer, works out from what remains there how far the
 * socket got, and collects replies until it has one per counted command. The exchange first tries
 * every lane without waiting, then polls those with work left. A failed lane reports neither
 * writing nor reading, so it drops out while the others go on.
 */
#include "client/pipeline/lanes.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <hiredis/sds.h>

#include "logging/messages.hpp"

namespace velk {
namespace {

// sdslen() reads a header stored in front of the string, so a null buffer must not reach it.
std::size_t buffered(const redisContext& connection) noexcept {
    return connection.obuf != nullptr ? sdslen(connection.obuf) : 0;
}

// Marks every lane that still waits failed unless dismissed: an attempt
// left by an exception (Interrupted, bad_alloc) or a thread's unwinding has
// commands in flight whose replies must never be read as another's.
class FailUnfinished {
public:
    explicit FailUnfinished(std::deque<PipelineLane>& lanes) noexcept : lanes_(lanes) {}
    ~FailUnfinished();
    FailUnfinished(const FailUnfinished&) = delete;
    FailUnfinished& operator=(const FailUnfinished&) = delete;
    void dismiss() noexcept { armed_ = false; }

private:
    std::deque<PipelineLane>& lanes_;
    bool armed_ = true;
};

}  // namespace

// The count is taken here, so the lane must exist before its first buffer() call, or its own bytes
// would pass for earlier ones.
PipelineLane::PipelineLane(redisContext& connection) noexcept
    : connection_(connection), buffered_before_(buffered(connection)) {}

void PipelineLane::reserve(std::size_t commands) {
    command_ends_.reserve(commands);
    replies_.reserve(commands);
}

void PipelineLane::buffer(std::string_view bytes) {
    require_appended(redisAppendFormattedCommand(&connection_, bytes.data(), bytes.size()));
}

// Ends are running totals: commands of 20 and 30 bytes end at 20 and 50, so with 45 bytes written
// only the first went out whole.
void PipelineLane::command(std::size_t length) {
    appended_ += length;
    command_ends_.push_back(appended_);
}

bool PipelineLane::write_some() {
    int done = 0;
    const int status = redisBufferWrite(&connection_, &done);
    // What left hiredis's buffer reached the socket; bytes buffered before
    // ours went first.
    const std::size_t sent = buffered_before_ + appended_ - buffered(connection_);
    // With 10 bytes buffered before, 50 appended and 25 left, 35 were sent and 25 are ours. If
    // only 5 were sent, the unsigned difference would wrap, hence the 0. This precedes the status
    // check so that a failed lane still knows which commands got out.
    written_ = sent > buffered_before_ ? sent - buffered_before_ : 0;
    if (status != REDIS_OK) {
        failed_ = true;
        return false;
    }
    return true;
}

bool PipelineLane::take_replies() {
    while (reading()) {
        ReplyPtr reply;
        if (!read_reply(connection_, reader_, reply)) {
            failed_ = true;  // not RESP: the connection is marked
            return false;
        }
        // No whole reply yet: the lane stays in reading() and waits for more bytes.
        if (!reply) {
            return true;
        }
        replies_.push_back(std::move(reply));
    }
    return true;
}

bool PipelineLane::read_some() {
    if (redisBufferRead(&connection_) != REDIS_OK) {
        failed_ = true;
        return false;
    }
    return take_replies();
}

void PipelineLane::fail(const char* why) noexcept {
    mark_failed(connection_, why);
    failed_ = true;
}

// Lanes that finished or already failed are passed over, so an earlier reason is kept.
FailUnfinished::~FailUnfinished() {
    if (!armed_) {
        return;
    }
    for (PipelineLane& lane : lanes_) {
        if (lane.reading() || lane.writing()) {
            lane.fail(msg::kExchangeAbandoned);
        }
    }
}

void exchange_lanes(std::deque<PipelineLane>& lanes, Deadline deadline, InterruptCheck check) {
    FailUnfinished guard(lanes);
    std::vector<pollfd> waits;
    std::vector<PipelineLane*> waiting;
    waits.reserve(lanes.size());
    waiting.reserve(lanes.size());
    for (PipelineLane& lane : lanes) {
        if (lane.write_some()) {
            lane.take_replies();
        }
    }
    for (;;) {
        waits.clear();
        waiting.clear();
        for (PipelineLane& lane : lanes) {
            if (!lane.writing() && !lane.reading()) {
                continue;
            }
            short events = 0;
            if (lane.writing()) {
                events |= POLLOUT;
            }
            // Asked for even while writing: a server whose replies are not taken may stop reading
            // commands, and both sides would stall.
            if (lane.reading()) {
                events |= POLLIN;
            }
            waits.push_back(pollfd{lane.connection_.fd, events, 0});
            waiting.push_back(&lane);
        }
        if (waiting.empty()) {
            break;
        }
        int wait_ms = -1;
        if (deadline != kNoDeadline) {
            // Computed anew each turn, so slices and interrupted waits use up the same time
            // budget.
            const std::int64_t left = deadline - monotonic_ms();
            if (left <= 0) {
                for (PipelineLane* lane : waiting) {
                    lane->fail(msg::kTimedOut);
                }
                break;
            }
            wait_ms = static_cast<int>(std::min<std::int64_t>(left, INT32_MAX));
        }
        // With a check, the wait is cut into slices: a signal that reached
        // another thread, or arrived just before the wait began, is seen too.
        if (check != nullptr && (wait_ms < 0 || wait_ms > kInterruptCheckMs)) {
            wait_ms = kInterruptCheckMs;
        }
        const int ready = poll(waits.data(), static_cast<nfds_t>(waits.size()), wait_ms);
        if (ready < 0 && errno != EINTR) {
            for (PipelineLane* lane : waiting) {
                lane->fail(msg::kConnectionLost);
            }
            break;
        }
        // A wait that ran out or was cut short by a signal; the deadline itself is tested at the
        // top of the next turn.
        if (ready <= 0) {
            if (check != nullptr && check()) {
                for (PipelineLane* lane : waiting) {
                    lane->fail(msg::kInterrupted);  // the commands' fate is unknown
                }
                throw Interrupted{};
            }
            continue;
        }
        for (std::size_t i = 0; i < waits.size(); ++i) {
            const short events = waits[i].revents;
            PipelineLane& lane = *waiting[i];
            if (events == 0) {
                continue;
            }
            // An error or hang-up is reported by the next write or read.
            if (lane.writing() && (events & (POLLOUT | POLLERR | POLLHUP)) != 0 && !lane.write_some()) {
                continue;
            }
            // A hang-up also leads to a read, so replies that arrived before the peer closed are
            // still taken.
            if (lane.reading() && (events & (POLLIN | POLLERR | POLLHUP)) != 0) {
                lane.read_some();
            }
        }
    }
    // Each break above leaves every lane complete or failed, so the guard has nothing to do.
    guard.dismiss();
}

}  // namespace velk
