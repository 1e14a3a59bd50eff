// Hosts: domain to ASCII through libidn2, the IPv4 number forms, IPv6 parse
// and serialisation, opaque hosts.
#include "url/host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>

#include "url/url.h"
#include "value/utf8.h"

namespace qx::url_detail {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// ---- IPv4 ----

// One part of an IPv4 address: decimal, 0x hex or 0 octal. Values past 2^32
// saturate (they fail anyway). Nullopt when the part is not a number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char ch : s) {
    const int d = radix == 16 ? hex_digit(static_cast<unsigned char>(ch))
                  : is_digit(static_cast<unsigned char>(ch)) ? ch - '0'
                                                             : -1;
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    if (v <= (uint64_t{1} << 33)) v = v * radix + static_cast<unsigned>(d);
  }
  return v;
}

// Whether the last label is a number, so the whole host must be an IPv4 address.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
    if (host.empty()) return false;  // the host was "."
  }
  const size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
  return digits || ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  if (!host.empty() && host.back() == '.' && host.size() > 1) host.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (count == 4) return err("invalid IPv4 address");
    auto n = ipv4_number(part);
    if (!n) return err("invalid IPv4 address");
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return err("invalid IPv4 address");
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return err("invalid IPv4 address");
  uint64_t address = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  const char* const bad = "invalid IPv6 address";
  if (at(p) == ':') {
    if (at(p + 1) != ':') return err(bad);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return err(bad);
    if (at(p) == ':') {
      if (compress) return err(bad);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hex_digit(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return err(bad);
      p -= length;
      if (piece > 6) return err(bad);
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return err(bad);
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return err(bad);
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          const int d = at(p) - '0';
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return err(bad);
          else v4 = v4 * 10 + d;
          if (v4 > 255) return err(bad);
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return err(bad);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return err(bad);
    } else if (at(p) != -1) {
      return err(bad);
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return err(bad);
  }

  // The first longest run of two or more zero pieces is written "::".
  std::optional<size_t> zeros;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      zeros = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    if (zeros && i == *zeros) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};
using IdnText = std::unique_ptr<char, IdnFree>;

// IDNA form of one non-ASCII label (possibly more than one label once mapped:
// the ideographic full stop maps to ".").
std::optional<std::string> idna_label_uncached(const std::string& label) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
  IdnText owned(out);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return std::string(out);
}

// An "xn--" label is kept only when it decodes and encodes back to itself.
std::optional<std::string> checked_alabel_uncached(const std::string& label) {
  char* decoded = nullptr;
  const int rc = idn2_to_unicode_8z8z(label.c_str(), &decoded, 0);
  IdnText owned(decoded);
  if (rc != IDN2_OK || !decoded) return std::nullopt;
  const std::string_view u(decoded);
  bool ascii = true;
  for (char c : u) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::nullopt;  // an A-label must stand for non-ASCII text
  auto again = idna_label_uncached(std::string(u));
  if (!again || *again != label) return std::nullopt;
  return label;
}

// A label's IDNA conversion costs microseconds (normalisation and the mapping
// tables) while a program meets the same few hosts again and again: the last
// results are kept per thread. The keys of the two kinds cannot meet: one is
// all ASCII ("xn--..."), the other not.
std::optional<std::string> cached_label(const std::string& label,
                                        std::optional<std::string> (*convert)(const std::string&)) {
  thread_local std::unordered_map<std::string, std::optional<std::string>> cache;
  if (auto it = cache.find(label); it != cache.end()) return it->second;
  if (cache.size() >= 256) cache.clear();
  auto result = convert(label);
  cache.emplace(label, result);
  return result;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.resize(domain.size());
    for (size_t i = 0; i < domain.size(); ++i) out[i] = lower(domain[i]);
    return out;
  }
  if (!utf8_valid(domain)) return err("invalid domain name");
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    bool label_ascii = true;
    for (char c : label) label_ascii = label_ascii && static_cast<unsigned char>(c) < 0x80;
    if (label_ascii) {
      std::string l;
      for (char c : label) l += lower(c);
      if (l.size() >= 4 && l.compare(0, 4, "xn--") == 0 && !cached_label(l, &checked_alabel_uncached))
        return err("invalid domain name");
      out += l;
    } else {
      auto mapped = cached_label(std::string(label), &idna_label_uncached);
      if (!mapped) return err("invalid domain name");
      out += *mapped;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (out.empty()) return err("invalid domain name");
  return out;
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return err("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char c : input)
      if (forbidden_host(static_cast<unsigned char>(c))) return err("invalid character in host");
    std::string out;
    percent_encode_append(out, input, PercentSet::C0Control);
    return out;
  }
  if (input.empty()) return err("empty host");
  std::string decoded;
  if (input.find('%') != std::string_view::npos) decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded.empty() ? input : std::string_view(decoded));
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return err("invalid character in host");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace qx::url_detail

namespace qx {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace qx
