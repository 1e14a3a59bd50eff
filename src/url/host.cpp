// Hosts: domain to ASCII through ICU's UTS #46 processing, the IPv4 number forms, IPv6 parse
// and serialisation, opaque hosts.
#include "url/host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "url/url.h"
#include "value/utf8.h"

namespace qx::url_detail {

namespace {

// Turns the host text of a URL into its serialised form or an error. parse_host picks the route:
// brackets go to parse_ipv6, an opaque host is checked and percent-encoded, and other text is
// percent-decoded, passed through domain_to_ascii, checked for forbidden bytes and, when its last
// label is a number, handed to parse_ipv4. That order matters, as decoding and mapping can produce
// bytes the later checks must see. The ICU object is shared by the process, and converted names
// are cached per thread.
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
// "%" is forbidden only here: an opaque host may carry percent escapes, while a domain has already
// been decoded when this test runs.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// ---- IPv4 ----

// One part of an IPv4 address: decimal, 0x hex or 0 octal. Values past 2^32
// saturate (they fail anyway). Nullopt when the part is not a number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits to read and counts as 0.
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
    // The radix test also refuses 8 and 9 in an octal part, so "08" is not a number.
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Past 2^33 the value stops growing, so a long run of digits cannot wrap to a small number;
    // the loop still checks the characters that follow.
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
  // An all-digit label counts even when ipv4_number refuses it, as with "09": the host then fails
  // in parse_ipv4 instead of passing as a domain. The second test catches forms such as "0x1f".
  return digits || ipv4_number(last).has_value();
}

// Takes one to four parts, the last filling all the bytes the earlier ones leave. "127.1" gives
// 127 and 1, so the address is (127 << 24) + 1, written as 127.0.0.1.
Result<std::string> parse_ipv4(std::string_view host) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  if (!host.empty() && host.back() == '.' && host.size() > 1) host.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // Tested before the store, so a fifth part cannot write past the array.
    if (count == 4) return err("invalid IPv4 address");
    auto n = ipv4_number(part);
    if (!n) return err("invalid IPv4 address");
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return err("invalid IPv4 address");
  // The last part has 5 - count bytes: it must stay below 2^32 when alone, 2^24 after one other
  // part and 2^8 as the fourth. This keeps the sum within 32 bits.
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
  // `piece` is the index of the next 16-bit piece to write, and `compress` the index just after
  // the "::". Pieces start at zero, so the gap needs no writing of its own.
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  const char* const bad = "invalid IPv6 address";
  if (at(p) == ':') {
    if (at(p + 1) != ':') return err(bad);
    p += 2;
    // The "::" takes up one piece itself, so it stands for at least one zero piece and cannot
    // follow eight written ones.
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
      // These digits were read as hex; step back and read them again as decimal.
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
          // -1 means no digit yet. A 0 followed by another digit is a leading zero, so "0" passes
          // and "01" fails.
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return err(bad);
          else v4 = v4 * 10 + d;
          if (v4 > 255) return err(bad);
          ++p;
        }
        // Two decimal parts share a piece: 192 and 168 give 192 * 0x100 + 168 = 0xc0a8.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return err(bad);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A lone colon may not end the address: "1:" fails here, while in "1::" the next pass takes
      // the second colon as the compression.
      if (at(p) == -1) return err(bad);
    } else if (at(p) != -1) {
      return err(bad);
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving the zeros between. For
    // "1::2", compress is 2 and piece is 3, so a single swap carries address[2] to address[7].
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
  // Starting at 1 leaves a lone zero piece written as "0"; the strict comparison below keeps the
  // first of equal runs.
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
      // Past index 0 the piece before has already written its colon, so one more completes the
      // "::".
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

// The URL standard's domain to ASCII: UTS #46 ToASCII, nontransitional, with
// CheckBidi and CheckJoiners, without UseSTD3ASCIIRules, CheckHyphens and
// VerifyDnsLength (ICU reports those two checks' findings; they are ignored).
constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Opened once; ICU's UTS #46 object is immutable and may be shared by threads.
const UIDNA* uts46() {
  // Initialising a local static is thread-safe. A failed open stays null, and every conversion is
  // then refused.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

std::optional<std::string> uts46_to_ascii_uncached(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU gives the length it needs in n; the second attempt has room for that and a
    // terminator.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

// A domain's conversion costs microseconds (normalisation and the mapping
// tables) while a program meets the same few hosts again and again: the last
// results are kept per thread.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  // Refused names are cached too, as empty optionals. At 256 entries the whole table is dropped,
  // which bounds its memory without tracking use.
  thread_local std::unordered_map<std::string, std::optional<std::string>> cache;
  if (auto it = cache.find(domain); it != cache.end()) return it->second;
  if (cache.size() >= 256) cache.clear();
  auto result = uts46_to_ascii_uncached(domain);
  cache.emplace(domain, result);
  return result;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  // An ASCII domain is only lower-cased: its "xn--" labels are kept as they
  // are, valid Punycode or not.
  if (ascii) {
    out.resize(domain.size());
    for (size_t i = 0; i < domain.size(); ++i) out[i] = lower(domain[i]);
  } else {
    if (!utf8_valid(domain)) return err("invalid domain name");
    auto mapped = uts46_to_ascii(std::string(domain));
    if (!mapped) return err("invalid domain name");
    out = std::move(*mapped);
  }
  // Catches an empty input and a name that maps to nothing, such as a lone soft hyphen (U+00AD).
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
  // Must look at the decoded and mapped text: "a%2Fb" is "a/b" by now and is refused here.
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return err("invalid character in host");
  // UTS #46 maps fullwidth digits to ASCII ones, so this test too has to follow the mapping.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace qx::url_detail

namespace qx {

// Compares text alone and expects the spelling parse_host returns: lower case, with IPv6 in
// brackets and shortened. "LOCALHOST" or "127.1" as typed gives false.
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
