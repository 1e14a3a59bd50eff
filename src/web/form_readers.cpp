/*
 * Reads HTML form bodies that arrive in pieces of any size, and the MIME parameters that describe
 * them. The URL-encoded reader gathers bytes up to each "&", then decodes the item into its
 * fields. The multipart reader is a state machine over a buffer: `run` advances `pos_` past what
 * it has handled, and passes text fields and file bytes to a sink. Both need `finish` after the
 * last `feed`, one to store the last item, the other to refuse a body cut short. One parameter
 * parser serves MIME types, the boundary and Content-Disposition.
 */
#include "web/form_readers.h"

#include <algorithm>
#include <cctype>

#include "url/host.h"
#include "value/utf8.h"
#include "web/framing.h"

namespace qx {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7f can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Params {
  std::vector<std::pair<std::string, std::string>> items;  // lower-case name, value
  // When a name is repeated the first one wins. The pointer goes into `items`, so it holds only
  // until that list changes.
  const std::string* find(std::string_view name) const {
    for (const auto& [k, v] : items)
      if (k == name) return &v;
    return nullptr;
  }
};

// ";"-separated name=value parameters. `strict`: names and bare values must
// be tokens, as in a MIME type; otherwise a bare value runs to the next ";"
// (clients put spaces in unquoted file names).
bool parse_params(std::string_view s, bool strict, Params& out) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && is_blank(s[i])) ++i;
    if (i == n) break;
    if (s[i] == ';') {
      ++i;
      continue;
    }
    size_t name_end = i;
    while (name_end < n && s[name_end] != '=' && s[name_end] != ';') ++name_end;
    const std::string_view name = trim_ows(s.substr(i, name_end - i));
    if (strict && !is_header_token(name)) return false;
    if (name_end == n || s[name_end] == ';') {
      if (strict) return false;
      // Without `strict`, "a; b=1" yields `a` with an empty value. `i` stays on the ";", which the
      // top of the loop then skips.
      out.items.emplace_back(lower(name), std::string());
      i = name_end;
      continue;
    }
    i = name_end + 1;
    while (i < n && is_blank(s[i])) ++i;
    std::string value;
    if (i < n && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so "a\"b" in quotes reads as a"b and the
        // inner quote does not end the value.
        if (c == '\\' && i < n) {
          value += s[i++];
          continue;
        }
        value += c;
      }
      if (!closed) return false;
      while (i < n && is_blank(s[i])) ++i;
      // After the closing quote only blanks may come before the next ";" or the end; "x"y is
      // refused.
      if (i < n && s[i] != ';') return false;
    } else {
      size_t end = i;
      while (end < n && s[end] != ';') ++end;
      const std::string_view bare = trim_ows(s.substr(i, end - i));
      if (strict && !is_header_token(bare)) return false;
      value = std::string(bare);
      i = end;
    }
    out.items.emplace_back(lower(name), std::move(value));
  }
  return true;
}

}  // namespace

// ---- fields ----------------------------------------------------------------------------

void FormFields::add(std::string name, std::string value) {
  // `index_` maps a name to its place in `entries_`, and the size before the append is the place a
  // new entry gets. a=1&b=2&a=3 gives a with 1 and 3, then b with 2, so names keep the order of
  // their first appearance.
  auto [it, fresh] = index_.try_emplace(name, entries_.size());
  if (fresh) {
    entries_.emplace_back(std::move(name), std::vector<std::string>{});
  }
  entries_[it->second].second.push_back(std::move(value));
}

// ---- URL-encoded ----------------------------------------------------------------------

void UrlEncodedReader::feed(std::string_view piece) {
  for (;;) {
    const size_t amp = piece.find('&');
    if (amp == std::string_view::npos) break;
    item_.append(piece.data(), amp);
    flush_item();
    piece.remove_prefix(amp + 1);
  }
  // The rest has no "&" yet and may be half an item: "a=1&b" followed by "=2" stores a=1 now and
  // holds "b" until more bytes or `finish` complete it.
  item_.append(piece.data(), piece.size());
}

void UrlEncodedReader::finish() { flush_item(); }

namespace {

int hex_value(char c) { return url_detail::hex_digit(static_cast<unsigned char>(c)); }

// Decodes as the query decoder does ("+" a space, then %XX escapes; a "%"
// without two hex digits stays; invalid UTF-8 replaced), without its copies.
std::string decode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The decoded byte goes straight to the output and is not looked at again: %2B becomes 2 *
        // 16 + 11 = 43, a "+" that is not turned into a space.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  // Checked only once everything is decoded, because one character may span several escapes, as in
  // %C3%A9.
  return utf8_valid(out) ? out : utf8_lossy(out);
}

}  // namespace

void UrlEncodedReader::flush_item() {
  // Empty items, as between the two "&" of a=1&&b=2, add no field. This also makes a repeated
  // `finish` harmless.
  if (item_.empty()) return;
  const std::string_view item = item_;
  const size_t eq = item.find('=');
  // Only the first "=" splits, so a=b=c has the value b=c. Splitting comes before decoding, which
  // keeps an escaped %3D or %26 as data.
  fields_.add(decode_component(item.substr(0, eq)),
              eq == std::string_view::npos ? std::string() : decode_component(item.substr(eq + 1)));
  // Must come last, since `item` is a view into this string.
  item_.clear();
}

// ---- MIME types and boundaries --------------------------------------------------------

std::string normal_mime_type(std::string_view text) {
  // An empty result means the type is malformed. Text/HTML;Charset="UTF-8" comes out as text/html;
  // charset=utf-8.
  text = trim_ows(text);
  const size_t semi = text.find(';');
  const std::string_view essence = trim_ows(text.substr(0, semi));
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_header_token(type) || !is_header_token(subtype)) return {};
  Params params;
  if (semi != std::string_view::npos && !parse_params(text.substr(semi + 1), true, params)) return {};
  std::string out = lower(type) + "/" + lower(subtype);
  for (auto& [name, value] : params.items) {
    out += "; ";
    out += name;
    out += '=';
    // Other parameter values keep their case, which may carry meaning, as in a boundary.
    if (name == "charset") value = lower(value);
    if (is_header_token(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      // Escaping undoes what `parse_params` removed, so reading the result again gives the same
      // value.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

Result<std::string> multipart_boundary(std::string_view content_type) {
  // Only the parameters are looked at; the type before the ";" plays no part in the result.
  const size_t semi = content_type.find(';');
  Params params;
  if (semi == std::string_view::npos || !parse_params(content_type.substr(semi + 1), false, params) ||
      !params.find("boundary"))
    return err(std::string("the multipart Content-Type has no boundary"));
  const std::string& b = *params.find("boundary");
  if (b.empty() || b.size() > 70) return err(std::string("the multipart boundary must have 1 to 70 characters"));
  for (unsigned char c : b)
    if (c < 0x20 || c > 0x7e) return err(std::string("the multipart boundary holds a control character"));
  return b;
}

// ---- multipart --------------------------------------------------------------------------

MultipartReader::MultipartReader(std::string_view boundary, MultipartSink& sink)
    : sink_(sink), delimiter_("\r\n--" + std::string(boundary)) {
  // A line break before the body lets the first boundary, which may open
  // the body, match the delimiter like every other.
  buf_ = "\r\n";
}

Result<void> MultipartReader::fail(std::string why) {
  error_ = why;
  return err(std::move(why));
}

// An error is kept and returned again by each later call. Bytes after the closing boundary are
// ignored.
Result<void> MultipartReader::feed(std::string_view piece) {
  if (error_) return err(*error_);
  if (state_ == State::Epilogue) return {};
  buf_.append(piece.data(), piece.size());
  Result<void> ran = run();
  if (!ran) {
    // An error from the sink does not pass through `fail`, so it is recorded here.
    if (!error_) error_ = ran.error();
    return ran;
  }
  // Handled bytes are removed once per piece, after `run`, so offsets and views into `buf_` hold
  // while it works. `dropped_` keeps the count that the preamble limit needs.
  buf_.erase(0, pos_);
  dropped_ += pos_;
  pos_ = 0;
  return {};
}

Result<void> MultipartReader::finish() {
  if (error_) return err(*error_);
  if (state_ != State::Epilogue) return fail("the multipart body ends before its closing boundary");
  return {};
}

Result<void> MultipartReader::part_bytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  // File bytes go out as they arrive, while a text value is gathered whole until `end_part`.
  if (file_part_) return sink_.file_data(bytes);
  text_value_.append(bytes.data(), bytes.size());
  return {};
}

Result<void> MultipartReader::start_part() {
  const std::string* disposition = nullptr;
  const std::string* type = nullptr;
  // `run` stored the names in lower case, so plain comparison is enough. The first header of each
  // name counts.
  for (const auto& [name, value] : headers_) {
    if (name == "content-disposition" && !disposition) disposition = &value;
    if (name == "content-type" && !type) type = &value;
  }
  if (!disposition) return fail("a multipart part has no Content-Disposition header");
  const std::string_view d = *disposition;
  const size_t semi = d.find(';');
  if (lower(trim_ows(d.substr(0, semi))) != "form-data") return fail("a multipart part is not form-data");
  Params params;
  if (semi == std::string_view::npos || !parse_params(d.substr(semi + 1), false, params))
    return fail("a multipart part has a malformed Content-Disposition header");
  const std::string* name = params.find("name");
  if (!name) return fail("a multipart part has no field name");
  part_name_ = *name;
  const std::string* file_name = params.find("filename");
  // The presence of the parameter decides, so an empty filename="" still makes a file part.
  file_part_ = file_name != nullptr;
  text_value_.clear();
  if (file_part_) return sink_.begin_file(part_name_, *file_name, type ? normal_mime_type(*type) : std::string());
  return {};
}

Result<void> MultipartReader::end_part() {
  if (file_part_) return sink_.end_file();
  // Both strings are left moved-from; `start_part` sets them again before the next part uses them.
  return sink_.field(std::move(part_name_), std::move(text_value_));
}

Result<void> MultipartReader::run() {
  const size_t dlen = delimiter_.size();
  // A `break` goes round again in the new state; a `return {}` waits for more bytes, with the
  // unhandled ones left from `pos_` on.
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        const size_t p = buf_.find(delimiter_, pos_);
        // Offsets count the line break put before the body.
        if (p == std::string::npos) {
          // The last dlen - 1 bytes may begin a delimiter that the next piece completes. With the
          // boundary AB the delimiter has 6 bytes, so of 20 buffered bytes the last 5 stay.
          const size_t keep = std::max(pos_, buf_.size() >= dlen - 1 ? buf_.size() - (dlen - 1) : size_t{0});
          const uint64_t at_least = dropped_ + keep >= 2 ? dropped_ + keep - 2 : 0;
          if (at_least > kMultipartPreambleLimit) return fail("the multipart preamble exceeds 32768 bytes");
          pos_ = keep;
          return {};
        }
        // For the body "x", line break, "--AB", the delimiter is found at 3, which makes a
        // preamble of 1 byte. The test keeps the unsigned subtraction from wrapping when the
        // delimiter is at 0.
        const uint64_t preamble = dropped_ + p >= 2 ? dropped_ + p - 2 : 0;
        if (preamble > kMultipartPreambleLimit) return fail("the multipart preamble exceeds 32768 bytes");
        pos_ = p + dlen;
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter:
        // Two bytes tell a closing boundary from an ordinary one; a single "-" must wait.
        if (buf_.size() - pos_ < 2) return {};
        if (buf_.compare(pos_, 2, "--") == 0) {
          pos_ += 2;
          state_ = State::Epilogue;
          break;
        }
        header_bytes_ = 0;
        header_lines_ = 0;
        headers_.clear();
        state_ = State::DelimiterLine;
        break;
      case State::DelimiterLine: {
        // Only blanks may follow a boundary before its line break.
        const size_t e = buf_.find("\r\n", pos_ + scanned_);
        const size_t end = e == std::string::npos ? buf_.size() : e;
        for (size_t i = pos_ + scanned_; i < end; ++i) {
          if (is_blank(buf_[i])) continue;
          // A "\r" at the very end may be the first half of a line break split between pieces.
          if (e == std::string::npos && i + 1 == end && buf_[i] == '\r') continue;
          return fail("a multipart boundary is followed by other bytes than a line break");
        }
        if (e == std::string::npos) {
          if (end - pos_ > kMultipartHeaderBlockLimit)
            return fail("a multipart part header block exceeds 65536 bytes");
          // Steps back one byte so that a final "\r" is searched again together with the "\n" to
          // come. The offset counts from `pos_`, so it stays right after `feed` trims the buffer.
          scanned_ = end - pos_ > 0 ? end - pos_ - 1 : 0;
          return {};
        }
        scanned_ = 0;
        header_bytes_ = 0;
        pos_ = e + 2;
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        // The search goes on where the last piece's left off, so a header
        // block sent a byte at a time is not scanned over and over.
        const size_t e = buf_.find("\r\n", pos_ + scanned_);
        if (e == std::string::npos) {
          // Counts the unfinished line too, so a line that never ends is stopped before it can
          // fill the buffer.
          if (header_bytes_ + (buf_.size() - pos_) > kMultipartHeaderBlockLimit)
            return fail("a multipart part header block exceeds 65536 bytes");
          scanned_ = buf_.size() - pos_ > 0 ? buf_.size() - pos_ - 1 : 0;
          return {};
        }
        scanned_ = 0;
        const std::string_view line(buf_.data() + pos_, e - pos_);
        header_bytes_ += line.size() + 2;
        if (header_bytes_ > kMultipartHeaderBlockLimit)
          return fail("a multipart part header block exceeds 65536 bytes");
        pos_ = e + 2;
        // The empty line ends the headers. `start_part` must run before any body byte is passed
        // on, as it decides between field and file.
        if (line.empty()) {
          QX_TRY_VOID(start_part());
          state_ = State::Body;
          break;
        }
        if (is_blank(line.front())) {
          // A folded line continues the header before it.
          if (headers_.empty()) return fail("a multipart part header line is malformed");
          // The pieces are joined by one space. Such a line counts towards the byte limit but not
          // the line limit.
          headers_.back().second += ' ';
          headers_.back().second += trim_ows(line);
          break;
        }
        if (++header_lines_ > kMultipartHeaderLineLimit)
          return fail("a multipart part has more than 32 header lines");
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_header_token(line.substr(0, colon)))
          return fail("a multipart part header line is malformed");
        headers_.emplace_back(lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
        break;
      }
      case State::Body: {
        const size_t p = buf_.find(delimiter_, pos_);
        if (p == std::string::npos) {
          // All but what could be the start of the delimiter goes out.
          const size_t safe = std::max(pos_, buf_.size() >= dlen - 1 ? buf_.size() - (dlen - 1) : size_t{0});
          QX_TRY_VOID(part_bytes(std::string_view(buf_.data() + pos_, safe - pos_)));
          pos_ = safe;
          return {};
        }
        QX_TRY_VOID(part_bytes(std::string_view(buf_.data() + pos_, p - pos_)));
        // Follows the last bytes of the part. The line break before the boundary belongs to the
        // delimiter, so it is not part of the value.
        QX_TRY_VOID(end_part());
        pos_ = p + dlen;
        state_ = State::AfterDelimiter;
        break;
      }
      case State::Epilogue:
        pos_ = buf_.size();
        return {};
    }
  }
}

}  // namespace qx
