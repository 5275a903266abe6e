// The reply reader over hiredis's own input buffer, without a socket: each
// reply is fed to a hiredis reader (as redisBufferRead does) whole, cut in
// two at every byte, and a byte at a time, with another reply behind it that
// must come out next, untouched. Deep nesting, bytes that are not RESP, and
// a reader dropped halfway (the sanitizer build checks for leaks) are here
// too.
//
// Usage: velk_reply_reader   (needs no server)
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>

#include "client/blocking/connection.hpp"
#include "client/core/resp_reader.hpp"
#include "logging/messages.hpp"
#include "support.hpp"

namespace {

using velk::ReplyReader;

// A reply as text: 1, "abc", +OK, -ERR x, nil, [a,b]. Walked with a stack of
// its own, as replies here nest deeper than recursion could go.
std::string describe(const redisReply* reply) {
    std::string text;
    std::vector<std::pair<const redisReply*, std::size_t>> open;
    const redisReply* next = reply;
    for (;;) {
        if (next != nullptr) {
            switch (next->type) {
                case REDIS_REPLY_INTEGER:
                    text += std::to_string(next->integer);
                    break;
                case REDIS_REPLY_STRING:
                    text += '"' + std::string(next->str, next->len) + '"';
                    break;
                case REDIS_REPLY_STATUS:
                    text += '+' + std::string(next->str, next->len);
                    break;
                case REDIS_REPLY_ERROR:
                    text += '-' + std::string(next->str, next->len);
                    break;
                case REDIS_REPLY_NIL:
                    text += "nil";
                    break;
                case REDIS_REPLY_ARRAY:
                    text += '[';
                    open.emplace_back(next, 0);
                    break;
                default:
                    text += "?" + std::to_string(next->type);
            }
            next = nullptr;
        }
        if (open.empty()) {
            return text;
        }
        auto& [array, index] = open.back();
        if (index == array->elements) {
            text += ']';
            open.pop_back();
            continue;
        }
        if (index > 0) {
            text += ',';
        }
        next = array->element[index++];
    }
}

std::string nested(std::size_t depth, const std::string& inner) {
    std::string bytes;
    for (std::size_t i = 0; i < depth; ++i) {
        bytes += "*1\r\n";
    }
    return bytes + inner;
}

std::string brackets(std::size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
};

std::vector<Case> cases() {
    const std::string long_text(3000, 'x');
    return {
        {"integer", ":42\r\n", "42"},
        {"int64 bounds", "*2\r\n:9223372036854775807\r\n:-9223372036854775808\r\n",
         "[9223372036854775807,-9223372036854775808]"},
        {"status", "+OK\r\n", "+OK"},
        {"status with a lone CR", "+a\rb\r\n", "+a\rb"},
        {"error", "-ERR bad thing\r\n", "-ERR bad thing"},
        {"bulk with CRLF inside", "$6\r\na\r\nb\r\n\r\n", "\"a\r\nb\r\n\""},
        {"empty bulk", "$0\r\n\r\n", "\"\""},
        {"nil bulk", "$-1\r\n", "nil"},
        {"nil array", "*-1\r\n", "nil"},
        {"empty array", "*0\r\n", "[]"},
        {"mixed nesting", "*4\r\n:1\r\n*2\r\n$1\r\na\r\n*0\r\n+S\r\n*1\r\n-E\r\n",
         "[1,[\"a\",[]],+S,[-E]]"},
        // Past the first read of the buffer's kilobyte, and past what one
        // read of the socket brings (16 KiB): the rest moves to the front.
        {"long bulk", "$3000\r\n" + long_text + "\r\n", '"' + long_text + '"'},
        {"long bulks in an array", "*3\r\n$3000\r\n" + long_text + "\r\n$3000\r\n" + long_text + "\r\n:3\r\n",
         "[\"" + long_text + "\",\"" + long_text + "\",3]"},
        {"depth 8", nested(8, ":1\r\n"), brackets(8, "1")},
        {"depth 9", nested(9, ":1\r\n"), brackets(9, "1")},
        {"depth 9 then siblings", "*2\r\n" + nested(9, ":1\r\n") + "*2\r\n:2\r\n*1\r\n:3\r\n",
         "[" + brackets(9, "1") + ",[2,[3]]]"},
        {"depth 1000", nested(1000, "$2\r\nok\r\n"), brackets(1000, "\"ok\"")},
        // Far deeper than any C stack could recurse (reading and freeing).
        {"depth 1000000", nested(1000000, ":1\r\n"), brackets(1000000, "1")},
    };
}

// Behind every reply: it must be the next one read, whole.
const std::string kBehind = ":7\r\n";

// Feeds `chunks` one after the other, taking every reply that is whole after
// each; what went wrong, or nothing.
std::string check_feed(const Case& c, const std::vector<std::string>& chunks) {
    redisReader* input = redisReaderCreate();
    if (input == nullptr) {
        return "no hiredis reader";
    }
    std::vector<std::string> got;
    std::string problem;
    {
        ReplyReader reader;
        for (const std::string& chunk : chunks) {
            if (redisReaderFeed(input, chunk.data(), chunk.size()) != REDIS_OK) {
                problem = "feed failed";
                break;
            }
            for (;;) {
                redisReply* reply = nullptr;
                const ReplyReader::Status status = reader.next(*input, reply);
                if (status == ReplyReader::Status::failed) {
                    problem = std::string("failed: ") + reader.failure();
                    break;
                }
                if (status == ReplyReader::Status::incomplete) {
                    if (reply != nullptr) {
                        problem = "a reply with an incomplete status";
                    }
                    break;
                }
                got.push_back(describe(reply));
                velk::free_reply(reply);
            }
            if (!problem.empty()) {
                break;
            }
        }
    }
    if (problem.empty()) {
        if (got.size() != 2 || got[0] != c.expected || got[1] != "7") {
            problem = "read " + std::to_string(got.size()) + " replies";
            for (const std::string& text : got) {
                problem += " | " + text.substr(0, 200);
            }
        } else if (input->len != 0 || input->pos != 0) {
            problem = "bytes left in the buffer: pos " + std::to_string(input->pos) + ", len " +
                      std::to_string(input->len);
        }
    }
    redisReaderFree(input);
    return problem;
}

void check_case(const Case& c, std::vector<std::string>& failures) {
    const std::string all = c.bytes + kBehind;
    const auto report = [&](const std::string& how, const std::string& problem) {
        if (!problem.empty()) {
            failures.push_back(std::string(c.name) + " (" + how + "): " + problem);
        }
    };
    report("whole", check_feed(c, {all}));
    // Every cut, for replies short enough to try them all.
    if (all.size() <= 10000) {
        for (std::size_t cut = 1; cut < all.size(); ++cut) {
            const std::string problem = check_feed(c, {all.substr(0, cut), all.substr(cut)});
            if (!problem.empty()) {
                report("cut at byte " + std::to_string(cut), problem);
                break;
            }
        }
        std::vector<std::string> bytes;
        for (const char byte : all) {
            bytes.emplace_back(1, byte);
        }
        report("a byte at a time", check_feed(c, bytes));
    }
    // In pieces of what one read of the socket brings.
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < all.size(); at += 16384) {
        reads.push_back(all.substr(at, 16384));
    }
    report("16 KiB reads", check_feed(c, reads));
}

struct Invalid {
    const char* name;
    std::string bytes;
    const char* failure;
};

void check_invalid(std::vector<std::string>& failures) {
    const std::vector<Invalid> invalid = {
        {"unknown type byte", "!oops\r\n", velk::msg::kReplyTypeUnknown},
        {"unknown type inside an array", "*2\r\n:1\r\n%1\r\n", velk::msg::kReplyTypeUnknown},
        {"integer with junk", ":12a\r\n", velk::msg::kReplyBadNumber},
        {"empty integer", ":\r\n", velk::msg::kReplyBadNumber},
        {"integer past 64 bits", ":9223372036854775808\r\n", velk::msg::kReplyBadNumber},
        {"bulk length below -1", "$-2\r\n", velk::msg::kReplyBadLength},
        {"bulk length not a number", "$x\r\n", velk::msg::kReplyBadLength},
        {"bulk not ended by CRLF", "$3\r\nabcde\r\n", velk::msg::kReplyBulkUnterminated},
        {"array count below -1", "*-5\r\n", velk::msg::kReplyBadLength},
        {"array count past 2^32-1", "*4294967296\r\n", velk::msg::kReplyBadLength},
        {"deep, then not RESP", nested(50, "?\r\n"), velk::msg::kReplyTypeUnknown},
    };
    for (const Invalid& c : invalid) {
        redisReader* input = redisReaderCreate();
        ReplyReader reader;
        redisReply* reply = nullptr;
        redisReaderFeed(input, c.bytes.data(), c.bytes.size());
        const ReplyReader::Status status = reader.next(*input, reply);
        if (status != ReplyReader::Status::failed || reply != nullptr ||
            std::string(reader.failure()) != c.failure) {
            failures.push_back(std::string(c.name) + ": not failed as " + c.failure);
        }
        redisReaderFree(input);
    }
}

// A reader dropped, or told to discard, with a deep reply half read: what
// it read is freed (the ASan build's leak check sees it otherwise), and a
// reader that discarded starts afresh.
void check_discard(std::vector<std::string>& failures) {
    const std::string half = nested(5000, "");
    redisReader* input = redisReaderCreate();
    redisReply* reply = nullptr;
    {
        ReplyReader dropped;
        redisReaderFeed(input, half.data(), half.size());
        if (dropped.next(*input, reply) != ReplyReader::Status::incomplete) {
            failures.push_back("half a reply: not incomplete");
        }
    }
    redisReaderFree(input);

    input = redisReaderCreate();
    ReplyReader reader;
    redisReaderFeed(input, half.data(), half.size());
    reader.next(*input, reply);
    reader.discard();
    redisReaderFree(input);
    input = redisReaderCreate();
    redisReaderFeed(input, kBehind.data(), kBehind.size());
    if (reader.next(*input, reply) != ReplyReader::Status::reply || describe(reply) != "7") {
        failures.push_back("after discard: the next connection's reply is not read alone");
    }
    velk::free_reply(reply);
    redisReaderFree(input);
}

int test(int, char**) {
    std::vector<std::string> failures;
    for (const Case& c : cases()) {
        check_case(c, failures);
    }
    check_invalid(failures);
    check_discard(failures);
    for (const std::string& failure : failures) {
        std::fprintf(stderr, "FAIL %s\n", failure.c_str());
    }
    if (!failures.empty()) {
        return 1;
    }
    std::printf("reply reader: all cases passed\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return velk_test::run_main(test, argc, argv); }
