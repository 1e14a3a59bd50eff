// The strftime-style formatter: the C library's conversions in the C locale,
// plus %f (nanoseconds, nine digits), %:z and %Z as the offset +hh:mm (the
// local zone has no abbreviation). Flags `-` (no padding), `_` (spaces),
// `0` (zeros), `^` (upper case) and a field width may precede a conversion.
#include <charconv>
#include <string>

#include "libs/date/date.h"

namespace qx {

namespace {

// Widths beyond this are refused: a pattern comes from the script, and a
// width is a request for that many bytes.
constexpr int kMaxWidth = 128;

constexpr std::string_view kDayNames[7] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                           "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};

// Everything a conversion may need, computed once per call.
struct Fields {
  date::LocalDateTime local;
  int64_t days = 0;  // local day number
  int64_t unix_seconds = 0;
  uint32_t nanos = 0;
  int32_t offset = 0;
  int weekday = 1;  // 1 Monday .. 7 Sunday
};

struct Spec {
  char pad = 0;  // 0: the conversion's own; '-': none; else the character
  bool upper = false;
  int width = -1;
};

void pad_left(std::string& out, size_t start, const Spec& spec, char default_pad) {
  if (spec.pad == '-' || spec.width < 0) return;
  const size_t len = out.size() - start;
  if (len >= static_cast<size_t>(spec.width)) return;
  const char pad = spec.pad ? spec.pad : default_pad;
  const size_t extra = static_cast<size_t>(spec.width) - len;
  // Zeros go after a sign, spaces before it.
  size_t at = start;
  if (pad == '0' && len > 0 && (out[start] == '-' || out[start] == '+')) ++at;
  out.insert(at, extra, pad);
}

// A number of at least `digits` digits after its sign (zeros, or the flag's
// padding), then padded to the flag's width as a whole.
void put_number(std::string& out, int64_t v, int digits, const Spec& spec, char default_pad = '0') {
  const size_t start = out.size();
  if (v < 0) out += '-';
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, magnitude);
  const int len = static_cast<int>(r.ptr - buf);
  if (spec.pad != '-' && len < digits) out.append(static_cast<size_t>(digits - len), spec.pad ? spec.pad : default_pad);
  out.append(buf, r.ptr);
  pad_left(out, start, spec, default_pad);
}

void put_text(std::string& out, std::string_view text, const Spec& spec) {
  const size_t start = out.size();
  out += text;
  if (spec.upper)
    for (size_t i = start; i < out.size(); ++i)
      if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  pad_left(out, start, spec, ' ');
}

void put_offset(std::string& out, int32_t offset, bool colon) {
  // Seconds of an offset (old local mean times) are not shown.
  out += offset < 0 ? '-' : '+';
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  const int h = minutes / 60, m = minutes % 60;
  out += static_cast<char>('0' + h / 10);
  out += static_cast<char>('0' + h % 10);
  if (colon) out += ':';
  out += static_cast<char>('0' + m / 10);
  out += static_cast<char>('0' + m % 10);
}

int hour12(int h) { return h % 12 == 0 ? 12 : h % 12; }

bool format_into(std::string& out, const Fields& f, std::string_view pattern, std::string& bad);

// One conversion; false when the letter is unknown.
bool convert(std::string& out, const Fields& f, char c, const Spec& spec, std::string& bad) {
  const date::CivilDate& d = f.local.date;
  const size_t start = out.size();
  // Conversions made of others pad as one text.
  auto composite = [&](std::string_view sub) {
    format_into(out, f, sub, bad);
    if (spec.upper)
      for (size_t i = start; i < out.size(); ++i)
        if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
    pad_left(out, start, spec, ' ');
    return true;
  };
  switch (c) {
    case 'Y': put_number(out, d.year, 4, spec); return true;
    case 'C': put_number(out, date::floor_div(d.year, 100), 2, spec); return true;
    case 'y': put_number(out, d.year - date::floor_div(d.year, 100) * 100, 2, spec); return true;
    case 'G': put_number(out, date::iso_week(d).year, 4, spec); return true;
    case 'g': {
      const int64_t y = date::iso_week(d).year;
      put_number(out, y - date::floor_div(y, 100) * 100, 2, spec);
      return true;
    }
    case 'm': put_number(out, d.month, 2, spec); return true;
    case 'd': put_number(out, d.day, 2, spec); return true;
    case 'e': put_number(out, d.day, 2, spec, ' '); return true;
    case 'j': put_number(out, date::year_day(d), 3, spec); return true;
    case 'H': put_number(out, f.local.hour, 2, spec); return true;
    case 'k': put_number(out, f.local.hour, 2, spec, ' '); return true;
    case 'I': put_number(out, hour12(f.local.hour), 2, spec); return true;
    case 'l': put_number(out, hour12(f.local.hour), 2, spec, ' '); return true;
    case 'M': put_number(out, f.local.minute, 2, spec); return true;
    case 'S': put_number(out, f.local.second, 2, spec); return true;
    case 'f': put_number(out, f.nanos, 9, spec); return true;
    case 's': put_number(out, f.unix_seconds, 1, spec); return true;
    case 'u': put_number(out, f.weekday, 1, spec); return true;
    case 'w': put_number(out, f.weekday % 7, 1, spec); return true;
    case 'V': put_number(out, date::iso_week(d).week, 2, spec); return true;
    case 'U':  // weeks starting on Sunday; days before the first Sunday are week 0
      put_number(out, (date::year_day(d) - 1 + 7 - f.weekday % 7) / 7, 2, spec);
      return true;
    case 'W':  // the same with Monday
      put_number(out, (date::year_day(d) - 1 + 7 - (f.weekday - 1)) / 7, 2, spec);
      return true;
    case 'a': put_text(out, kDayNames[f.weekday - 1].substr(0, 3), spec); return true;
    case 'A': put_text(out, kDayNames[f.weekday - 1], spec); return true;
    case 'b':
    case 'h': put_text(out, kMonthNames[d.month - 1].substr(0, 3), spec); return true;
    case 'B': put_text(out, kMonthNames[d.month - 1], spec); return true;
    case 'p': put_text(out, f.local.hour < 12 ? "AM" : "PM", spec); return true;
    case 'P': put_text(out, f.local.hour < 12 ? "am" : "pm", spec); return true;
    case 'z':
    case 'Z': {
      std::string text;
      put_offset(text, f.offset, c == 'Z');
      put_text(out, text, spec);
      return true;
    }
    case 'n': put_text(out, "\n", spec); return true;
    case 't': put_text(out, "\t", spec); return true;
    case '%': put_text(out, "%", spec); return true;
    case 'c': return composite("%a %b %e %H:%M:%S %Y");
    case 'D':
    case 'x': return composite("%m/%d/%y");
    case 'F': return composite("%Y-%m-%d");
    case 'r': return composite("%I:%M:%S %p");
    case 'R': return composite("%H:%M");
    case 'T':
    case 'X': return composite("%H:%M:%S");
    default: return false;
  }
}

// The text of a conversion from its '%' up to and including the letter (the
// whole UTF-8 sequence of a non-ASCII one).
void note_bad(std::string& bad, std::string_view pattern, size_t from, size_t at) {
  size_t end = at < pattern.size() ? at + 1 : pattern.size();
  while (end < pattern.size() && (static_cast<unsigned char>(pattern[end]) & 0xC0) == 0x80) ++end;
  bad = "date.format(): unsupported conversion `" + std::string(pattern.substr(from, end - from)) + "`";
}

bool format_into(std::string& out, const Fields& f, std::string_view pattern, std::string& bad) {
  size_t i = 0;
  while (i < pattern.size()) {
    const size_t pct = pattern.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(pattern.substr(i));
      return true;
    }
    out.append(pattern.substr(i, pct - i));
    size_t j = pct + 1;
    Spec spec;
    for (; j < pattern.size(); ++j) {
      const char c = pattern[j];
      if (c == '-' || c == '_' || c == '0') spec.pad = c == '_' ? ' ' : c;
      else if (c == '^') spec.upper = true;
      else break;
    }
    if (j < pattern.size() && pattern[j] >= '1' && pattern[j] <= '9') {
      int width = 0;
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
        if (width <= kMaxWidth) width = width * 10 + (pattern[j] - '0');
        ++j;
      }
      if (width > kMaxWidth) {
        bad = "date.format(): the width of `" + std::string(pattern.substr(pct, j - pct)) +
              "` is above " + std::to_string(kMaxWidth);
        return false;
      }
      spec.width = width;
    }
    if (j < pattern.size() && pattern[j] == ':' && j + 1 < pattern.size() && pattern[j + 1] == 'z') {
      const size_t start = out.size();
      put_offset(out, f.offset, true);
      pad_left(out, start, spec, ' ');
      i = j + 2;
      continue;
    }
    if (j >= pattern.size() || !convert(out, f, pattern[j], spec, bad)) {
      if (bad.empty()) note_bad(bad, pattern, pct, j);
      return false;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace

Result<std::string> format_date(const DateCell& d, std::string_view pattern) {
  Fields f;
  const int64_t local = d.unix_seconds + d.utc_offset_seconds;
  f.days = date::floor_div(local, 86400);
  f.local = date::local_from_seconds(local);
  f.unix_seconds = d.unix_seconds;
  f.nanos = d.nanos;
  f.offset = d.utc_offset_seconds;
  f.weekday = date::iso_weekday(f.days);
  std::string out;
  out.reserve(pattern.size() + 16);
  std::string bad;
  if (!format_into(out, f, pattern, bad)) return err(std::move(bad));
  return out;
}

}  // namespace qx
