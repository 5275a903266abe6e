/*
 * Rejects bad client options, and derives a node's endpoint and the log setup from good ones.
 * `checked` returns the very object it was given, so the result lives only as long as that object.
 * It has to pass before `set_up_log`, which dereferences the parsed log level without testing it.
 */
#include "client/options.hpp"

#include <stdexcept>

#include "logging/log.hpp"
#include "logging/messages.hpp"
#include "logging/setup.hpp"

namespace velk {

const ClientOptions& checked(const ClientOptions& options) {
    if (options.port < 0 || options.port > 65535) {
        throw std::invalid_argument(msg::kPortOutOfRange);
    }
    // A count below 1 would either wait forever for a lease or try to open
    // an enormous number of connections.
    if (options.pool_size < 1) {
        throw std::invalid_argument(msg::kPoolSizeTooSmall);
    }
    if (options.timeout_ms < 0) {
        throw std::invalid_argument(msg::kTimeoutNegative);
    }
    if (options.db < 0) {
        throw std::invalid_argument(msg::kDbNegative);
    }
    if (options.username && !options.password) {
        throw std::invalid_argument(msg::kUsernameWithoutPassword);
    }
    const TlsOptions& tls = options.tls_options;
    // Without this check, a certificate given with TLS off would be silently ignored, as
    // `endpoint_for` reads these settings only when `tls` is set.
    if (!options.tls && (tls.ca_file || tls.cert_file || tls.key_file || tls.server_name)) {
        throw std::invalid_argument(msg::kTlsOptionsWithoutTls);
    }
    if (!log::parse_level(options.log_level)) {
        throw std::invalid_argument(msg::kLogLevelInvalid);
    }
    return options;
}

// The address comes from the arguments, not from `options`, so one set of options can serve
// several nodes.
Endpoint endpoint_for(const ClientOptions& options, const std::string& host, int port) {
    Endpoint endpoint;
    endpoint.host = host;
    endpoint.port = port;
    endpoint.timeout_ms = options.timeout_ms;
    endpoint.unix_socket = options.unix_socket;
    endpoint.username = options.username;
    endpoint.password = options.password;
    endpoint.db = options.db;
    if (options.tls) {
        endpoint.tls = TlsContext::create(options.tls_options, host);
    }
    return endpoint;
}

void set_up_log(const ClientOptions& options) {
    log::setup_logging(options.log_file, options.enable_console_logging, *log::parse_level(options.log_level));
}

}  // namespace velk
