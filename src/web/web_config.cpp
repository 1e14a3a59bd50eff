/*
 * Reads a web listener's settings from a configuration value into plain structs and fills in
 * defaults. read_web_listener_config splits the bind address, hands each entry of `sites` to
 * read_site, and last picks the listener's certificate pair from the sites it has read. A bad
 * address or an empty site list comes back as an error, whereas read_site has no error result.
 * Host names take their own way through next_domain_host and domain_host, which strip ports and
 * brackets.
 */
#include "web/web_config.h"

#include "net/config.h"
#include "value/path.h"

namespace qx {

namespace {

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// True for empty text as well, so a caller that needs a digit must test for that first, as
// parse_port does.
bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// The directories come as base, then script, the reverse of read_site's order. Both are string
// views, so the compiler would not notice a swap.
std::string resolve_config_path(std::string_view text, std::string_view base_dir, std::string_view script_dir) {
  return display_path(resolve_path(text, base_dir, script_dir));
}

// The port of a listen address, with the reason a number parser gives.
Result<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return err(std::string("cannot parse integer from empty string"));
  if (!all_digits(text)) return err(std::string("invalid digit found in string"));
  // The limit is tested after each digit, so long input cannot overflow: `65536` reaches 6553,
  // then 65536, and is refused. Leading zeros are harmless, and port 0 is accepted.
  uint64_t n = 0;
  for (char c : text) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 65535) return err(std::string("number too large to fit in target type"));
  }
  return static_cast<uint16_t>(n);
}

WebSiteConfig read_site(const Value& site, std::string_view script_dir, std::string_view base_dir) {
  WebSiteConfig s;
  const std::vector<Value> domains = object_field_items(site, "domains");
  size_t at = 0;
  while (std::optional<std::string> host = next_domain_host(domains, at)) s.domains.push_back(std::move(*host));
  // Must be set before static_path below, whose fallback is built from it.
  s.root = resolve_config_path(object_field_string_or(site, "root", "web/"), base_dir, script_dir);
  s.entry = object_field_string_or(site, "entry", "main.qx");

  const std::optional<Value> st = object_field(site, "static");
  // Whether the field is found decides this, not what it contains.
  s.static_enabled = st.has_value();
  const Value static_obj = st ? *st : Value::null();
  s.static_route = object_field_string_or(static_obj, "route", "/static/{**}");
  const std::string path = object_field_string_or(static_obj, "path", "");
  // Without a path the directory lies under the site's root: `/srv/web` gives `/srv/web/static`. A
  // given path is resolved like the other settings and not beneath the root.
  s.static_path = path.empty() ? display_path(normalize_path(s.root + "/static"))
                               : resolve_config_path(path, base_dir, script_dir);
  s.static_default = object_field_string_or(static_obj, "default", "index.html");
  if (std::optional<Value> list = object_field(static_obj, "list")) s.static_list = list->is_truthy();
  s.static_cache_control = object_field_string_or(static_obj, "cache_control", "");
  const int64_t chunk = object_field_int(static_obj, "chunk_size");
  // Tested before the cast, because a negative number would turn into a huge unsigned one. Zero
  // stands for no usable setting.
  s.static_chunk_size = chunk < 1 ? 0 : static_cast<uint64_t>(chunk);

  const Value upload = object_field(site, "upload").value_or(Value::null());
  s.upload_temp = resolve_config_path(object_field_string_or(upload, "temp", "temp/"), base_dir, script_dir);

  const Value ssl = object_field(site, "ssl").value_or(Value::null());
  const std::string cert = object_field_string_or(ssl, "cert", "");
  const std::string key = object_field_string_or(ssl, "key", "");
  // Both halves are needed; a certificate or a key alone leaves `ssl` unset.
  if (!cert.empty() && !key.empty())
    s.ssl.emplace(resolve_config_path(cert, base_dir, script_dir), resolve_config_path(key, base_dir, script_dir));
  return s;
}

}  // namespace

// `[::1]:8080` gives `::1` and `example.com:80` gives `example.com`. A bare `fe80::1` is kept
// whole, because what follows its first colon is not all digits. `example.com:` loses its colon,
// as all_digits accepts empty text.
std::string domain_host(std::string_view entry) {
  const std::string_view text = trim(entry);
  const size_t open = text.find('[');
  const size_t close = text.find(']');
  if (open != std::string_view::npos && close != std::string_view::npos) {
    // From the character after "[" up to the first "]" (empty when "]" comes first).
    if (close <= open) return {};
    return std::string(text.substr(open + 1, close - open - 1));
  }
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && all_digits(text.substr(colon + 1)))
    return std::string(text.substr(0, colon));
  return std::string(text);
}

// `at` is the caller's cursor: start it at 0 and pass the same variable again. It moves past an
// entry before the host is returned, so no entry comes twice; entries without a host are skipped.
std::optional<std::string> next_domain_host(std::span<const Value> items, size_t& at) {
  while (at < items.size()) {
    std::string host = domain_host(items[at++].to_string());
    if (!host.empty()) return host;
  }
  return std::nullopt;
}

Result<WebListenerConfig> read_web_listener_config(const Value& config, std::string_view script_dir,
                                                   std::string_view base_dir) {
  WebListenerConfig out;
  const std::string bind = object_field_string_or(config, "bind", "0.0.0.0:8080");
  // The last colon is the one before the port: `[::1]:8080` splits into `[::1]` and `8080`, and
  // the brackets are taken off below.
  const size_t colon = bind.rfind(':');
  if (colon == std::string::npos) return err("Listening address `" + bind + "` is missing a port");
  Result<uint16_t> port = parse_port(std::string_view(bind).substr(colon + 1));
  if (!port) return err("Invalid port for listening address `" + bind + "`: " + port.error());
  // A view into `bind`, copied into the result once trimmed. For `:8080` it is empty, hence the
  // tests before front() and back().
  std::string_view host = trim(std::string_view(bind).substr(0, colon));
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  out.host = std::string(host);
  out.port = *port;

  const std::vector<Value> sites = object_field_items(config, "sites");
  if (sites.empty()) return err(std::string("net.listen({type:'web'}) requires at least one site configuration"));
  for (const Value& site : sites) out.sites.push_back(read_site(site, script_dir, base_dir));
  // The listener has one certificate pair, that of the first site with `ssl` set. Pairs of later
  // sites stay in their own records and do not change it.
  for (const WebSiteConfig& site : out.sites) {
    if (!site.ssl) continue;
    out.tls = true;
    out.cert_path = site.ssl->first;
    out.key_path = site.ssl->second;
    break;
  }
  return out;
}

}  // namespace qx
