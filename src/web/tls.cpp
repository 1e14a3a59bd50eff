// Asio's TLS implementation is compiled here, once, beside its only user.
#include <boost/asio/ssl/impl/src.hpp>

#include "web/tls.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "value/os_error.h"

namespace qx {

namespace ssl = boost::asio::ssl;

namespace {

Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(os_error_text(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return err(os_error_text(errno));
  return out.str();
}

// ALPN in our order of preference: "h2", then "http/1.1"; a client that
// offers neither goes on without ALPN (and is served HTTP/1.1).
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // Wire format: each name follows its length in one byte. The array is static because `*out` may
  // point into it after the function returns.
  static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // The order of the first list decides, so h2 wins even when the client names http/1.1 first.
  if (SSL_select_next_proto(&chosen, outlen, kOffer, sizeof kOffer, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<TlsFiles> read_tls_files(const std::string& cert_path, const std::string& key_path) {
  TlsFiles files;
  // Certificate before key: when neither can be read, the message names the certificate.
  Result<std::string> cert = read_whole(cert_path);
  if (!cert) return err("Failed to read TLS certificate `" + cert_path + "`: " + cert.error());
  Result<std::string> key = read_whole(key_path);
  if (!key) return err("Failed to read TLS private key `" + key_path + "`: " + key.error());
  files.cert_pem = std::move(*cert);
  files.key_pem = std::move(*key);
  return files;
}

Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsFiles& files) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  // The lowest version is set here as well as through the options above; to change it, change
  // both.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // The first certificate in the text is the server's own, and those after it are its chain. It is
  // loaded before the key, which has to match it.
  ctx->use_certificate_chain(boost::asio::buffer(files.cert_pem), ec);
  if (ec) return err("invalid TLS certificate: " + ec.message());
  ctx->use_private_key(boost::asio::buffer(files.key_pem), ssl::context::pem, ec);
  if (ec) return err("invalid TLS private key: " + ec.message());
  // Two files can each parse and still not belong together. Testing here makes that a set-up error
  // rather than a failure of later handshakes.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return err(std::string("the TLS private key does not match the certificate"));
  // The callback needs no state of its own, hence the null argument.
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), &select_alpn, nullptr);
  return ctx;
}

}  // namespace qx
