#pragma once
// The TLS side of the web service: a server context of TLS 1.2 or later over
// a PEM certificate chain and its private key, offering HTTP/2 and HTTP/1.1
// by ALPN.
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "value/result.h"

namespace qx {

struct TlsFiles {
  std::string cert_pem;
  std::string key_pem;
};

// "Failed to read TLS certificate `{}`: {}" / "Failed to read TLS private key `{}`: {}".
Result<TlsFiles> read_tls_files(const std::string& cert_path, const std::string& key_path);

// The reason the TLS library gives when it cannot use the pair.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const TlsFiles& files);

}  // namespace qx
