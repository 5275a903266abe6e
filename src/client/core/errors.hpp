// The failures the engine throws for a command or a connection.
#pragma once

#include <stdexcept>
#include <string>

namespace velk {

// What a failure means to the caller, whatever its text: callers tell
// failures apart by this, never by their messages.
enum class FailureKind {
    other,             // none of those below
    connect,           // a connection could not be opened, secured, authenticated or set up
    network,           // a command got no reply (lost connection, time-out)
    script_error,      // an error reply to a script (or to its loading)
    no_script,         // the server does not hold the script
    unexpected_reply,  // a reply of a type the call cannot return
    closed,            // the client was closed
    cluster,           // the cluster could not route the call (cross-slot keys, redirections, unserved slot)
};

class CommandFailure : public std::runtime_error {
public:
    // `server_may_have_run`: the command reached the server whole and it may
    // have acted on it, so sending it again could run it twice.
    explicit CommandFailure(const std::string& message, bool server_may_have_run = false,
                            FailureKind kind = FailureKind::other)
        : std::runtime_error(message), server_may_have_run_(server_may_have_run), kind_(kind) {}
    explicit CommandFailure(const char* message, bool server_may_have_run = false,
                            FailureKind kind = FailureKind::other)
        : std::runtime_error(message), server_may_have_run_(server_may_have_run), kind_(kind) {}

    bool server_may_have_run() const noexcept { return server_may_have_run_; }
    FailureKind kind() const noexcept { return kind_; }

private:
    bool server_may_have_run_;
    FailureKind kind_;
};

// Nothing ran, but no later attempt can succeed either, so none is made:
// the retry routine passes it on at once.
class FinalFailure : public CommandFailure {
public:
    using CommandFailure::CommandFailure;
    // The same failure, made final.
    explicit FinalFailure(const CommandFailure& failure)
        : CommandFailure(failure.what(), failure.server_may_have_run(), failure.kind()) {}
};

// The client was closed.
class ClientClosed : public FinalFailure {
public:
    explicit ClientClosed(const char* message) : FinalFailure(message, false, FailureKind::closed) {}
};

// Asked between attempts, whenever a signal cuts a wait short, and every
// kInterruptCheckMs of a longer wait; true ends the call at once with
// Interrupted. Null: never interrupted.
using InterruptCheck = bool (*)();
inline constexpr int kInterruptCheckMs = 50;

// Thrown when an InterruptCheck asks to stop. Deliberately not a
// std::exception, so that no retry or fallback takes it for a failed attempt.
struct Interrupted {};

}  // namespace velk
