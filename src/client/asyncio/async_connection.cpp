#include "client/asyncio/async_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include <hiredis/sds.h>

#include "client/core/errors.hpp"
#include "logging/messages.hpp"

namespace velk {

AsyncConnection::AsyncConnection(AsyncClient& client, const Endpoint& endpoint)
    : client_(client), endpoint_(endpoint) {}

AsyncConnection::~AsyncConnection() {
    if (context_) {
        watch(false, false);
    }
    if (timer_armed_) {
        client_.loop().cancel(timer_);
    }
}

void AsyncConnection::send(std::unique_ptr<AsyncJob> job) {
    if (state_ != State::ready) {
        waiting_.push_back(std::move(job));
        if (state_ == State::closed) {
            start_connecting();
        }
        return;
    }
    // A lone command goes out at once; one that joins others in flight waits
    // for the socket to be writable, so that commands made in one turn of the
    // loop leave in one write.
    const bool alone = in_flight_.empty();
    if (alone && !is_reusable(*context_)) {
        // Closed by the server while idle, and the loop has not told us yet:
        // written now, the command would be lost after the write and count
        // as one that may have run. Re-open first.
        fail(msg::kConnectionLost);
        send(std::move(job));
        return;
    }
    append(std::move(job));
    if (alone) {
        flush();
    } else {
        watch(true, true);
    }
}

void AsyncConnection::send(std::vector<std::unique_ptr<AsyncJob>> jobs) {
    if (jobs.empty()) {
        return;
    }
    if (state_ != State::ready) {
        for (std::unique_ptr<AsyncJob>& job : jobs) {
            waiting_.push_back(std::move(job));
        }
        if (state_ == State::closed) {
            start_connecting();
        }
        return;
    }
    // As a lone command: written at once when nothing else is in flight.
    const bool alone = in_flight_.empty();
    if (alone && !is_reusable(*context_)) {
        fail(msg::kConnectionLost);
        send(std::move(jobs));
        return;
    }
    for (std::unique_ptr<AsyncJob>& job : jobs) {
        append(std::move(job));
    }
    if (alone) {
        flush();
    } else {
        watch(true, true);
    }
}

void AsyncConnection::open(std::function<void(const char* why)> opened) {
    if (state_ == State::ready) {
        opened(nullptr);
        return;
    }
    opened_.push_back(std::move(opened));
    if (state_ == State::closed) {
        start_connecting();
    }
}

void AsyncConnection::start_connecting() {
    state_ = State::connecting;
    appended_ = 0;
    written_ = 0;
    offered_ = 0;
    connect_deadline_ = deadline_after(endpoint_.timeout_ms);
    context_.reset(endpoint_.unix_socket.empty()
                       ? redisConnectNonBlock(endpoint_.host.c_str(), endpoint_.port)
                       : connect_unix_socket(endpoint_.unix_socket, endpoint_.timeout_ms, false));
    if (!context_) {
        fail(msg::kAllocationFailure);
        return;
    }
    if (context_->err != 0) {
        fail(context_->errstr);
        return;
    }
    watch(false, true);  // writable once the connect has finished, one way or the other
    arm_timer();
}

void AsyncConnection::socket_connected() {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(context_->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
    }
    if (error != 0) {
        fail(std::strerror(error));
        return;
    }
    if (endpoint_.tls) {
        state_ = State::handshaking;
        tls_session_ = endpoint_.tls->begin(*context_);
        if (tls_session_ == nullptr) {
            fail(context_->errstr);
            return;
        }
        handshake();
        return;
    }
    set_up();
}

void AsyncConnection::handshake() {
    const short events = TlsContext::advance(*context_, tls_session_);
    if (events < 0) {
        fail(context_->errstr);
        return;
    }
    if (events > 0) {
        watch((events & POLLIN) != 0, (events & POLLOUT) != 0);
        return;
    }
    tls_session_ = nullptr;
    set_up();
}

void AsyncConnection::set_up() {
    state_ = State::setting_up;
    const std::optional<std::string>& password = endpoint_.password;
    if (password) {
        if (endpoint_.username) {
            const std::string& user = *endpoint_.username;
            append_setup(redisAppendCommand(context_.get(), "AUTH %b %b", user.data(), user.size(),
                                            password->data(), password->size()));
        } else {
            append_setup(redisAppendCommand(context_.get(), "AUTH %b", password->data(), password->size()));
        }
    }
    if (endpoint_.db != 0) {
        append_setup(redisAppendCommand(context_.get(), "SELECT %d", endpoint_.db));
    }
    if (endpoint_.tls && !password && endpoint_.db == 0) {
        // Under TLS 1.3 the server checks a client certificate only after the
        // client has finished its handshake: one round trip now makes a
        // refusal fail the connect rather than the first command.
        append_setup(redisAppendCommand(context_.get(), "PING"), false);
    }
    if (in_flight_.empty()) {
        become_ready();
    } else {
        flush();
    }
}

void AsyncConnection::become_ready() {
    state_ = State::ready;
    connect_deadline_ = kNoDeadline;
    std::deque<std::unique_ptr<AsyncJob>> waiting = std::move(waiting_);
    waiting_.clear();
    for (std::unique_ptr<AsyncJob>& job : waiting) {
        if (!job->abandoned()) {  // cancelled while the connection opened: never sent
            append(std::move(job));
        }
    }
    flush();
    std::vector<std::function<void(const char*)>> opened = std::move(opened_);
    opened_.clear();
    for (const auto& tell : opened) {
        tell(nullptr);
    }
    if (state_ == State::ready && in_flight_.empty() && waiting_.empty()) {
        client_.connection_idle();  // every call that waited for it was cancelled meanwhile
    }
}

std::uint64_t AsyncConnection::buffered() const noexcept { return sdslen(context_->obuf); }

void AsyncConnection::append(std::unique_ptr<AsyncJob> job) {
    job->sent_on = this;
    const std::uint64_t start = appended_;
    const bool asking = job->asking;
    if (asking) {
        // In the same write as the command it admits (cluster ASK
        // redirection), and under the same deadline.
        job->asking = false;
        static constexpr std::string_view kAsking = "*1\r\n$6\r\nASKING\r\n";
        require_appended(redisAppendFormattedCommand(context_.get(), kAsking.data(), kAsking.size()));
        appended_ += kAsking.size();
    }
    require_appended(redisAppendFormattedCommand(context_.get(), job->command.data(), job->command.size()));
    appended_ += job->command.size();
    const int timeout_ms = endpoint_.timeout_ms;
    InFlight entry{std::move(job), start, appended_, timeout_ms > 0 ? monotonic_ms() + timeout_ms : kNoDeadline};
    entry.asking = asking;
    in_flight_.push_back(std::move(entry));
}

void AsyncConnection::append_setup(int appended, bool must_succeed) {
    require_appended(appended);
    const std::uint64_t start = appended_;
    appended_ = buffered() + written_;
    in_flight_.push_back({nullptr, start, appended_, kNoDeadline, must_succeed});  // bounded by the connect's deadline
}

void AsyncConnection::flush() {
    const std::uint64_t before = buffered();
    int done = 0;
    if (before > 0) {
        offered_ = appended_;
    }
    if (before > 0 && redisBufferWrite(context_.get(), &done) != REDIS_OK) {
        fail(context_->errstr);
        return;
    }
    written_ += before - buffered();
    watch(true, buffered() > 0);
    arm_timer();
}

void AsyncConnection::on_ready(bool readable, bool writable) {
    if (state_ == State::connecting) {
        socket_connected();
        return;
    }
    if (state_ == State::handshaking) {
        handshake();
        return;
    }
    if (writable && context_) {
        drop_cancelled_unwritten();
    }
    if (writable && context_) {
        flush();
    }
    if (readable && context_) {
        read_replies();
    }
}

void AsyncConnection::drop_cancelled_unwritten() {
    // Commands that joined others wait here for the socket to be writable;
    // one whose caller stopped waiting meanwhile, none of whose bytes have
    // reached the socket, is taken out of the output buffer.
    // Over TLS, bytes offered to a write that did not finish may already be
    // sealed in a record the next write must send as it is.
    const std::uint64_t movable_from = endpoint_.tls ? std::max(written_, offered_) : written_;
    auto tail = in_flight_.end();
    bool any = false;
    while (tail != in_flight_.begin() && std::prev(tail)->start >= movable_from) {
        --tail;
        any = any || (tail->job && tail->job->abandoned());
    }
    if (!any) {
        return;
    }
    // Compacted in place: each kept command moves down over the dropped ones.
    char* const out = context_->obuf;
    std::uint64_t end = tail->start;
    for (auto entry = tail; entry != in_flight_.end();) {
        if (entry->job && entry->job->abandoned()) {
            entry = in_flight_.erase(entry);
            continue;
        }
        const std::uint64_t size = entry->end - entry->start;
        if (entry->start != end) {
            std::memmove(out + (end - written_), out + (entry->start - written_), static_cast<std::size_t>(size));
        }
        entry->start = end;
        end += size;
        entry->end = end;
        ++entry;
    }
    sdssetlen(out, static_cast<std::size_t>(end - written_));
    out[end - written_] = '\0';
    appended_ = end;
    if (in_flight_.empty() && waiting_.empty()) {
        client_.connection_idle();
    }
}

void AsyncConnection::read_replies() {
    if (redisBufferRead(context_.get()) != REDIS_OK) {
        fail(context_->errstr);
        return;
    }
    for (;;) {
        ReplyPtr owned;
        if (!read_reply(*context_, replies_, owned)) {
            fail(context_->errstr);  // not RESP
            return;
        }
        if (!owned) {
            break;
        }
        if (in_flight_.empty()) {
            fail(msg::kUnaskedReply);
            return;
        }
        if (in_flight_.front().asking) {
            // ASKING's own reply; a refusal shows in the command's.
            in_flight_.front().asking = false;
            continue;
        }
        InFlight entry = std::move(in_flight_.front());
        in_flight_.pop_front();
        if (!entry.job) {
            if (owned->type == REDIS_REPLY_ERROR && entry.must_succeed) {
                set_up_failed(*owned);
                return;
            }
            if (state_ == State::setting_up && in_flight_.empty()) {
                become_ready();
                if (state_ != State::ready) {
                    return;  // closed meanwhile
                }
            }
            continue;
        }
        client_.attempt_done(std::move(entry.job), std::move(owned), true);
        if (state_ != State::ready) {
            return;  // closed meanwhile: every call on it has its outcome
        }
    }
    arm_timer();
    if (in_flight_.empty() && waiting_.empty()) {
        client_.connection_idle();
    }
}

void AsyncConnection::set_up_failed(const redisReply& reply) {
    std::string why(reply.str, reply.len);
    if (endpoint_.password) {
        why = redacted(std::move(why), *endpoint_.password);  // a server that does not know AUTH echoes it
    }
    fail(why.c_str(), true);
}

void AsyncConnection::close(const char* why) { fail(why); }

void AsyncConnection::abandon() {
    // The event loop's watches and timers are the parent's: touching them
    // here would change them there too (an epoll set is shared across fork).
    if (context_ && (watching_read_ || watching_write_)) {
        client_.loop().forget(context_->fd);
    }
    watching_read_ = false;
    watching_write_ = false;
    timer_armed_ = false;
    // The parent's calls are the parent's to answer: sent again from here
    // they would run twice, and their futures wait on the parent's loop.
    context_.reset();  // this process's copy of the socket
    state_ = State::closed;
    tls_session_ = nullptr;
    connect_deadline_ = kNoDeadline;
    in_flight_.clear();
    waiting_.clear();
    opened_.clear();
}

void AsyncConnection::fail(const char* why, bool refused) {
    const std::string reason(why);  // `why` may be the context's own error text
    if (context_) {
        watch(false, false);
        context_.reset();
    }
    replies_.discard();
    if (timer_armed_) {
        timer_armed_ = false;
        client_.loop().cancel(timer_);
    }
    state_ = State::closed;
    tls_session_ = nullptr;  // freed with its connection
    connect_deadline_ = kNoDeadline;
    std::deque<InFlight> in_flight = std::move(in_flight_);
    in_flight_.clear();
    std::deque<std::unique_ptr<AsyncJob>> waiting = std::move(waiting_);
    waiting_.clear();
    std::vector<std::function<void(const char*)>> opened = std::move(opened_);
    opened_.clear();
    const std::uint64_t written = written_;
    for (const auto& tell : opened) {
        tell(reason.c_str());
    }
    // A command written whole may have run; the others certainly did not.
    for (InFlight& entry : in_flight) {
        if (entry.job) {
            client_.attempt_done(std::move(entry.job), nullptr, written >= entry.end, reason.c_str());
        }
    }
    for (std::unique_ptr<AsyncJob>& job : waiting) {
        if (refused) {
            client_.attempt_refused(std::move(job), reason.c_str());
        } else {
            client_.attempt_done(std::move(job), nullptr, false, reason.c_str());
        }
    }
    client_.connection_idle();
}

void AsyncConnection::watch(bool readable, bool writable) {
    if (readable == watching_read_ && writable == watching_write_) {
        return;
    }
    watching_read_ = readable;
    watching_write_ = writable;
    client_.loop().watch(*this, context_->fd, readable, writable);
}

void AsyncConnection::arm_timer() {
    // One timer for the earliest deadline. Later commands have later
    // deadlines, so a timer already set to fire sooner stays as it is and
    // looks again when it fires.
    std::int64_t at = connect_deadline_;
    if (!in_flight_.empty() && in_flight_.front().deadline != kNoDeadline &&
        (at == kNoDeadline || in_flight_.front().deadline < at)) {
        at = in_flight_.front().deadline;
    }
    if (at == kNoDeadline || (timer_armed_ && timer_at_ <= at)) {
        return;
    }
    if (timer_armed_) {
        client_.loop().cancel(timer_);
    }
    const std::int64_t delay = at - monotonic_ms();
    timer_armed_ = true;
    timer_at_ = at;
    timer_ = client_.loop().call_later(delay > 0 ? static_cast<int>(delay) : 0, [this] { on_timer(); });
}

void AsyncConnection::on_timer() {
    timer_armed_ = false;
    const std::int64_t now = monotonic_ms();
    const bool connect_late = connect_deadline_ != kNoDeadline && connect_deadline_ <= now;
    const bool reply_late = !in_flight_.empty() && in_flight_.front().deadline != kNoDeadline &&
                            in_flight_.front().deadline <= now;
    if (connect_late || reply_late) {
        fail(msg::kTimedOut);
        return;
    }
    arm_timer();
}

}  // namespace velk
