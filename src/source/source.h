#pragma once
// Source files as the front end sees them: the first-line directive, source
// positions, syntax errors with their display form, and the caret excerpt that
// runtime errors append.
//
// Positions are (line, column), both from 1; columns count Unicode scalar
// values, not bytes; only a line feed ends a line.
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "value/result.h"

namespace qx {

struct SourceFile {
  std::string text;              // what is lexed: the source less a BOM, or the template body
  std::uint64_t first_line = 1;  // file line of the first line of `text`: 1, or 2 for templates
  bool is_template = false;      // the file carries `# TPL` (`template` is a C++ keyword)
};

// Reads the first-line directive of `source`. `path` is used only in messages.
// The error is a finished message carrying the path and the position.
// Text that is not valid UTF-8 is refused here, before anything is lexed.
Result<SourceFile> parse_source_directive(std::string_view path, std::string_view source);

struct SyntaxError {
  std::string file;
  std::string message;
  std::string source_line;  // line `line` of the parsed text, without its line end
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // The error at (line, column) of `source`, with `source_line` cut from it.
  static SyntaxError at_position(std::string file, std::string_view source, std::uint64_t line,
                                 std::uint64_t column, std::string message);
  // The error at the end position of `source` (just after its last character).
  static SyntaxError at_end_of(std::string file, std::string_view source, std::string message);

  // At a parser token: anything with `path`, `line` and `column` members.
  template <class Tok>
    requires requires(const Tok& t) {
      t.path;
      t.line;
      t.column;
    }
  static SyntaxError at_token(std::string_view source, const Tok& token, std::string message) {
    return at_position(std::string(token.path), source, token.line, token.column,
                       std::move(message));
  }
  template <class Tok>
    requires requires(const Tok& t) {
      t.path;
      t.line;
      t.column;
    }
  static SyntaxError at_token(std::string_view source, const Tok& token,
                              std::string_view message) {
    return at_position(std::string(token.path), source, token.line, token.column,
                       std::string(message));
  }
  // At the end of a parser's text: anything with `path` and `source` members.
  template <class P>
    requires requires(const P& p) {
      p.path;
      p.source;
    }
  static SyntaxError at_end(const P& parser, std::string_view message) {
    return at_end_of(std::string(parser.path), parser.source, std::string(message));
  }
  // The same for a parser that exposes `path()` and `source()` accessors.
  template <class P>
    requires requires(const P& p) {
      std::string_view(p.path());
      std::string_view(p.source());
    }
  static SyntaxError at_end(const P& parser, std::string_view message) {
    return at_end_of(std::string(parser.path()), parser.source(), std::string(message));
  }

  // "{file}:{line}:{column}: Syntax error: {message}\n{source_line}\n{spaces}^"
  // with column - 1 spaces (none for column 0).
  std::string to_string() const;
};
std::ostream& operator<<(std::ostream& os, const SyntaxError& error);

// Position just after the last character of `text` (from line 1, column 1).
struct SourcePosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};
SourcePosition end_position(std::string_view text);

// Line `line` of `text` (line 0 counts as 1) without its line feed and one
// carriage return before it; nothing when the text has no such line.
std::optional<std::string_view> cut_source_line(std::string_view text, std::uint64_t line);

// The excerpt "\n{line} | {text}\n{spaces}^" for a position in the file at
// `path`, or "" when the file cannot be read, is not UTF-8, or lacks the line.
std::string render_source_caret(std::string_view path, std::uint64_t line, std::uint64_t column);
// The same for any span record with `file`, `line` and `column` (an InstrSpan).
template <class Span>
  requires requires(const Span& s) {
    s.file;
    s.line;
    s.column;
  }
std::string render_source_caret(const Span& span) {
  return render_source_caret(std::string_view(span.file), span.line, span.column);
}
// The excerpt for already-loaded text; `render_source_caret` reads the file and
// calls this.
std::string render_caret_for_text(std::string_view text, std::uint64_t line,
                                  std::uint64_t column);

// Byte offset of the first byte that does not begin a valid UTF-8 sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid), or
// nothing when all of `text` is valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

}  // namespace qx
