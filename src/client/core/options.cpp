#include "client/core/options.hpp"

#include <sys/un.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <spdlog/fmt/fmt.h>

#include "logging/log.hpp"
#include "logging/messages.hpp"
#include "logging/setup.hpp"

namespace velk {
namespace {

// The longest path a Unix socket address holds, its closing NUL aside;
// hiredis would cut a longer one and connect to what is left.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// The engine hands every text option to C interfaces (hiredis, OpenSSL, the
// file system) that end it at the first NUL: a value with one inside would
// be acted on cut short (a shorter path, a server name that checks less).
void require_no_nul(const std::string& text, const char* name) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(fmt::format(msg::kTextHasNul, name));
    }
}

void require_no_nul(const std::optional<std::string>& text, const char* name) {
    if (text) {
        require_no_nul(*text, name);
    }
}

void check_sentinels(const ClientOptions& options) {
    if (options.sentinels && !options.service_name) {
        throw std::invalid_argument(msg::kSentinelsWithoutServiceName);
    }
    if (options.service_name && !options.sentinels) {
        throw std::invalid_argument(msg::kServiceNameWithoutSentinels);
    }
    if ((options.sentinel_username || options.sentinel_password) && !options.sentinels) {
        throw std::invalid_argument(msg::kSentinelCredentialsWithoutSentinels);
    }
    if (options.sentinel_username && !options.sentinel_password) {
        throw std::invalid_argument(msg::kSentinelUsernameWithoutPassword);
    }
    require_no_nul(options.service_name, "service_name");
    require_no_nul(options.sentinel_username, "sentinel_username");
    require_no_nul(options.sentinel_password, "sentinel_password");
    if (!options.sentinels) {
        return;
    }
    if (options.sentinels->empty()) {
        throw std::invalid_argument(msg::kSentinelsEmpty);
    }
    for (const SentinelAddress& sentinel : *options.sentinels) {
        require_no_nul(sentinel.host, "sentinels");
        if (sentinel.port < 1 || sentinel.port > 65535) {
            throw std::invalid_argument(fmt::format(msg::kSentinelPortOutOfRange, sentinel.port));
        }
    }
    if (!options.unix_socket.empty()) {
        throw std::invalid_argument(msg::kSentinelsWithUnixSocket);
    }
}

}  // namespace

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
    require_no_nul(options.host, "host");
    require_no_nul(options.username, "username");
    require_no_nul(options.password, "password");
    require_no_nul(options.unix_socket, "unix_socket");
    require_no_nul(options.log_file, "log_file");
    require_no_nul(options.log_level, "log_level");
    require_no_nul(tls.ca_file, "tls_ca_file");
    require_no_nul(tls.cert_file, "tls_cert_file");
    require_no_nul(tls.key_file, "tls_key_file");
    require_no_nul(tls.server_name, "tls_server_name");
    if (options.unix_socket.size() > kMaxSocketPath) {
        throw std::invalid_argument(fmt::format(msg::kUnixSocketTooLong, kMaxSocketPath));
    }
    if (!options.tls && (tls.ca_file || tls.cert_file || tls.key_file || tls.server_name)) {
        throw std::invalid_argument(msg::kTlsOptionsWithoutTls);
    }
    // An empty name would switch the certificate's name check off.
    if (tls.server_name && tls.server_name->empty()) {
        throw std::invalid_argument(msg::kTlsServerNameEmpty);
    }
    check_sentinels(options);
    if (!log::parse_level(options.log_level)) {
        throw std::invalid_argument(msg::kLogLevelInvalid);
    }
    return options;
}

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
