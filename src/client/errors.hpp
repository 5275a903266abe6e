// The one failure type the engine throws for a command or a connection.
#pragma once

#include <stdexcept>

namespace velk {

class CommandFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velk
