/*
 * Converts between bytes and base64 text, with lookup tables built at compile time for both
 * alphabets. The encoder turns three bytes into two 12-bit indexes and copies a ready pair of
 * symbols for each, then writes a remainder of one or two bytes symbol by symbol. The decoder
 * strips the padding, maps symbols through a 256-entry table and accepts only the canonical text
 * of some byte sequence. The engine selects the alphabet and the padding rule separately, so the
 * four variants share one code path in each direction.
 */
#include "value/base64.h"

#include <array>
#include <cstring>

namespace qx {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool engine_pads(Base64Engine e) { return e == Base64Engine::Standard || e == Base64Engine::UrlSafe; }
bool engine_url(Base64Engine e) { return e == Base64Engine::UrlSafe || e == Base64Engine::UrlSafeNoPad; }

// Two output symbols per 12 input bits: half the table lookups of one per
// symbol, and the 8 KiB table stays in the first-level cache.
struct PairTable {
  std::array<uint16_t, 4096> pairs{};
  explicit constexpr PairTable(const char* alphabet) {
    for (unsigned i = 0; i < 4096; ++i) {
      const unsigned char lo = static_cast<unsigned char>(alphabet[i >> 6]);
      const unsigned char hi = static_cast<unsigned char>(alphabet[i & 63]);
      // The value is later copied with memcpy, so the low byte comes first only on a little-endian
      // machine.
      pairs[i] = static_cast<uint16_t>(lo | (hi << 8));  // memory order: first symbol first
    }
  }
};
constexpr PairTable kStandardPairs(kStandard);
constexpr PairTable kUrlSafePairs(kUrlSafe);

// Symbol values; 0x80 marks a byte outside the alphabet.
struct SymbolTable {
  std::array<uint8_t, 256> value{};
  explicit constexpr SymbolTable(const char* alphabet) {
    // Valid values stay below 64, so bit 7 is free as the mark and survives when several values
    // are joined with OR.
    for (auto& v : value) v = 0x80;
    for (unsigned i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr SymbolTable kStandardSymbols(kStandard);
constexpr SymbolTable kUrlSafeSymbols(kUrlSafe);

std::string symbol_fault(std::string_view what, std::string_view text, size_t i) {
  // The byte is reported as a number, which stays readable for control characters and parts of
  // UTF-8 sequences.
  return std::string(what) + " " + std::to_string(static_cast<unsigned char>(text[i])) + " at offset " +
         std::to_string(i);
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data, Base64Engine engine) {
  const bool url = engine_url(engine);
  const char* alphabet = url ? kUrlSafe : kStandard;
  const uint16_t* pairs = (url ? kUrlSafePairs : kStandardPairs).pairs.data();
  const size_t whole = data.size() / 3;
  const size_t rest = data.size() - whole * 3;
  // Without padding, one left-over byte needs two symbols and two bytes need three; with padding
  // the last group is always four.
  const size_t tail = rest == 0 ? 0 : engine_pads(engine) ? 4 : rest + 1;
  std::string out(whole * 4 + tail, '\0');
  char* o = out.data();
  const uint8_t* p = data.data();
  for (size_t i = 0; i < whole; ++i, p += 3, o += 4) {
    // "Man" gives w = 0x4D616E; the upper half 0x4D6 selects "TW" and the lower half 0x16E selects
    // "Fu".
    const uint32_t w = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    const uint16_t a = pairs[w >> 12], b = pairs[w & 4095];
    std::memcpy(o, &a, 2);
    std::memcpy(o + 2, &b, 2);
  }
  if (rest != 0) {
    const uint32_t w = (uint32_t(p[0]) << 16) | (rest == 2 ? uint32_t(p[1]) << 8 : 0);
    o[0] = alphabet[(w >> 18) & 63];
    o[1] = alphabet[(w >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(w >> 6) & 63];
    // Without padding, tail equals rest + 1 and the loop does nothing. A single "M" becomes "TQ",
    // or "TQ==" when padded.
    for (size_t i = rest + 1; i < tail; ++i) o[i] = '=';
  }
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Engine engine) {
  const uint8_t* symbols = (engine_url(engine) ? kUrlSafeSymbols : kStandardSymbols).value.data();
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const size_t padding = text.size() - body;
  const auto* start = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* in = start;
  // Runs only after a fault is known and scans again for its exact offset, so the main loop needs
  // just one test per four symbols. An "=" before the end of the body is reported here too.
  auto first_bad = [&](size_t from) -> std::string {
    for (size_t i = from; i < body; ++i)
      if (symbols[start[i]] & 0x80) return symbol_fault("invalid symbol", text, i);
    return "invalid symbol";
  };
  // Symbols are checked before the length and padding, so the fault named
  // is the first one a reader would see.
  const size_t quads = body / 4;
  const size_t rest = body % 4;
  // Two left-over symbols carry one byte and three carry two. A single one carries none and is
  // refused below.
  std::vector<uint8_t> out(quads * 3 + (rest == 0 ? 0 : rest - 1));
  uint8_t* o = out.data();
  for (size_t q = 0; q < quads; ++q, in += 4, o += 3) {
    const uint32_t a = symbols[in[0]], b = symbols[in[1]], c = symbols[in[2]], d = symbols[in[3]];
    if ((a | b | c | d) & 0x80) return err(first_bad(q * 4));
    const uint32_t w = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<uint8_t>(w >> 16);
    o[1] = static_cast<uint8_t>(w >> 8);
    o[2] = static_cast<uint8_t>(w);
  }
  for (size_t i = 0; i < rest; ++i)
    if (symbols[in[i]] & 0x80) return err(first_bad(quads * 4));
  if (rest == 1) return err("invalid input length");
  // A rest of 1 has already returned, so two symbols expect "==" and three expect "=".
  const size_t expected_pad = rest == 0 ? 0 : 4 - rest;
  if (engine_pads(engine) ? padding != expected_pad : padding != 0) return err("invalid padding");
  if (rest != 0) {
    uint32_t w = 0;
    for (size_t i = 0; i < rest; ++i) w = (w << 6) | symbols[in[i]];
    // Two symbols hold 12 bits for 8 and three hold 18 for 16, leaving 4 or 2 bits that must be
    // zero. "TQ==" gives 1232, whose low four bits are zero, and decodes to 77; "TR==" gives 1233
    // and is refused, so two texts cannot mean the same bytes.
    const unsigned unused = rest == 2 ? 4 : 2;
    if (w & ((1u << unused) - 1)) return err(symbol_fault("invalid last symbol", text, body - 1));
    w >>= unused;
    if (rest == 3) {
      o[0] = static_cast<uint8_t>(w >> 8);
      o[1] = static_cast<uint8_t>(w);
    } else {
      o[0] = static_cast<uint8_t>(w);
    }
  }
  return out;
}

}  // namespace qx
