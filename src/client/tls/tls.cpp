#include "client/tls/tls.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/fmt/fmt.h>

#include "client/blocking/connection.hpp"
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
    impl.ctx = SSL_CTX_new(TLS_client_method());
    if (impl.ctx == nullptr) {
        throw std::runtime_error(openssl_error(msg::kTlsSetupFailed));
    }
    SSL_CTX_set_min_proto_version(impl.ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(impl.ctx, SSL_VERIFY_PEER, nullptr);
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
        SSL_CTX_free(impl_->ctx);
    }
}

namespace {

struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// The certificate must name the server: its host name, or its address.
// False when OpenSSL could not take the name.
bool expect_name(SSL* ssl, const std::string& name, bool is_address) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_address) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}

// Why a handshake step failed, from SSL_get_error's answer, the socket's
// errno and OpenSSL's error queue (read just after the failed step).
std::string handshake_failure(SSL* ssl, int error, int saved_errno) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return std::string(msg::kTlsVerifyFailed).append(X509_verify_cert_error_string(verify));
    }
    const unsigned long code = ERR_peek_last_error();
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (code != 0 && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return msg::kTlsPeerClosed;
    }
#endif
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        char text[256];
        if (reason == nullptr) {
            ERR_error_string_n(code, text, sizeof text);
            reason = text;
        }
        return fmt::format(msg::kTlsHandshakeReason, reason);
    }
    if (error == SSL_ERROR_SYSCALL && saved_errno != 0) {
        return fmt::format(msg::kTlsHandshakeReason, std::strerror(saved_errno));
    }
    // SSL_ERROR_ZERO_RETURN, or SSL_ERROR_SYSCALL at end of stream.
    return msg::kTlsPeerClosed;
}

}  // namespace

void* TlsContext::begin(redisContext& context) const {
    SslPtr owned(SSL_new(impl_->ctx));
    if (!owned) {
        mark_failed(context, msg::kTlsSetupFailed);
        return nullptr;
    }
    SSL* ssl = owned.get();
    if (!expect_name(ssl, impl_->server_name, impl_->name_is_address)) {
        ERR_clear_error();
        mark_failed(context, msg::kTlsNameNotSet);  // never a handshake without the name check
        return nullptr;
    }
    // On the non-blocking socket hiredis sends the first handshake message
    // and returns at the first wait, owning the object from then on; the rest
    // of the handshake is advance()'s. (Its blocking handshake bounds each
    // read alone: a peer trickling bytes could hold it for as long as it likes.)
    ERR_clear_error();
    errno = 0;
    if (redisInitiateSSL(&context, ssl) != REDIS_OK) {
        const int saved_errno = errno;
        if (context.err != REDIS_ERR_OOM) {
            // In the words of the steps below, not hiredis's "SSL_connect failed: ...".
            const std::string why = handshake_failure(ssl, SSL_get_error(ssl, -1), saved_errno);
            std::snprintf(context.errstr, sizeof context.errstr, "%s", why.c_str());
        }
        ERR_clear_error();
        return nullptr;  // a failed hand-over leaves the object to its creator: `owned` frees it
    }
    return owned.release();
}

short TlsContext::advance(redisContext& context, void* session) {
    SSL* ssl = static_cast<SSL*>(session);
    ERR_clear_error();
    errno = 0;
    const int done = SSL_connect(ssl);
    const int saved_errno = errno;
    if (done == 1) {
        return 0;
    }
    const int error = SSL_get_error(ssl, done);
    if (error == SSL_ERROR_WANT_READ) {
        return POLLIN;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        return POLLOUT;
    }
    const std::string why = handshake_failure(ssl, error, saved_errno);
    ERR_clear_error();
    mark_failed(context, why.c_str());
    return -1;
}

void TlsContext::start(redisContext& context, Deadline deadline) const {
    void* session = begin(context);
    if (session == nullptr) {
        return;
    }
    for (;;) {
        const short events = advance(context, session);
        if (events <= 0) {
            return;  // done, or failed with the reason
        }
        if (!wait_ready(context, events, deadline, nullptr)) {
            ERR_clear_error();
            return;  // timed out or the socket failed: marked with the reason
        }
    }
}

#else  // no TLS in this build

struct TlsContext::Impl {};

bool tls_available() noexcept { return false; }

std::shared_ptr<const TlsContext> TlsContext::create(const TlsOptions&, const std::string&) {
    throw std::runtime_error(msg::kTlsUnavailable);
}

TlsContext::~TlsContext() = default;

void TlsContext::start(redisContext& context, Deadline) const { mark_failed(context, msg::kTlsUnavailable); }

void* TlsContext::begin(redisContext& context) const {
    mark_failed(context, msg::kTlsUnavailable);
    return nullptr;
}

short TlsContext::advance(redisContext& context, void*) {
    mark_failed(context, msg::kTlsUnavailable);
    return -1;
}

#endif

}  // namespace velk
