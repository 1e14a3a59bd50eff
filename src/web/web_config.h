#pragma once
// The configuration of a web listen, read once before anything is bound.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "value/result.h"
#include "value/value.h"
#include "net/web_hooks.h"

namespace qx {

struct WebSiteConfig {
  std::vector<std::string> domains;
  std::string root = "web/";
  std::string entry = "main.qx";
  std::string static_route = "/static/{**}";
  std::string static_path;
  std::string static_default = "index.html";
  bool static_list = false;
  std::string static_cache_control;
  uint64_t static_chunk_size = 0;
  bool static_enabled = false;
  std::string upload_temp = "temp/";
  std::optional<std::pair<std::string, std::string>> ssl;  // cert, key
  // The rights of the machine that opened the site (its request machines'):
  // an extension's mask, or every capability.
  ListenRights rights;
};

struct WebListenerConfig {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  std::string cert_path = "ssl/cert.pem";
  std::string key_path = "ssl/key.pem";
  std::vector<WebSiteConfig> sites;
};

// The host of one `domains` entry ("[::1]:8080" -> "::1", "a.test:8080" ->
// "a.test"); empty when the entry is blank.
std::string domain_host(std::string_view entry);
// The next non-empty host of a `domains` list, from `at` on; advances `at`.
std::optional<std::string> next_domain_host(std::span<const Value> items, size_t& at);

Result<WebListenerConfig> read_web_listener_config(const Value& config, std::string_view script_dir,
                                                   std::string_view base_dir);

}  // namespace qx
