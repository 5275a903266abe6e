// One non-blocking connection of the asyncio client: commands pipelined on
// it, their replies matched first in, first out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "client/asyncio/async_client.hpp"
#include "client/blocking/connection.hpp"
#include "client/tls/tls.hpp"

namespace velk {

class AsyncConnection {
public:
    AsyncConnection(AsyncClient& client, const Endpoint& endpoint);
    // Stops watching the socket and closes it; calls still on it are
    // dropped without an outcome (their owner is going away).
    ~AsyncConnection();
    AsyncConnection(const AsyncConnection&) = delete;
    AsyncConnection& operator=(const AsyncConnection&) = delete;

    // Sends the job's command as soon as the connection is ready, opening
    // it first when it is not open.
    void send(std::unique_ptr<AsyncJob> job);
    // Sends the jobs' commands together, in one write when the connection
    // is idle and open.
    void send(std::vector<std::unique_ptr<AsyncJob>> jobs);
    // Opens the connection unless it is open; `opened` gets null once it is
    // ready, or the reason it could not be opened.
    void open(std::function<void(const char* why)> opened);
    // The socket is readable and/or writable.
    void on_ready(bool readable, bool writable);
    // Closes it now, failing the calls on it as a lost connection does.
    void close(const char* why);
    // Forgets the socket without touching the event loop, and drops the
    // calls on it unanswered (a forked child's copy of its parent's
    // connection: those calls and their futures belong to the parent).
    void abandon();

    std::size_t load() const noexcept { return waiting_.size() + in_flight_.size(); }
    bool busy() const noexcept { return !in_flight_.empty(); }
    bool closed() const noexcept { return state_ == State::closed; }

private:
    enum class State { closed, connecting, handshaking, setting_up, ready };
    struct InFlight {
        std::unique_ptr<AsyncJob> job;  // null: a set-up command (AUTH, SELECT, PING)
        std::uint64_t start;            // the command's first byte, counted over the connection's life
        std::uint64_t end;              // one past its last byte
        std::int64_t deadline;          // kNoDeadline: none
        bool must_succeed = true;       // a set-up command whose error reply fails the connection
        bool asking = false;            // ASKING went first: its reply comes before the command's
    };

    void start_connecting();
    void socket_connected();
    void handshake();
    void set_up();
    void become_ready();
    void append(std::unique_ptr<AsyncJob> job);
    void append_setup(int appended, bool must_succeed = true);
    void flush();
    void drop_cancelled_unwritten();
    void read_replies();
    // Closes the connection. `refused`: the server refused its set-up, and
    // the calls waiting for it fail with the server's text.
    void fail(const char* why, bool refused = false);
    void set_up_failed(const redisReply& reply);
    void watch(bool readable, bool writable);
    void arm_timer();
    void on_timer();
    std::uint64_t buffered() const noexcept;

    AsyncClient& client_;
    const Endpoint& endpoint_;
    State state_ = State::closed;
    ContextPtr context_;
    ReplyReader replies_;  // what has come of the reply being read on context_
    void* tls_session_ = nullptr;  // during the TLS handshake; the connection owns it
    std::deque<InFlight> in_flight_;
    std::deque<std::unique_ptr<AsyncJob>> waiting_;  // until the connection is ready
    std::vector<std::function<void(const char*)>> opened_;
    std::uint64_t appended_ = 0;  // bytes handed to hiredis over the connection's life
    std::uint64_t written_ = 0;   // of those, bytes written to the socket
    std::uint64_t offered_ = 0;   // of those, bytes handed to a write call so far
    std::int64_t connect_deadline_ = kNoDeadline;
    bool watching_read_ = false;
    bool watching_write_ = false;
    bool timer_armed_ = false;
    std::int64_t timer_at_ = 0;
    std::uint64_t timer_ = 0;
};

}  // namespace velk
