// The calls of one pipeline as they are queued: each EVALSHA already written
// as RESP into one buffer (keys hashed, arguments converted), so that
// executing them costs no more than writing those bytes; and what became of
// each call.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/blocking/connection.hpp"
#include "client/cluster/slot_map.hpp"
#include "client/core/commands.hpp"
#include "client/core/errors.hpp"

namespace velk {

// Bytes written in place at the end, growing by doubling (no zero fill).
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    // Room for `bytes` more at the end.
    char* room(std::size_t bytes) {
        if (capacity_ - size_ < bytes) {
            const std::size_t capacity = std::max({kFirstCapacity, 2 * capacity_, size_ + bytes});
            std::unique_ptr<char[]> larger(new char[capacity]);
            if (size_ != 0) {
                std::memcpy(larger.get(), data_.get(), size_);
            }
            data_ = std::move(larger);
            capacity_ = capacity;
        }
        return data_.get() + size_;
    }
    // The bytes written up to `end` are the buffer's.
    void grow(const char* end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }
    void clear() noexcept { size_ = 0; }

    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return std::string_view(data_.get(), size_); }

private:
    static constexpr std::size_t kFirstCapacity = 1024;

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class PipelineBatch {
public:
    static constexpr std::uint32_t kNoScript = 0xffffffffu;

    struct Call {
        std::size_t begin = 0;  // the command's bytes in bytes()
        std::size_t end = 0;
        int slot = -1;                    // cluster: the first key's hash slot (none: keyless)
        std::uint32_t script = kNoScript;  // eval_script: its script, stored again when the server lost it
        bool raw = false;                 // the reply as it is, not as integers
    };

    // `cluster`: the calls are routed by their first key's slot.
    explicit PipelineBatch(bool cluster = false) : cluster_(cluster) {}

    // `Keys` is indexable, each element convertible to std::string_view;
    // `Args` holds std::int64_t or std::string_view elements.
    template <typename Keys, typename Args>
    void add_eval_sha(std::string_view sha, const Keys& keys, const Args& args, bool raw) {
        add(sha, keys, args, raw, kNoScript);
    }

    // EVALSHA with each key sent as `key_prefix` + hex SHA-256 of the key.
    template <typename Keys, typename Args>
    void add_eval_script(std::string_view script_sha, std::string_view script_content, const Keys& keys,
                         const Args& args, std::string_view key_prefix, bool raw) {
        const HashedKeys hashed(keys, key_prefix);
        add(script_sha, hashed, args, raw, script_index(script_sha, script_content));
    }

    bool cluster() const noexcept { return cluster_; }
    std::size_t size() const noexcept { return calls_.size(); }
    bool empty() const noexcept { return calls_.empty(); }
    // Drops every call, keeping the buffers' room for the next ones.
    void clear() noexcept {
        bytes_.clear();
        calls_.clear();
        script_shas_.clear();
        scripts_.clear();
    }
    const Call& call(std::size_t i) const noexcept { return calls_[i]; }
    std::string_view bytes() const noexcept { return bytes_.view(); }
    std::string_view command(std::size_t i) const noexcept {
        return bytes_.view().substr(calls_[i].begin, calls_[i].end - calls_[i].begin);
    }
    std::string_view script(std::uint32_t index) const noexcept { return scripts_[index]; }

private:
    template <typename Keys, typename Args>
    void add(std::string_view sha, const Keys& keys, const Args& args, bool raw, std::uint32_t script) {
        Call call;
        call.begin = bytes_.size();
        call.raw = raw;
        call.script = script;
        if (cluster_ && keys.size() > 0) {
            call.slot = key_slot(std::string_view(keys[0]));
        }
        EvalShaCommand::append_to(bytes_, sha, keys, args);
        call.end = bytes_.size();
        if (calls_.empty()) {
            calls_.reserve(kFirstCalls);
        }
        calls_.push_back(call);
    }

    // Each distinct script once: stored at most once per node when lost.
    std::uint32_t script_index(std::string_view sha, std::string_view content) {
        for (std::size_t i = 0; i < script_shas_.size(); ++i) {
            if (script_shas_[i] == sha && scripts_[i] == content) {
                return static_cast<std::uint32_t>(i);
            }
        }
        script_shas_.emplace_back(sha);
        scripts_.emplace_back(content);
        return static_cast<std::uint32_t>(scripts_.size() - 1);
    }

    static constexpr std::size_t kFirstCalls = 8;

    bool cluster_;
    ByteBuffer bytes_;
    std::vector<Call> calls_;
    std::vector<std::string> script_shas_;
    std::vector<std::string> scripts_;
};

// What became of one call: its result (`values`, or `reply` for a raw call),
// or the failure a single call would have thrown.
struct PipelineOutcome {
    std::vector<std::int64_t> values;
    ReplyPtr reply;
    std::optional<CommandFailure> failure;
};

}  // namespace velk
