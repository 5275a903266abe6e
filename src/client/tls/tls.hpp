// TLS for connections, through hiredis's SSL library where the build has it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <hiredis/hiredis.h>

#include "client/blocking/connection.hpp"

namespace velk {

struct TlsOptions {
    std::optional<std::string> ca_file;      // none: the system's trust store
    std::optional<std::string> cert_file;    // client certificate (mutual TLS)
    std::optional<std::string> key_file;     // its private key
    std::optional<std::string> server_name;  // none: the host connected to
};

// Whether this build can speak TLS (hiredis with its SSL library).
bool tls_available() noexcept;

// The settings every TLS connection of one client shares: what it trusts and
// how it identifies itself. Throws std::runtime_error when this build has no
// TLS or a file cannot be used.
class TlsContext {
public:
    static std::shared_ptr<const TlsContext> create(const TlsOptions& options, const std::string& host);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Runs the handshake on a freshly connected, non-blocking connection,
    // the whole of it by `deadline`, checking the server's certificate and
    // its name; on success the connection speaks TLS from now on. On failure
    // (verification that cannot be set up included: it never connects
    // unverified) the connection is left in the error state with the reason.
    void start(redisContext& context, Deadline deadline) const;

    // The same in steps, for a caller that waits by itself: begin() hands a
    // new session to the connection (null when that failed, the connection
    // marked with the reason); advance() drives the handshake on: 0 once it
    // is done, POLLIN or POLLOUT to wait for, -1 when it failed (marked).
    void* begin(redisContext& context) const;
    static short advance(redisContext& context, void* session);

private:
    TlsContext() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk
