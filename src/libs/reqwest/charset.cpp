/*
 * Turns the raw bytes of an HTTP body into UTF-8 text. A byte order mark is tried first, then the
 * charset cut out of the Content-Type value, which is looked up in a constant label table. The row
 * found picks the path: some encodings are decoded by code here, the rest go through iconv, and an
 * absent or unknown label means UTF-8. Bad input does not fail the call but shows up as
 * replacement characters. No state is kept between calls.
 */
#include "libs/reqwest/charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "value/utf8.h"

namespace qx {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

struct Encoding {
  std::string_view name;   // the web's canonical name
  // A row with an empty name needs its own branch in decode_http_body, because whatever gets past
  // those branches is handed to iconv under this name.
  std::string_view iconv;  // glibc's name; empty for the ones decoded here
  // Must be lower case, since find_encoding lowers the input but not this text. Words are parted
  // by one space: a doubled space would make the empty label match.
  std::string_view labels; // space-separated
};

// The web's label table. The ISO-8859 labels of the common forms are matched
// by pattern below; only the extra names are listed here.
constexpr Encoding kEncodings[] = {
    {"UTF-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "ISO-8859-2", "csisolatin2 iso-ir-101 l2 latin2 iso_8859-2:1987"},
    {"ISO-8859-3", "ISO-8859-3", "csisolatin3 iso-ir-109 l3 latin3 iso_8859-3:1988"},
    {"ISO-8859-4", "ISO-8859-4", "csisolatin4 iso-ir-110 l4 latin4 iso_8859-4:1988"},
    {"ISO-8859-5", "ISO-8859-5", "csisolatincyrillic cyrillic iso-ir-144 iso_8859-5:1988"},
    {"ISO-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6-e iso-8859-6-i iso-ir-127 "
     "iso_8859-6:1987"},
    {"ISO-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-ir-126 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "ISO-8859-8", "csiso88598e csisolatinhebrew hebrew iso-8859-8-e iso-ir-138 iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "ISO-8859-10", "csisolatin6 iso-ir-157 l6 latin6"},
    {"ISO-8859-13", "ISO-8859-13", ""},
    {"ISO-8859-14", "ISO-8859-14", ""},
    {"ISO-8859-15", "ISO-8859-15", "csisolatin9 l9"},
    {"ISO-8859-16", "ISO-8859-16", ""},
    {"KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "CP874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "CP1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "CP1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "CP1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "CP1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", "CP1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "CP1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "CP1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "CP1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", "GBK", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "GB18030", "gb18030"},
    {"Big5", "BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", "CP949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {"replacement", "", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "", "unicodefffe utf-16be"},
    {"UTF-16LE", "", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "", "x-user-defined"},
};

// Compares whole words, so "l1" is not found inside "l10". An empty list matches nothing, and
// neither does a word that itself holds a space.
bool word_in(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    const size_t space = words.find(' ');
    if (words.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
  return false;
}

// Strips ASCII white space, lowers ASCII letters, then tries the label lists and after them the
// ISO patterns. The result points into the constant table, so it stays valid for the whole run;
// null means an unknown label.
const Encoding* find_encoding(std::string_view label) {
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t' || label.front() == '\n' ||
                            label.front() == '\f' || label.front() == '\r'))
    label.remove_prefix(1);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '\n' ||
                            label.back() == '\f' || label.back() == '\r'))
    label.remove_suffix(1);
  std::string lower(label);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "iso-8859-1" and "iso-8859-9" can only be found in this pass: they are listed under
  // windows-1252 and windows-1254, and no row carries their own name for the patterns below.
  for (const Encoding& e : kEncodings)
    if (word_in(e.labels, lower)) return &e;
  // "iso-8859-N", "iso8859-N", "iso8859N" and "iso_8859-N" of the ISO encodings.
  for (std::string_view prefix : {"iso-8859-", "iso8859-", "iso_8859-", "iso8859"}) {
    if (!lower.starts_with(prefix)) continue;
    // "iso8859-2" leaves "2" here, which equals the rest of "ISO-8859-2" after its nine-character
    // start. The bare "iso8859" prefix would leave "-2" and match nothing, so the dashed forms
    // need prefixes of their own.
    const std::string number = lower.substr(prefix.size());
    for (const Encoding& e : kEncodings)
      if (e.name.starts_with("ISO-8859-") && e.name.substr(9) == number) return &e;
  }
  return nullptr;
}

// windows-1252 as the web decodes it: the C1 range has the typographic
// characters, and the five holes are the C1 controls.
constexpr std::array<uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Cannot fail, as all 256 byte values have a character: 0x80 takes slot 0 of the table and becomes
// U+20AC, while 0xE9 is past the table's range and is its own code point, U+00E9.
std::string decode_windows_1252(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  for (unsigned char b : in) {
    if (b < 0x80) out += static_cast<char>(b);
    else append_utf8(out, b < 0xA0 ? kWindows1252High[b - 0x80] : b);
  }
  return out;
}

// Reads two bytes at a time and joins surrogate pairs. Expects the byte order mark to be cut off
// already; one left in would come out as a character.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  auto unit = [&](size_t i) {
    const auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    return static_cast<uint32_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    const uint32_t u = unit(i);
    // The low half occupies bytes i + 2 and i + 3, so both must exist before it is read.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < in.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of 2 then skips
        // the low half.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner is replaced alone; the unit after it is read afresh, so a
    // valid character there survives.
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  // An odd length leaves one byte over, which becomes one replacement.
  if (i < in.size()) append_utf8(out, kReplacement);
  return out;
}

// Converts in a loop over a growing buffer, where `used` counts the bytes written so far. `name`
// must end in a NUL. If iconv does not know the encoding, the bytes are read as UTF-8 instead.
std::string decode_with_iconv(std::string_view in, const char* name) {
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(in);
  std::string out(in.size() * 2 + 16, '\0');
  size_t used = 0;
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    // Worked out anew on each pass, because a resize may move the buffer.
    char* dst = out.data() + used;
    size_t room = out.size() - used;
    const size_t r = iconv(cd, &src, &left, &dst, &room);
    // iconv moves its pointers and counts even when it reports an error, so the output made before
    // the stop is kept.
    used = out.size() - room;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // An undecodable or cut-off sequence: one replacement, then on past its first byte.
    if (out.size() - used < 8) out.resize(out.size() * 2);
    // The resize above leaves at least 8 free bytes, enough for the three of U+FFFD.
    out.replace(used, 3, "\xEF\xBF\xBD");
    used += 3;
    ++src;
    --left;
    // Puts the converter back in its initial shift state before it goes on after the bad byte.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful encoding's pending shift.
  for (;;) {
    char* dst = out.data() + used;
    size_t room = out.size() - used;
    // Only a full buffer is worth another try; success or a different error ends the flush with
    // what was written.
    if (iconv(cd, nullptr, nullptr, &dst, &room) != static_cast<size_t>(-1) || errno != E2BIG) {
      used = out.size() - room;
      break;
    }
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  out.resize(used);
  return out;
}

}  // namespace

// The returned view refers to the constant table, not to `label`, so it may outlive the argument.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const Encoding* e = find_encoding(label);
  if (!e) return std::nullopt;
  return e->name;
}

// Walks the parameters after the first ";" and returns the first one named charset, in any letter
// case. An empty value comes back as an empty string, not as nothing; decode_http_body treats both
// as UTF-8.
std::optional<std::string> content_type_charset(std::string_view value) {
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    const size_t eq = value.find('=');
    const size_t next = value.find(';');
    // The "=" must come before the next ";", or it belongs to a later parameter: in "a/b; x;
    // charset=l1" the part "x" is passed over.
    if (eq != std::string_view::npos && (next == std::string_view::npos || eq < next)) {
      std::string name(value.substr(0, eq));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      std::string_view rest = value.substr(eq + 1);
      if (name == "charset") {
        if (!rest.empty() && rest.front() == '"') {
          rest.remove_prefix(1);
          std::string text;
          for (size_t i = 0; i < rest.size() && rest[i] != '"'; ++i) {
            // A backslash stands for the character after it, so an escaped quote does not end the
            // value. Without a closing quote the text runs to the end.
            if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
            text += rest[i];
          }
          return text;
        }
        // Trailing spaces stay in the result; find_encoding trims them.
        return std::string(rest.substr(0, rest.find(';')));
      }
    }
    semi = value.find(';');
  }
  return std::nullopt;
}

// The mark beats the header, and is removed from the text. Each row with an empty iconv name must
// be dealt with before the last line.
std::string decode_http_body(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  const Encoding* e = nullptr;
  if (std::optional<std::string> label = content_type_charset(content_type)) e = find_encoding(*label);
  if (!e || e->name == "UTF-8") return utf8_valid(body) ? std::string(body) : utf8_lossy(body);
  if (e->name == "windows-1252") return decode_windows_1252(body);
  if (e->name == "UTF-16BE") return decode_utf16(body, true);
  if (e->name == "UTF-16LE") return decode_utf16(body, false);
  if (e->name == "replacement") {
    std::string out;
    // The whole body collapses to a single U+FFFD; an empty body stays empty.
    if (!body.empty()) append_utf8(out, kReplacement);
    return out;
  }
  if (e->name == "x-user-defined") {
    std::string out;
    // High bytes land in the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    for (unsigned char b : body) append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    return out;
  }
  // The view is copied into a string because iconv_open needs a NUL-terminated name.
  return decode_with_iconv(body, std::string(e->iconv).c_str());
}

}  // namespace qx
