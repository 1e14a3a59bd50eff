/*
 * Checks script source text, splits off its optional first-line directive, and renders error
 * excerpts with a caret. parse_source_directive refuses malformed UTF-8 before it looks at the
 * directive. The error functions share one line cutter and place the caret by column. Columns
 * found here count decoded characters, not bytes, and restart at 1 after a line feed.
 */
#include "source/source.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>

#include "source/utf8.h"

namespace qx {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Position of byte `offset` of `text`, counted as the lexer counts.
SourcePosition position_of(std::string_view text, std::size_t offset) {
  // A character moves the column by one whatever its byte length. In "a\né!", offset 4 is the `!`:
  // the line feed resets the column to 1, the two-byte é makes it 2.
  SourcePosition pos;
  const unsigned char* p = bytes(text);
  std::size_t i = 0;
  while (i < offset && i < text.size()) {
    if (p[i] == '\n') {
      ++pos.line;
      pos.column = 1;
      ++i;
      continue;
    }
    std::uint32_t cp;
    i += utf8::decode(p + i, text.size() - i, cp);
    ++pos.column;
  }
  return pos;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading side.
  while (!s.empty()) {
    std::uint32_t cp;
    const std::size_t len = utf8::decode(bytes(s), s.size(), cp);
    if (!utf8::is_whitespace(cp)) break;
    s.remove_prefix(len);
  }
  // Trailing side: step back to the start of the last character.
  while (!s.empty()) {
    // A UTF-8 character has at most four bytes, so the step back crosses no more than three
    // continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (bytes(s)[start] & 0xC0) == 0x80) --start;
    std::uint32_t cp;
    const std::size_t len = utf8::decode(bytes(s) + start, s.size() - start, cp);
    // The decoded character must end exactly where the text ends; otherwise trimming stops, as
    // removing `len` bytes would cut at the wrong place.
    if (start + len != s.size() || !utf8::is_whitespace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string position_prefix(std::string_view path, std::uint64_t line, std::uint64_t column) {
  std::string out(path);
  out += ':';
  out += std::to_string(line);
  out += ':';
  out += std::to_string(column);
  out += ": ";
  return out;
}

}  // namespace

// Returns the offset where the first malformed sequence starts, or nullopt for well-formed text,
// the empty text included. ASCII bytes skip the decoder, and a longer sequence is validated before
// its length is used to advance.
std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (!utf8::valid_at(p + i, n - i)) return i;
    std::uint32_t cp;
    i += utf8::decode(p + i, n - i, cp);
  }
  return std::nullopt;
}

Result<SourceFile> parse_source_directive(std::string_view path, std::string_view source) {
  // Refused up front so that every later stage (lexer columns, excerpts,
  // string values) can rely on well-formed text.
  if (auto bad = find_invalid_utf8(source)) {
    // Text before the bad offset has already passed the check, so decoding it for the position is
    // sound.
    const SourcePosition at = position_of(source, *bad);
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned b = bytes(source)[*bad];
    std::string msg = position_prefix(path, at.line, at.column);
    msg += "The source file is not valid UTF-8 text (byte 0x";
    msg += kHex[b >> 4];
    msg += kHex[b & 0xF];
    msg += " at offset ";
    msg += std::to_string(*bad);
    msg += ')';
    return err(std::move(msg));
  }

  std::string_view rest = source;
  // A byte order mark would hide the '#' from the next test, so it goes first. The offset reported
  // above still counts it.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (!rest.starts_with('#')) return SourceFile{std::string(rest), 1, false};

  const std::size_t lf = rest.find('\n');
  // With no line feed `lf` is npos: the directive takes all the text and the body is empty.
  std::string_view directive = rest.substr(0, lf);
  const std::string_view body = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  while (directive.ends_with('\r')) directive.remove_suffix(1);

  directive.remove_prefix(1);  // the '#'
  directive = trim_unicode(directive);
  // The type runs up to the first whitespace character; the rest is a comment.
  std::size_t type_len = 0;
  while (type_len < directive.size()) {
    std::uint32_t cp;
    const std::size_t len = utf8::decode(bytes(directive) + type_len, directive.size() - type_len, cp);
    if (utf8::is_whitespace(cp)) break;
    type_len += len;
  }
  const std::string_view type = directive.substr(0, type_len);

  // The match is exact in case; `#TPL` and `# TPL note` both pass. The body starts after the first
  // line, hence 2, while text without a directive keeps 1.
  if (type == "TPL") return SourceFile{std::string(body), 2, true};
  if (type.empty()) {
    return err(position_prefix(path, 1, 1) +
               "The source file directive is missing a type, for example, `# TPL comment`");
  }
  return err(position_prefix(path, 1, 1) + "Unsupported source-file directive `# " +
             std::string(type) + "`; only `# TPL` is currently supported");
}

SourcePosition end_position(std::string_view text) { return position_of(text, text.size()); }

std::optional<std::string_view> cut_source_line(std::string_view text, std::uint64_t line) {
  if (line == 0) line = 1;
  std::size_t begin = 0;
  for (std::uint64_t n = 1; n < line; ++n) {
    const std::size_t lf = text.find('\n', begin);
    if (lf == std::string_view::npos) return std::nullopt;
    begin = lf + 1;
  }
  // A final line feed does not start a further line.
  if (begin >= text.size()) return std::nullopt;
  std::size_t stop = text.find('\n', begin);
  if (stop == std::string_view::npos) return text.substr(begin);
  // The test against `begin` keeps an empty line from looking at the byte before its own start.
  if (stop > begin && text[stop - 1] == '\r') --stop;
  return text.substr(begin, stop - begin);
}

SyntaxError SyntaxError::at_position(std::string file, std::string_view source, std::uint64_t line,
                                     std::uint64_t column, std::string message) {
  SyntaxError e;
  e.file = std::move(file);
  e.message = std::move(message);
  // Without such a line the excerpt stays empty; this happens for an error at the end of text that
  // closes with a line feed.
  if (auto text = cut_source_line(source, line)) e.source_line = std::string(*text);
  e.line = line;
  e.column = column;
  return e;
}

SyntaxError SyntaxError::at_end_of(std::string file, std::string_view source, std::string message) {
  const SourcePosition end = end_position(source);
  return at_position(std::move(file), source, end.line, end.column, std::move(message));
}

std::string SyntaxError::to_string() const {
  std::string out = position_prefix(file, line, column);
  out += "Syntax error: ";
  out += message;
  out += '\n';
  out += source_line;
  out += '\n';
  // Column 4 puts three spaces before the caret; the test also keeps column 0 from wrapping to a
  // huge count.
  if (column > 1) out.append(static_cast<std::size_t>(column - 1), ' ');
  out += '^';
  return out;
}

std::ostream& operator<<(std::ostream& os, const SyntaxError& error) {
  return os << error.to_string();
}

// The result begins with a line feed so it can follow a message directly, and is empty when the
// text is malformed or has no such line.
std::string render_caret_for_text(std::string_view text, std::uint64_t line,
                                  std::uint64_t column) {
  if (find_invalid_utf8(text)) return {};
  const auto cut = cut_source_line(text, line);
  if (!cut) return {};
  const std::string number = std::to_string(line);
  std::string out = "\n";
  out += number;
  out += " | ";
  out += *cut;
  out += '\n';
  const std::uint64_t col = column == 0 ? 1 : column;
  out.append(number.size() + 3 + static_cast<std::size_t>(col - 1), ' ');
  out += '^';
  return out;
}

std::string render_source_caret(std::string_view path, std::uint64_t line, std::uint64_t column) {
  // Only regular files: a pseudo-path of evaluated text is simply absent, and
  // a FIFO or device must not block the error display.
  std::error_code ec;
  const std::filesystem::path file{std::string(path)};
  // The error_code overload reports a failed lookup as false instead of throwing, so a missing
  // file just gives no excerpt.
  if (path.empty() || !std::filesystem::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return render_caret_for_text(text, line, column);
}

}  // namespace qx
