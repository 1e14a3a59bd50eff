// Percent-encode sets, percent-decoding and the form-urlencoded query reader.
#include <array>

#include "url/host.h"
#include "url/url.h"
#include "value/utf8.h"

namespace qx {

namespace {

// The eight PercentSet values fill the uint8_t exactly; the bit of a ninth set would be lost in
// the cast.
constexpr uint8_t bit(PercentSet s) { return static_cast<uint8_t>(1u << static_cast<unsigned>(s)); }

// For each byte, the sets that encode it (one bit per PercentSet).
constexpr std::array<uint8_t, 256> make_sets() {
  std::array<uint8_t, 256> t{};
  // Control bytes, DEL and all non-ASCII bytes belong to every set, so percent_encode_append
  // writes pure ASCII whichever set is chosen.
  const uint8_t all = 0xff;
  for (int c = 0; c < 0x20; ++c) t[c] = all;
  for (int c = 0x7f; c < 0x100; ++c) t[c] = all;
  auto add = [&](std::string_view chars, uint8_t sets) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  // Each from_ mask joins a set with the larger ones that also encode its characters. Fragment
  // lies outside this nesting, so its bit is added by hand: "`" is encoded in a fragment but not
  // in a query.
  const uint8_t from_query = bit(PercentSet::Query) | bit(PercentSet::SpecialQuery) | bit(PercentSet::Path) |
                             bit(PercentSet::Userinfo) | bit(PercentSet::Component) | bit(PercentSet::Form);
  const uint8_t from_path = bit(PercentSet::Path) | bit(PercentSet::Userinfo) | bit(PercentSet::Component) |
                            bit(PercentSet::Form);
  const uint8_t from_userinfo = bit(PercentSet::Userinfo) | bit(PercentSet::Component) | bit(PercentSet::Form);
  const uint8_t from_component = bit(PercentSet::Component) | bit(PercentSet::Form);
  add(" \"<>", bit(PercentSet::Fragment) | from_query);
  add("`", bit(PercentSet::Fragment) | from_path);
  add("#", from_query);
  // No from_ mask fits here: SpecialQuery encodes "'" while Path, Userinfo and Component keep it.
  add("'", bit(PercentSet::SpecialQuery) | bit(PercentSet::Form));
  add("?^{}", from_path);
  add("/:;=@[\\]|", from_userinfo);
  // "%" enters only at Component, so the smaller sets leave existing escapes alone: "%41" stays as
  // it is in a path but becomes "%2541" as a component.
  add("$%&+,", from_component);
  add("!'()~", bit(PercentSet::Form));
  return t;
}

constexpr std::array<uint8_t, 256> kSets = make_sets();
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

void percent_encode_append(std::string& out, std::string_view text, PercentSet set) {
  const uint8_t mask = bit(set);
  size_t run = 0;  // start of the bytes kept as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!(kSets[c] & mask)) continue;
    // Kept bytes are copied as one block when an encoded byte ends their run. For "a b" with the
    // Path set this appends "a", then "%20", and the append after the loop adds "b".
    out.append(text.data() + run, i - run);
    const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, 3);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a "%" in one of the last two positions falls through
    // and is copied.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = url_detail::hex_digit(static_cast<unsigned char>(text[i + 1]));
      const int lo = url_detail::hex_digit(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    // "+" is replaced before the escapes are decoded, so that "%2B" still yields a real plus sign.
    for (char& c : spaced)
      if (c == '+') c = ' ';
    std::string bytes = percent_decode(spaced);
    return utf8_valid(bytes) ? bytes : utf8_lossy(bytes);
  };
  size_t start = 0;
  // start may equal the size, which gives one last empty item after a trailing "&"; empty items
  // are skipped, so "a=1&" yields one pair.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      const std::string_view name = item.substr(0, eq);
      // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and an item without "=" gets an
      // empty value.
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace qx
