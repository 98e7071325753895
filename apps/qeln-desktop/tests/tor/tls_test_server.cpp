/*
 * Puts OpenSSL in front of the plain HTTP test server. The constructor makes a key and a
 * self-signed certificate, writes only the certificate to disk for clients, and gives the HTTP
 * server a function that turns an accepted descriptor into a TLS connection. Paths and responses
 * stay with the HTTP server, which uses the context until it is reset.
 */
#include "tor/tls_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include <fmt/core.h>

namespace qeln::desktop::test {
namespace {

// Subject and issuer are both cert, as it signs itself. X509_add_ext stores a copy, so the
// extension is freed here.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Owns the SSL object but not the socket: SSL_set_fd leaves closing the descriptor to its owner.
class TlsConnection : public TestHttpServer::Connection {
 public:
  explicit TlsConnection(SSL* ssl) : ssl_(ssl) {}
  ~TlsConnection() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  long read_some(char* buffer, std::size_t size) override { return SSL_read(ssl_, buffer, static_cast<int>(size)); }
  long write_some(const char* data, std::size_t size) override {
    return SSL_write(ssl_, data, static_cast<int>(size));
  }

 private:
  SSL* ssl_;
};

}  // namespace

TlsTestServer::TlsTestServer(const std::filesystem::path& folder) : cert_path_(folder / "test-ca.pem") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The stored value 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting a minute in the past keeps a small clock difference from making it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Clients match an IP address against this extension. CA:TRUE below lets the same certificate
  // serve as the client's trust root.
  add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  // The signature covers the fields above, so they must all be set before it.
  X509_sign(cert, key, EVP_sha256());
  FILE* out = std::fopen(cert_path_.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);

  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, cert);
  SSL_CTX_use_PrivateKey(ctx_, key);
  // The context holds its own references to both.
  X509_free(cert);
  EVP_PKEY_free(key);

  http_ = std::make_unique<TestHttpServer>([ctx = ctx_](int fd) -> std::unique_ptr<TestHttpServer::Connection> {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A failed handshake, such as a client that rejects the certificate, gives no connection.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return std::make_unique<TlsConnection>(ssl);
  });
}

TlsTestServer::~TlsTestServer() {
  http_.reset();
  SSL_CTX_free(ctx_);
}

void TlsTestServer::serve(const std::string& path, std::string body) {
  http_->raw(path, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: {}\r\n"
                               "Connection: close\r\n\r\n",
                               body.size()) +
                       body);
}

void TlsTestServer::raw(const std::string& path, std::string response) { http_->raw(path, std::move(response)); }

std::string TlsTestServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", http_->port(), path);
}

// Repeated fetches of one path count separately, which the bundle tests rely on.
int TlsTestServer::requests() const { return static_cast<int>(http_->paths_seen().size()); }

}  // namespace qeln::desktop::test
