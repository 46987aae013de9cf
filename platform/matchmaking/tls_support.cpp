/*
 * Wraps the OpenSSL calls for TLS over non-blocking sockets: contexts for both ends, a socket BIO
 * that raises no SIGPIPE, a self-signed certificate, and the HMAC and wiping helpers of the
 * protocol. A caller makes a context, creates an SSL from it and hands that to attach_socket()
 * with a connected descriptor, which stays the caller's to close. The context and certificate
 * makers report failure by throwing, with text taken from OpenSSL's error queue, while
 * attach_socket() returns false.
 */
#include "platform/matchmaking/tls_support.h"

#include "platform/matchmaking/service_protocol.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace plat::mm {

namespace {

// A socket BIO whose writes never raise SIGPIPE. The descriptor is the
// BIO's data; the caller owns and closes it.
int socket_of(BIO* bio)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

// Has to run right after the socket call, before anything else can change errno. EINTR counts as a
// reason to retry, so an interrupted call does not end the session.
bool would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

int quiet_socket_write(BIO* bio, const char* data, int size)
{
    // A retry flag left from an earlier call would make a real failure look like a full socket.
    // With the flag set, OpenSSL reports that it wants to write and the caller tries again later.
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(socket_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && would_block())
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int quiet_socket_read(BIO* bio, char* data, int size)
{
    // At the end of the stream recv() returns 0 and no retry flag is set, which is how OpenSSL
    // tells a closed peer from one that has sent nothing yet.
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(socket_of(bio), data, static_cast<std::size_t>(size), 0);
    if (got < 0 && would_block())
        BIO_set_retry_read(bio);
    return static_cast<int>(got);
}

long quiet_socket_ctrl(BIO*, int command, long, void*)
{
    // OpenSSL flushes the BIO during the handshake and takes 0 for a failure, so flush must report
    // success although nothing is buffered here. Other commands are answered as unsupported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* quiet_socket_method()
{
    // Built once, on first use, and kept for the life of the process because BIOs go on pointing
    // to it. If the allocation fails, the null is kept too, and attach_socket() then returns
    // false.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelm quiet socket");
        if (made != nullptr) {
            BIO_meth_set_write(made, quiet_socket_write);
            BIO_meth_set_read(made, quiet_socket_read);
            BIO_meth_set_ctrl(made, quiet_socket_ctrl);
        }
        return made;
    }();
    return method;
}

struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// Empties the error queue through last_tls_error(), so it has to be called before another OpenSSL
// call can disturb the entry that explains the failure.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + last_tls_error());
}

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    // The data belongs to the BIO and is gone once that is freed, so it is copied out here.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

void SslContextDeleter::operator()(SSL_CTX* context) const
{
    SSL_CTX_free(context);
}

bool attach_socket(SSL* ssl, int fd)
{
    const BIO_METHOD* method = quiet_socket_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr)
        return false;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // A BIO refuses reads and writes until it is marked as initialised.
    BIO_set_init(bio, 1);
    // The session now owns the BIO; passing it for both directions hands over a single reference.
    // Freeing the session frees the BIO but does not close the descriptor, as the method has no
    // destroy callback.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

std::string last_tls_error()
{
    // Takes the oldest entry of this thread's queue and drops the rest. Leftover entries could
    // make SSL_get_error() misjudge a later call on a session.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown TLS error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

Certificate make_self_signed_certificate(const std::string& ip_address)
{
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
    if (!key)
        fail("cannot make a key");
    std::unique_ptr<X509, CertificateDeleter> certificate(X509_new());
    if (!certificate)
        fail("cannot make a certificate");
    // The stored number is one less than the version: 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Starting a minute in the past lets a peer whose clock runs slightly behind accept the
    // certificate straight away.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("pelm matchmaking service"), -1, -1, 0);
    // Issuer and subject are the same name because the certificate is signed with its own key.
    X509_set_issuer_name(certificate.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    const std::string alt_name = "IP:" + ip_address;
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_name.c_str());
    if (extension == nullptr)
        fail("bad certificate address \"" + ip_address + "\"");
    // X509_add_ext() stores a copy, so the extension made above still has to be freed here.
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        fail("cannot sign the certificate");

    Certificate result;
    Bio certificate_out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certificate_out.get(), certificate.get());
    result.certificate_pem = bio_text(certificate_out.get());
    Bio key_out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    result.private_key_pem = bio_text(key_out.get());
    return result;
}

SslContext make_client_context(const std::string& ca_pem, const std::string& ca_file)
{
    SslContext context(SSL_CTX_new(TLS_client_method()));
    if (!context)
        fail("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (!ca_pem.empty()) {
        // The memory BIO reads ca_pem in place, so the string has to outlive it.
        Bio in(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
        X509_STORE* store = SSL_CTX_get_cert_store(context.get());
        int added = 0;
        while (X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
            // The store takes its own reference, so the one from the reader is released right
            // after.
            X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
            ++added;
        }
        // Reaching the end of the text is itself recorded as an error by the PEM reader; it is
        // cleared so that it does not surface in a later, unrelated call.
        ERR_clear_error();
        if (added == 0)
            throw std::runtime_error("the matchmaking CA text holds no certificate");
    } else if (!ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr) != 1)
            fail("cannot read the matchmaking CA file \"" + ca_file + "\"");
    } else {
        SSL_CTX_set_default_verify_paths(context.get());
    }
    return context;
}

SslContext make_server_context(const Certificate& certificate)
{
    SslContext context(SSL_CTX_new(TLS_server_method()));
    if (!context)
        fail("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    Bio certificate_in(BIO_new_mem_buf(certificate.certificate_pem.data(),
                                       static_cast<int>(certificate.certificate_pem.size())));
    std::unique_ptr<X509, CertificateDeleter> x509(
        PEM_read_bio_X509(certificate_in.get(), nullptr, nullptr, nullptr));
    Bio key_in(BIO_new_mem_buf(certificate.private_key_pem.data(),
                               static_cast<int>(certificate.private_key_pem.size())));
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
    if (!x509 || !key)
        fail("cannot read the service certificate");
    // The certificate goes in first so that OpenSSL can refuse a private key that does not belong
    // to it. The context takes its own references, so the local owners may free theirs.
    if (SSL_CTX_use_certificate(context.get(), x509.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
        fail("cannot use the service certificate");
    return context;
}

std::string challenge_response(std::string_view secret, std::string_view nonce)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest, &size);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", and the 32-byte digest
    // becomes 64 characters.
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return text;
}

void wipe(std::string& text)
{
    // Has to come before clear(), which sets the size to 0. A plain memset could be optimised away
    // because the text is not read again; OPENSSL_cleanse is not.
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

} // namespace plat::mm
