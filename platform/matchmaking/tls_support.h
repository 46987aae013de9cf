// OpenSSL set-up shared by the matchmaking client and its service: TLS
// contexts, and throw-away self-signed certificates for services that run
// on loopback addresses.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace plat::mm {

struct SslContextDeleter
{
    void operator()(SSL_CTX* context) const;
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextDeleter>;

struct Certificate
{
    std::string certificate_pem;
    std::string private_key_pem;
};

// A fresh P-256 key and a certificate for it, valid for a day, naming the IP
// address (dotted IPv4) as its subject alternative name.
Certificate make_self_signed_certificate(const std::string& ip_address);

// A client context that trusts only the CA certificates in the PEM text (or,
// when it is empty, the CA file; when both are empty, the system's store) and
// refuses servers it cannot verify. Throws std::runtime_error naming what
// failed.
SslContext make_client_context(const std::string& ca_pem, const std::string& ca_file);

// A server context presenting the certificate. Throws std::runtime_error.
SslContext make_server_context(const Certificate& certificate);

// Lets the TLS session read and write the connected socket. Unlike
// SSL_set_fd, writing to a peer that has gone away fails with EPIPE instead
// of raising SIGPIPE, which would end the whole process. False when OpenSSL
// is out of memory.
bool attach_socket(SSL* ssl, int fd);

// The text of OpenSSL's latest error, or "unknown TLS error".
std::string last_tls_error();

} // namespace plat::mm
