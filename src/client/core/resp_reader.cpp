#include "client/core/resp_reader.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <hiredis/sds.h>

#include "logging/messages.hpp"

namespace velk {
namespace {

// The allocator freeReplyObject frees with: the C library's in hiredis 0.14,
// hiredis's configurable one (by default the C library's) from 1.0 on.
#if HIREDIS_MAJOR >= 1
void* allocate(std::size_t size) noexcept { return hi_malloc(size); }
void* allocate_zeroed(std::size_t count, std::size_t size) noexcept { return hi_calloc(count, size); }
void release(void* block) noexcept { hi_free(block); }
#else
void* allocate(std::size_t size) noexcept { return std::malloc(size); }
void* allocate_zeroed(std::size_t count, std::size_t size) noexcept { return std::calloc(count, size); }
void release(void* block) noexcept { std::free(block); }
#endif

bool is_aggregate(int type) noexcept {
#ifdef REDIS_REPLY_MAP
    // Types of RESP3 that hold elements (hiredis 1.x): freed as arrays.
    return type == REDIS_REPLY_ARRAY || type == REDIS_REPLY_MAP || type == REDIS_REPLY_SET ||
           type == REDIS_REPLY_PUSH || type == REDIS_REPLY_ATTR;
#else
    return type == REDIS_REPLY_ARRAY;
#endif
}

// Redis never sends more elements than this in one array (hiredis 1.x's own
// limit); a larger count is a corrupt stream, not an allocation to attempt.
constexpr long long kMaxElements = (1LL << 32) - 1;

redisReply* new_reply(int type) noexcept {
    auto* reply = static_cast<redisReply*>(allocate_zeroed(1, sizeof(redisReply)));
    if (reply != nullptr) {
        reply->type = type;
    }
    return reply;
}

redisReply* new_text(int type, const char* text, std::size_t length) noexcept {
    // Terminated by a NUL as hiredis's are, for code that reads them as C strings.
    auto* copy = static_cast<char*>(allocate(length + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    redisReply* reply = new_reply(type);
    if (reply == nullptr) {
        release(copy);
        return nullptr;
    }
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    reply->str = copy;
    reply->len = length;
    return reply;
}

// The CR of the first CRLF in [from, end), or null when there is none yet.
const char* find_line_end(const char* from, const char* end) noexcept {
    while (from < end) {
        const auto* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
        if (cr == nullptr || cr + 1 == end) {
            return nullptr;
        }
        if (cr[1] == '\n') {
            return cr;
        }
        from = cr + 1;
    }
    return nullptr;
}

// A whole line of decimal digits, with an optional minus sign, that fits in
// a long long.
bool parse_number(const char* text, const char* end, long long& value) noexcept {
    const bool negative = text < end && *text == '-';
    if (negative) {
        ++text;
    }
    if (text == end) {
        return false;
    }
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : static_cast<unsigned long long>(LLONG_MAX);
    unsigned long long magnitude = 0;
    for (; text < end; ++text) {
        const unsigned digit = static_cast<unsigned char>(*text) - static_cast<unsigned>('0');
        if (digit > 9 || magnitude > (limit - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
    return true;
}

// One value of a reply, read from its first byte.
struct Item {
    redisReply* value = nullptr;
    const char* after = nullptr;  // just past its bytes; null: they have not all arrived
    bool fill = false;            // an array whose elements come next
};

// Reads the value at `at` into `item`; the failure, if the bytes are not
// RESP2 or memory ran out.
const char* read_item(const char* at, const char* end, Item& item) noexcept {
    const char* const line = at + 1;
    const char* const line_end = find_line_end(line, end);
    if (line_end == nullptr) {
        return nullptr;
    }
    const char* after = line_end + 2;
    redisReply* value = nullptr;
    switch (*at) {
        case '+':
        case '-':
            value = new_text(*at == '+' ? REDIS_REPLY_STATUS : REDIS_REPLY_ERROR, line,
                             static_cast<std::size_t>(line_end - line));
            break;
        case ':': {
            long long number = 0;
            if (!parse_number(line, line_end, number)) {
                return msg::kReplyBadNumber;
            }
            value = new_reply(REDIS_REPLY_INTEGER);
            if (value != nullptr) {
                value->integer = number;
            }
            break;
        }
        case '$': {
            long long length = 0;
            if (!parse_number(line, line_end, length) || length < -1) {
                return msg::kReplyBadLength;
            }
            if (length == -1) {
                value = new_reply(REDIS_REPLY_NIL);
                break;
            }
            // The string and its CRLF are read at once, when all are here.
            const auto size = static_cast<unsigned long long>(length);
            if (size + 2 > static_cast<unsigned long long>(end - after)) {
                return nullptr;
            }
            const char* const text = after;
            after += size + 2;
            if (after[-2] != '\r' || after[-1] != '\n') {
                return msg::kReplyBulkUnterminated;
            }
            value = new_text(REDIS_REPLY_STRING, text, static_cast<std::size_t>(size));
            break;
        }
        case '*': {
            long long count = 0;
            if (!parse_number(line, line_end, count) || count < -1 || count > kMaxElements) {
                return msg::kReplyBadLength;
            }
            if (count == -1) {
                value = new_reply(REDIS_REPLY_NIL);
                break;
            }
            value = new_reply(REDIS_REPLY_ARRAY);
            if (value != nullptr && count > 0) {
                // Zeroed: an array read in part is freed as it stands.
                value->element =
                    static_cast<redisReply**>(allocate_zeroed(static_cast<std::size_t>(count), sizeof(redisReply*)));
                if (value->element == nullptr) {
                    release(value);
                    return msg::kAllocationFailure;
                }
                value->elements = static_cast<std::size_t>(count);
                item.fill = true;
            }
            break;
        }
        default:
            return msg::kReplyTypeUnknown;
    }
    if (value == nullptr) {
        return msg::kAllocationFailure;
    }
    item.value = value;
    item.after = after;
    return nullptr;
}

// Drops the first `read` bytes of the reader's buffer: all of them at no
// cost when nothing follows, else (as hiredis does) once they add up to a
// kilobyte, moving what follows to the front. Only sds's inline functions
// are used: its others have C++ linkage in hiredis 0.14's header.
void drop_read_bytes(redisReader& input, std::size_t read) noexcept {
    input.pos = read;
    if (read == 0 || (read < input.len && read < 1024)) {
        return;
    }
    const std::size_t left = input.len - read;
    if (left > 0) {
        std::memmove(input.buf, input.buf + read, left);
    }
    sdssetlen(input.buf, left);
    input.buf[left] = '\0';
    input.pos = 0;
    input.len = left;
}

}  // namespace

void free_reply(redisReply* reply) noexcept {
    // Arrays wait on a list threaded through their own integer field (unused
    // in an array), so that no level needs a stack frame or an allocation.
    redisReply* arrays = nullptr;
    const auto free_or_defer = [&arrays](redisReply* node) noexcept {
        if (node == nullptr) {
            return;
        }
        if (is_aggregate(node->type) && node->element != nullptr) {
            node->integer = static_cast<long long>(reinterpret_cast<std::intptr_t>(arrays));
            arrays = node;
            return;
        }
        release(node->str);  // null but for the text types
        release(node);
    };
    free_or_defer(reply);
    while (arrays != nullptr) {
        redisReply* array = arrays;
        arrays = reinterpret_cast<redisReply*>(static_cast<std::intptr_t>(array->integer));
        for (std::size_t i = 0; i < array->elements; ++i) {
            free_or_defer(array->element[i]);
        }
        release(array->element);
        release(array);
    }
}

ReplyReader::~ReplyReader() {
    discard();
    if (frames_ != inline_frames_) {
        std::free(frames_);
    }
}

void ReplyReader::discard() noexcept {
    free_reply(root_);
    root_ = nullptr;
    depth_ = 0;
}

ReplyReader::Status ReplyReader::fail(const char* why) noexcept {
    discard();
    failure_ = why;
    return Status::failed;
}

bool ReplyReader::push(redisReply* array) noexcept {
    if (depth_ == capacity_) {
        const std::size_t capacity = capacity_ * 2;
        void* grown = frames_ == inline_frames_ ? std::malloc(capacity * sizeof(Frame))
                                                : std::realloc(frames_, capacity * sizeof(Frame));
        if (grown == nullptr) {
            return false;
        }
        if (frames_ == inline_frames_) {
            std::memcpy(grown, inline_frames_, sizeof inline_frames_);
        }
        frames_ = static_cast<Frame*>(grown);
        capacity_ = capacity;
    }
    frames_[depth_++] = Frame{array, 0};
    return true;
}

bool ReplyReader::place(redisReply* value, bool fill) noexcept {
    if (depth_ == 0) {
        root_ = value;
    } else {
        Frame& parent = frames_[depth_ - 1];
        parent.array->element[parent.filled++] = value;
    }
    if (fill) {
        return false;  // the caller pushes it; it is whole once its elements are
    }
    // Every array that this value was the last element of is whole now.
    while (depth_ > 0 && frames_[depth_ - 1].filled == frames_[depth_ - 1].array->elements) {
        --depth_;
    }
    return depth_ == 0;
}

ReplyReader::Status ReplyReader::next(redisReader& input, redisReply*& reply) noexcept {
    reply = nullptr;
    const char* const start = input.buf;
    const char* const end = start + input.len;
    const char* at = start + input.pos;
    Status status = Status::incomplete;
    while (at < end) {
        Item item;
        if (const char* why = read_item(at, end, item)) {
            return fail(why);
        }
        if (item.after == nullptr) {
            break;  // not all here yet: read again from its first byte
        }
        const bool whole = place(item.value, item.fill);
        if (item.fill && !push(item.value)) {
            return fail(msg::kAllocationFailure);  // placed: freed with the rest
        }
        at = item.after;
        if (whole) {
            reply = root_;
            root_ = nullptr;
            status = Status::reply;
            break;
        }
    }
    drop_read_bytes(input, static_cast<std::size_t>(at - start));
    return status;
}

}  // namespace velk
