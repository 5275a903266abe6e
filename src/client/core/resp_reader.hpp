// Reads RESP2 replies into the redisReply trees hiredis makes, at any depth
// of nested arrays. hiredis 0.14's reader gives up on a ninth nested array
// (its task stack has a fixed size) and fails the connection; this one keeps
// the arrays it is filling on a stack that grows. Plain C++ over hiredis's
// types: no socket, no Python.
#pragma once

#include <cstddef>

#include <hiredis/hiredis.h>

namespace velk {

// Frees a reply and all it holds, however deeply nested, without recursion
// (hiredis's freeReplyObject recurses once per level), with the allocator
// hiredis frees replies with. Null is allowed.
void free_reply(redisReply* reply) noexcept;

class ReplyReader {
public:
    enum class Status {
        reply,       // a whole reply was read
        incomplete,  // its bytes have not all arrived: call again once more have
        failed,      // not RESP2, or memory ran out: `failure()` says which
    };

    ReplyReader() noexcept = default;
    ~ReplyReader();
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;

    // Takes the next reply from the bytes a hiredis reader holds (those
    // redisBufferRead appended), consuming its bytes and none of the next
    // reply's. `reply` gets it, the caller's to free. When only part of it
    // has arrived, the elements read so far are kept for the next call, which
    // goes on from there. Bytes already read are dropped from the buffer.
    Status next(redisReader& input, redisReply*& reply) noexcept;

    // Why the last call failed.
    const char* failure() const noexcept { return failure_; }

    // Drops a reply read in part: its connection is gone.
    void discard() noexcept;

private:
    // An array whose elements are being read.
    struct Frame {
        redisReply* array;
        std::size_t filled;
    };
    // Nesting this deep or less needs no allocation for the stack.
    static constexpr std::size_t kInlineFrames = 8;

    // Puts a whole value or an array about to be filled in its place;
    // true once the reply it belongs to is whole.
    bool place(redisReply* value, bool fill) noexcept;
    bool push(redisReply* array) noexcept;
    Status fail(const char* why) noexcept;

    redisReply* root_ = nullptr;  // the reply being read, owning what is read of it
    Frame inline_frames_[kInlineFrames];
    Frame* frames_ = inline_frames_;
    std::size_t capacity_ = kInlineFrames;
    std::size_t depth_ = 0;
    const char* failure_ = nullptr;
};

}  // namespace velk
