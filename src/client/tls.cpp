/*
 * Builds one OpenSSL client context from the options and uses it to put hiredis connections under
 * TLS. create() loads trust and identity and settles the name to expect; start() then makes a
 * fresh session from that context for each connection. Set-up problems are thrown, while handshake
 * problems are left on the connection through mark_failed. Builds without TLS keep the same entry
 * points, which throw or mark in the same way.
 */
#include "client/tls.hpp"

#include <cstdio>
#include <stdexcept>

#include "client/connection.hpp"
#include "logging/messages.hpp"

#ifdef VELK_HAVE_TLS
#include <arpa/inet.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <hiredis/hiredis_ssl.h>
#endif

namespace velk {

#ifdef VELK_HAVE_TLS

struct TlsContext::Impl {
    SSL_CTX* ctx = nullptr;
    std::string server_name;
    bool name_is_address = false;
};

namespace {

// Takes the oldest queued OpenSSL error as the detail, then empties the thread's queue so that
// leftovers can't colour a later report.
std::string openssl_error(const char* what) {
    std::string text(what);
    if (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text.append(": ").append(buffer);
    }
    ERR_clear_error();
    return text;
}

bool is_address(const std::string& name) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

bool tls_available() noexcept { return true; }

std::shared_ptr<const TlsContext> TlsContext::create(const TlsOptions& options, const std::string& host) {
    std::shared_ptr<TlsContext> tls(new TlsContext());
    tls->impl_ = std::make_unique<Impl>();
    Impl& impl = *tls->impl_;
    // The context belongs to `tls` from here on, so each throw below frees it through the
    // destructor.
    impl.ctx = SSL_CTX_new(TLS_client_method());
    if (impl.ctx == nullptr) {
        throw std::runtime_error(openssl_error(msg::kTlsSetupFailed));
    }
    SSL_CTX_set_min_proto_version(impl.ctx, TLS1_2_VERSION);
    // On a client, this makes a certificate that fails verification end the handshake.
    SSL_CTX_set_verify(impl.ctx, SSL_VERIFY_PEER, nullptr);
    // A given CA file is used instead of the system's store, not in addition to it.
    const int trusted = options.ca_file
        ? SSL_CTX_load_verify_locations(impl.ctx, options.ca_file->c_str(), nullptr)
        : SSL_CTX_set_default_verify_paths(impl.ctx);
    if (trusted != 1) {
        throw std::runtime_error(openssl_error(msg::kTlsCaFailed));
    }
    if (options.cert_file || options.key_file) {
        if (!options.cert_file || !options.key_file) {
            throw std::invalid_argument(msg::kTlsCertAndKey);
        }
        // The order matters: the last check compares the key with the certificate loaded before
        // it.
        if (SSL_CTX_use_certificate_chain_file(impl.ctx, options.cert_file->c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl.ctx, options.key_file->c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(impl.ctx) != 1) {
            throw std::runtime_error(openssl_error(msg::kTlsCertFailed));
        }
    }
    impl.server_name = options.server_name.value_or(host);
    impl.name_is_address = is_address(impl.server_name);
    return tls;
}

TlsContext::~TlsContext() {
    if (impl_ && impl_->ctx != nullptr) {
        // Sessions hold their own reference to the context, so connections still open outlive this
        // object.
        SSL_CTX_free(impl_->ctx);
    }
}

void TlsContext::start(redisContext& context, int timeout_ms) const {
    SSL* ssl = SSL_new(impl_->ctx);
    if (ssl == nullptr) {
        mark_failed(context, msg::kTlsSetupFailed);
        return;
    }
    // The certificate must name the server: its host name, or its address.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (impl_->name_is_address) {
        X509_VERIFY_PARAM_set1_ip_asc(param, impl_->server_name.c_str());
    } else {
        // SNI carries host names only, so the address branch sends none.
        SSL_set_tlsext_host_name(ssl, impl_->server_name.c_str());
        // Refuses patterns such as "w*.example.com"; a whole-label "*.example.com" still matches.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, impl_->server_name.c_str(), 0);
    }
    // hiredis runs the handshake on this object (verification settings and
    // all) while the socket is still blocking, bounded by the timeout, and
    // owns it once the session is up.
    if (timeout_ms > 0) {
        redisSetTimeout(&context, to_timeval(timeout_ms));
    }
    // Errors left on this thread's queue would otherwise be taken for the handshake's own.
    ERR_clear_error();
    if (redisInitiateSSL(&context, ssl) != REDIS_OK) {
        // Name the certificate problem rather than hiredis's generic text.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            const std::string why = std::string(msg::kTlsVerifyFailed).append(X509_verify_cert_error_string(verify));
            std::snprintf(context.errstr, sizeof context.errstr, "%s", why.c_str());
        }
        SSL_free(ssl);  // a failed hand-over leaves the object to its creator
        mark_failed(context, msg::kTlsHandshakeFailed);
        return;
    }
}

#else  // no TLS in this build

struct TlsContext::Impl {};

bool tls_available() noexcept { return false; }

std::shared_ptr<const TlsContext> TlsContext::create(const TlsOptions&, const std::string&) {
    throw std::runtime_error(msg::kTlsUnavailable);
}

TlsContext::~TlsContext() = default;

void TlsContext::start(redisContext& context, int) const { mark_failed(context, msg::kTlsUnavailable); }

#endif

}  // namespace velk
