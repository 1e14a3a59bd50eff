#pragma once
// Tokens of QX source text and the lexer that produces them.
//
// A token is a fixed-size record that points into the source by byte offsets;
// the lexer borrows the text and allocates nothing per token. The kind numbers
// are part of the bytecode (binary operators store their kind), so the order of
// `TokenKind` must never change.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "source/source.h"
#include "value/result.h"

namespace qx {

enum class TokenKind : std::uint8_t {
  Int,               // 0
  Float,             // 1
  Str,               // 2
  Strs,              // 3
  Regex,             // 4
  Identifier,        // 5
  Plus,              // 6
  Minus,             // 7
  Multiply,          // 8
  Divide,            // 9
  Modulo,            // 10
  Power,             // 11
  Xor,               // 12
  BitAnd,            // 13
  BitOr,             // 14
  BitNot,            // 15
  ShiftLeft,         // 16
  ShiftRight,        // 17
  Less,              // 18
  LessEqual,         // 19
  Greater,           // 20
  GreaterEqual,      // 21
  Equal,             // 22
  StrictEqual,       // 23
  NotEqual,          // 24
  StrictNotEqual,    // 25
  And,               // 26
  Or,                // 27
  Not,               // 28
  Assign,            // 29
  Arrow,             // 30
  FatArrow,          // 31
  Question,          // 32
  Coalesce,          // 33
  Colon,             // 34
  Semicolon,         // 35
  Comma,             // 36
  Dot,               // 37
  Range,             // 38
  FileDirective,     // 39
  LeftParen,         // 40
  RightParen,        // 41
  LeftBrace,         // 42
  RightBrace,        // 43
  LeftBracket,       // 44
  RightBracket,      // 45
  Increment,         // 46
  Decrement,         // 47
  PlusAssign,        // 48
  MinusAssign,       // 49
  MultiplyAssign,    // 50
  DivideAssign,      // 51
  ModuloAssign,      // 52
  ShiftLeftAssign,   // 53
  ShiftRightAssign,  // 54
  BitAndAssign,      // 55
  BitXorAssign,      // 56
  BitOrAssign,       // 57
  Use,               // 58
  Let,               // 59
  Print,             // 60
  Println,           // 61
  If,                // 62
  Else,              // 63
  ElseIf,            // 64
  Fn,                // 65
  Return,            // 66
  Class,             // 67
  Pub,               // 68
  New,               // 69
  While,             // 70
  Loop,              // 71
  For,               // 72
  In,                // 73
  Break,             // 74
  Continue,          // 75
  Try,               // 76
  Catch,             // 77
  Throw,             // 78
  Match,             // 79
  Wrap,              // 80: a run of blanks holding at least one line feed
  Eof,               // 81: never produced by the lexer; a name for messages only
};

inline constexpr std::size_t kTokenKindCount = 82;

// The display name of a kind ("Int", "ShiftLeftAssign", ...). Out-of-range
// values (only reachable through a cast) give "Unknown".
std::string_view token_kind_name(TokenKind kind);
std::ostream& operator<<(std::ostream& os, TokenKind kind);

struct Token {
  std::uint64_t start = 0;   // byte offset of the first byte
  std::uint64_t end = 0;     // byte offset just past the last byte
  std::uint64_t line = 1;    // from 1
  std::uint64_t column = 1;  // from 1, in characters (Unicode scalar values)
  std::uint32_t length = 0;  // end - start, saturated at UINT32_MAX
  TokenKind kind = TokenKind::Eof;

  // The token's slice of the text it was lexed from (empty if out of range).
  std::string_view text(std::string_view source) const {
    if (start > end || end > source.size()) return {};
    return source.substr(start, end - start);
  }
};

class Lexer {
 public:
  // A lexer at the start of `text`, line 1, column 1. The text is borrowed and
  // must outlive the lexer (tokens only hold offsets into it).
  explicit Lexer(std::string_view text);
  // `Lexer::new` of the language's own description (`new` is reserved in C++).
  static Lexer new_(std::string_view text) { return Lexer(text); }

  // The next token, or nothing at the end of the text. Skipped characters,
  // blanks without a line feed and comments before the token are consumed.
  std::optional<Token> next_token();

  // Where an unterminated string, template string or block comment began, if
  // the lexer ran into one so far (the first such construct only). The lexer
  // itself never fails; callers that want to refuse such text can ask here.
  struct Unterminated {
    enum class What : std::uint8_t { String, Template, Comment };
    What what;
    std::uint64_t offset;
    std::uint64_t line;
    std::uint64_t column;
  };
  const std::optional<Unterminated>& unterminated() const { return unterminated_; }

  std::size_t text_size() const { return end_; }

 private:
  std::uint32_t read_char();  // decodes one character, advancing line/column
  void advance_to(std::size_t stop);  // reads characters until the cursor reaches `stop`
  std::uint32_t peek_byte(std::size_t ahead = 0) const {
    return pos_ + ahead < end_ ? static_cast<unsigned char>(src_[pos_ + ahead]) : kNone;
  }
  void mark_start();
  Token finish(TokenKind kind) const;
  Token lex_number(bool has_point);
  bool lex_quoted(char quote);
  Token lex_regex();
  bool regex_allowed_before(std::size_t slash) const;
  void note_unterminated(Unterminated::What what);

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  const char* src_;
  std::size_t pos_ = 0;
  std::size_t end_;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 1;
  std::size_t tok_start_ = 0;
  std::uint64_t tok_line_ = 1;
  std::uint64_t tok_column_ = 1;
  std::optional<Unterminated> unterminated_;
};

// Every token of the lexer's text, in order; no end token is appended.
std::vector<Token> tokenize(Lexer lexer);
// Convenience: tokenize(Lexer(text)).
std::vector<Token> tokenize(std::string_view text);
// The same, also handing back the lexer's first unterminated construct.
std::vector<Token> tokenize(Lexer lexer, std::optional<Lexer::Unterminated>& unterminated);

// The message for refusing an unterminated construct, for callers that do:
// "String literal lacks the ending quote", "Template string lacks the ending
// backquote", "Block comment lacks the ending `*/`".
std::string_view unterminated_message(Lexer::Unterminated::What what);
// Tokenizes `text` for a front end that refuses an unclosed string, template
// string or block comment (it would swallow the rest of the text unnoticed):
// the syntax error stands where the construct began. `path` names the file.
Result<std::vector<Token>, SyntaxError> tokenize_refusing_unterminated(std::string_view path,
                                                                       std::string_view text);

}  // namespace qx
