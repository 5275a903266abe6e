// What a client is built from, the checks every client runs on it before
// anything else happens, and the connection settings it yields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/blocking/connection.hpp"
#include "client/core/errors.hpp"
#include "client/tls/tls.hpp"

namespace velk {

// Where a Sentinel listens.
struct SentinelAddress {
    std::string host;
    int port = 26379;
};

struct ClientOptions {
    std::string host = "127.0.0.1";
    int port = 6379;
    int pool_size = 5;
    int timeout_ms = 200;  // each connect, and each command's write and reply; 0: no limit
    std::string log_file = "velk_debug.log";
    bool enable_console_logging = false;
    // Applied to every connection the client opens or re-opens, before it
    // serves a command.
    std::optional<std::string> username;  // needs a password
    std::optional<std::string> password;
    int db = 0;
    std::string unix_socket;  // set: connect here; host and port unused
    bool tls = false;
    TlsOptions tls_options;   // only with tls
    // Set (with service_name): the master is the one these Sentinels name
    // for service_name, and host and port are unused.
    std::optional<std::vector<SentinelAddress>> sentinels;
    std::optional<std::string> service_name;
    std::optional<std::string> sentinel_username;  // AUTH on the Sentinels; needs sentinel_password
    std::optional<std::string> sentinel_password;
    // "debug" (every record), "info", "warning", "error" or "off".
    std::string log_level = "debug";
    // Asked between attempts and when a signal interrupts a wait; see errors.hpp.
    InterruptCheck interrupt_check = nullptr;
};

// Throws std::invalid_argument for a setting that cannot work (a port outside
// 0-65535, a pool_size below 1, a negative timeout_ms or db, a username
// without a password, a NUL inside any text, a unix_socket longer than a
// socket address holds, TLS options without TLS, an empty tls_server_name,
// an unknown log level; sentinels without service_name or the other way
// round, none, a Sentinel port outside 1-65535, sentinels with unix_socket,
// Sentinel credentials without sentinels or a username without a password).
const ClientOptions& checked(const ClientOptions& options);

// The connection settings for `host` and `port` with every other option of
// `options` (credentials, database, TLS, time limit). Throws
// std::runtime_error when TLS is asked for and cannot be set up.
Endpoint endpoint_for(const ClientOptions& options, const std::string& host, int port);

// Sets up the process-wide log as the options say.
void set_up_log(const ClientOptions& options);

}  // namespace velk
