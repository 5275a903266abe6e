// The failures the engine throws for a command or a connection.
#pragma once

#include <stdexcept>
#include <string>

namespace velk {

class CommandFailure : public std::runtime_error {
public:
    // `server_may_have_run`: the command reached the server whole and it may
    // have acted on it, so sending it again could run it twice.
    explicit CommandFailure(const std::string& message, bool server_may_have_run = false)
        : std::runtime_error(message), server_may_have_run_(server_may_have_run) {}
    explicit CommandFailure(const char* message, bool server_may_have_run = false)
        : std::runtime_error(message), server_may_have_run_(server_may_have_run) {}

    bool server_may_have_run() const noexcept { return server_may_have_run_; }

private:
    bool server_may_have_run_;
};

// Nothing ran, but no later attempt can succeed either, so none is made:
// the retry routine passes it on at once.
class FinalFailure : public CommandFailure {
public:
    using CommandFailure::CommandFailure;
};

// The client was closed.
class ClientClosed : public FinalFailure {
public:
    using FinalFailure::FinalFailure;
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
