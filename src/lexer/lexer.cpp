/*
 * Turns source text into a flat vector of tokens that hold byte offsets and positions rather than
 * copies of the text. next_token marks a start, chooses a branch by the first byte, moves the
 * cursor to the token's end and lets finish build the record from mark and cursor. Delimiters are
 * searched byte by byte; advance_to then recounts line and column over stretches that may hold
 * line feeds or multi-byte characters. An unclosed string or block comment does not stop the
 * lexing: it is remembered, and the tokenize functions drop it, hand it on or turn it into a
 * syntax error.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "lexer/token.h"
#include "source/utf8.h"

namespace qx {
namespace {

// Indexed by the numeric value of the kind, so the order must match the enum entry for entry:
// ShiftLeft is 16 and its name stands at index 16. A missing entry would shift the later names and
// leave the last one empty without a compile error.
constexpr std::string_view kKindNames[kTokenKindCount] = {
    "Int",          "Float",         "Str",           "Strs",           "Regex",
    "Identifier",   "Plus",          "Minus",         "Multiply",       "Divide",
    "Modulo",       "Power",         "Xor",           "BitAnd",         "BitOr",
    "BitNot",       "ShiftLeft",     "ShiftRight",    "Less",           "LessEqual",
    "Greater",      "GreaterEqual",  "Equal",         "StrictEqual",    "NotEqual",
    "StrictNotEqual", "And",         "Or",            "Not",            "Assign",
    "Arrow",        "FatArrow",      "Question",      "Coalesce",       "Colon",
    "Semicolon",    "Comma",         "Dot",           "Range",          "FileDirective",
    "LeftParen",    "RightParen",    "LeftBrace",     "RightBrace",     "LeftBracket",
    "RightBracket", "Increment",     "Decrement",     "PlusAssign",     "MinusAssign",
    "MultiplyAssign", "DivideAssign", "ModuloAssign", "ShiftLeftAssign", "ShiftRightAssign",
    "BitAndAssign", "BitXorAssign",  "BitOrAssign",   "Use",            "Let",
    "Print",        "Println",       "If",            "Else",           "ElseIf",
    "Fn",           "Return",        "Class",         "Pub",            "New",
    "While",        "Loop",          "For",           "In",             "Break",
    "Continue",     "Try",           "Catch",         "Throw",          "Match",
    "Wrap",         "Eof",
};

// One comparison covers both bounds because unsigned subtraction wraps: '/' (47) minus 48 becomes
// a huge number and fails. The end marker kNone fails the same way, so callers need no separate
// end check.
inline bool is_digit(unsigned c) { return c - '0' < 10u; }
// Setting bit 0x20 folds upper case onto lower case. The neighbours stay out: '[' (0x5B) becomes
// 0x7B, which is 26 past 'a' and just misses the range. Bytes from 0x80 up fail too, so names are
// ASCII only.
inline bool is_alpha(unsigned c) { return (c | 0x20u) - 'a' < 26u; }
inline bool is_name_start(unsigned c) { return is_alpha(c) || c == '_' || c == '$'; }
inline bool is_name_char(unsigned c) { return is_name_start(c) || is_digit(c); }

// Choosing by length first means each memcmp reads exactly n bytes on both sides, which matters
// because the name in the source has no terminator. A new keyword must go under the case of its
// own length, or the comparison would cut it short or run past its end. Matching is
// case-sensitive.
TokenKind keyword_or_identifier(const char* p, std::size_t n) {
  auto is = [&](const char* kw) { return std::memcmp(p, kw, n) == 0; };
  switch (n) {
    case 2:
      if (is("if")) return TokenKind::If;
      if (is("fn")) return TokenKind::Fn;
      if (is("in")) return TokenKind::In;
      break;
    case 3:
      if (is("use")) return TokenKind::Use;
      if (is("let")) return TokenKind::Let;
      if (is("pub")) return TokenKind::Pub;
      if (is("new")) return TokenKind::New;
      if (is("for")) return TokenKind::For;
      if (is("try")) return TokenKind::Try;
      break;
    case 4:
      if (is("else")) return TokenKind::Else;
      if (is("loop")) return TokenKind::Loop;
      break;
    case 5:
      if (is("print")) return TokenKind::Print;
      if (is("class")) return TokenKind::Class;
      if (is("while")) return TokenKind::While;
      if (is("break")) return TokenKind::Break;
      if (is("catch")) return TokenKind::Catch;
      if (is("throw")) return TokenKind::Throw;
      if (is("match")) return TokenKind::Match;
      break;
    case 6:
      if (is("elseif")) return TokenKind::ElseIf;
      if (is("return")) return TokenKind::Return;
      break;
    case 7:
      if (is("println")) return TokenKind::Println;
      break;
    case 8:
      if (is("continue")) return TokenKind::Continue;
      break;
    default:
      break;
  }
  return TokenKind::Identifier;
}

}  // namespace

// The bounds check keeps a kind made by a cast, such as 82, from reading past the table.
std::string_view token_kind_name(TokenKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kTokenKindCount ? kKindNames[i] : std::string_view("Unknown");
}

std::ostream& operator<<(std::ostream& os, TokenKind kind) { return os << token_kind_name(kind); }

Lexer::Lexer(std::string_view text) : src_(text.data()), end_(text.size()) {}

// At the end of the text it returns kNone and leaves the cursor alone. A line feed counts as the
// last character of its line; the character after it is column 1 of the next.
std::uint32_t Lexer::read_char() {
  if (pos_ >= end_) return kNone;
  const unsigned char b = static_cast<unsigned char>(src_[pos_]);
  if (b < 0x80) {
    ++pos_;
    if (b == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return b;
  }
  std::uint32_t cp;
  // A multi-byte character moves the cursor by its byte count but the column by one, since columns
  // count characters.
  pos_ += utf8::decode(reinterpret_cast<const unsigned char*>(src_) + pos_, end_ - pos_, cp);
  ++column_;
  return cp;
}

// `stop` is a byte offset, normally just past a delimiter or the end of the text.
void Lexer::advance_to(std::size_t stop) {
  // read_char() in a loop, with the cursor kept in locals.
  const auto* p = reinterpret_cast<const unsigned char*>(src_);
  std::size_t i = pos_;
  std::uint64_t line = line_;
  std::uint64_t column = column_;
  while (i < stop) {
    const unsigned b = p[i];
    if (b < 0x80) {
      ++i;
      if (b == '\n') {
        ++line;
        // Zero here, because the increment below also runs for the line feed and brings the column
        // to 1. Reading "a\nb" from column 5 gives 6, then 1, then 2.
        column = 0;
      }
      ++column;
    } else {
      std::uint32_t cp;
      // The decoder is given the bytes up to end_, not up to `stop`, so a character that straddles
      // `stop` is read whole. The loop relies on at least one byte being consumed per call.
      i += utf8::decode(p + i, end_ - i, cp);
      ++column;
    }
  }
  pos_ = i;
  line_ = line;
  column_ = column;
}

// Remembers where the next token begins. finish and note_unterminated both take their position
// from here, so it must run before the cursor moves into the token.
void Lexer::mark_start() {
  tok_start_ = pos_;
  tok_line_ = line_;
  tok_column_ = column_;
}

// The token reaches from the mark to the current cursor, so the cursor must already stand past the
// last byte when this is called.
Token Lexer::finish(TokenKind kind) const {
  Token t;
  t.start = tok_start_;
  t.end = pos_;
  t.line = tok_line_;
  t.column = tok_column_;
  const std::size_t len = pos_ - tok_start_;
  // Only `length` is capped at 32 bits; `start` and `end` keep the full extent of a larger token.
  t.length = len > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(len);
  t.kind = kind;
  return t;
}

void Lexer::note_unterminated(Unterminated::What what) {
  // Later calls change nothing, so the earliest construct is the one reported. The position is the
  // token's start, not the cursor, which makes it irrelevant whether the cursor has moved on yet.
  if (!unterminated_) unterminated_ = Unterminated{what, tok_start_, tok_line_, tok_column_};
}

// The caller has already read the first digit, or the leading point when has_point is true.
// Underscores are accepted anywhere after that and stay in the token's text. Exponents and base
// prefixes are not part of a number: "1e5" gives Int "1" and Identifier "e5".
Token Lexer::lex_number(bool has_point) {
  for (;;) {
    const std::uint32_t c = peek_byte();
    if (is_digit(c) || c == '_') {
      ++pos_;
      // A point joins the number only if a digit follows and there was none before. So "1..5" is
      // Int, Range, Int, "1.foo" is Int, Dot, Identifier, and "1.2.3" is Float "1.2" followed by
      // Float ".3".
      ++column_;
    } else if (c == '.' && !has_point && is_digit(peek_byte(1))) {
      pos_ += 2;
      column_ += 2;
      has_point = true;
    } else {
      break;
    }
  }
  return finish(has_point ? TokenKind::Float : TokenKind::Int);
}

// Scans a quoted literal whose opening quote has been read; a backslash
// protects the byte after it (the rest of a multi-byte character can never be a
// quote). Without a closing quote the literal takes the rest of the text.
bool Lexer::lex_quoted(char quote) {
  std::size_t i = pos_;
  bool closed = false;
  while (i < end_) {
    const char c = src_[i++];
    if (c == quote) {
      closed = true;
      break;
    }
    // Skipping the protected byte also handles a doubled backslash: in "a\\" the second backslash
    // is skipped, so the quote after it closes the literal. The bound keeps a backslash at the
    // very end from moving i past the text.
    if (c == '\\' && i < end_) ++i;
  }
  // The scan above tracked bytes only; this pass counts the line feeds and characters inside the
  // literal.
  advance_to(i);
  return closed;
}

// Decides between division and a regular expression by the nearest earlier byte that is not a
// blank, without looking at tokens. In "x = /ab/" that byte is '=', so a literal may start; in "a
// / b" it is 'a', so the slash divides. Letters, digits and closing brackets all mean division.
bool Lexer::regex_allowed_before(std::size_t slash) const {
  std::size_t j = slash;
  while (j > 0 && (src_[j - 1] == ' ' || src_[j - 1] == '\t' || src_[j - 1] == '\r')) --j;
  // Nothing but blanks before the slash: there is no left operand to divide.
  if (j == 0) return true;
  switch (src_[j - 1]) {
    case '\n': case '!': case '&': case '(': case ',': case ':': case ';':
    case '=': case '?': case '[': case '{': case '|':
      return true;
    default:
      return false;
  }
}

// At a '/' that may open a regular expression (the '/' is not yet read).
Token Lexer::lex_regex() {
  std::size_t i = pos_ + 1;
  // True while the byte just read was an unprotected backslash. It toggles, so in `\\/` the second
  // backslash clears it and the slash closes the literal, while in `\/` the slash is content.
  bool escaped = false;
  for (;;) {
    // Without a closing slash the result is one Divide token that covers everything from the slash
    // to the end of the text. This case is not recorded as unterminated.
    if (i >= end_) {
      advance_to(end_);
      return finish(TokenKind::Divide);
    }
    const char c = src_[i++];
    // Tested before the backslash state, so a backslash cannot carry the literal over a line end.
    if (c == '\n') {
      // The line feed belongs to the failed literal, so it yields no Wrap.
      advance_to(i);
      return finish(TokenKind::Divide);
    }
    if (c == '\\') {
      escaped = !escaped;
    } else if (c == '/' && !escaped) {
      break;
    } else {
      escaped = false;
    }
  }
  while (i < end_ && is_alpha(static_cast<unsigned char>(src_[i]))) ++i;
  // Letters directly after the closing slash belong to the token, so "/ab+/gi" is a single Regex.
  advance_to(i);
  return finish(TokenKind::Regex);
}

// Each round of the loop either returns or consumes at least one byte, which guarantees progress.
// Blanks without a line feed, comments and unknown characters start a new round.
std::optional<Token> Lexer::next_token() {
  for (;;) {
    // Repeated in every round, so that skipped blanks and comments do not count towards the next
    // token's start.
    mark_start();
    if (pos_ >= end_) return std::nullopt;
    const unsigned c = static_cast<unsigned char>(src_[pos_]);

    // Finish a token of one, two or three ASCII characters.
    auto one = [&](TokenKind k) {
      ++pos_;
      ++column_;
      return finish(k);
    };
    auto two = [&](TokenKind k) {
      pos_ += 2;
      column_ += 2;
      return finish(k);
    };
    auto three = [&](TokenKind k) {
      pos_ += 3;
      column_ += 3;
      return finish(k);
    };
    // kNone at the end of the text equals no character, so the two-byte tests below simply fail
    // there.
    const std::uint32_t n1 = peek_byte(1);

    switch (c) {
      case ' ': case '\t': case '\r': case '\n': {
        // A whole run of blanks yields at most one Wrap: two spaces, two line feeds and two more
        // spaces become one token of six bytes that starts at the first space.
        bool wrap = false;
        while (pos_ < end_) {
          const char b = src_[pos_];
          if (b == '\n') {
            wrap = true;
            ++line_;
            column_ = 1;
          } else if (b == ' ' || b == '\t' || b == '\r') {
            ++column_;
          } else {
            break;
          }
          ++pos_;
        }
        if (wrap) return finish(TokenKind::Wrap);
        continue;
      }
      case '/': {
        if (n1 == '/') {
          // The line feed itself is left unread, so the next round still turns it into a Wrap. The
          // search is bounded by the remaining length, since the text need not be terminated.
          const void* lf = std::memchr(src_ + pos_, '\n', end_ - pos_);
          advance_to(lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - src_) : end_);
          continue;
        }
        if (n1 == '*') {
          pos_ += 2;
          column_ += 2;
          std::size_t stop = end_;
          bool closed = false;
          for (std::size_t i = pos_; i + 1 < end_; ++i) {
            if (src_[i] == '*' && src_[i + 1] == '/') {
              stop = i + 2;
              closed = true;
              break;
            }
          }
          if (!closed) note_unterminated(Unterminated::What::Comment);
          advance_to(stop);
          continue;
        }
        // Comes before the regex test, so "/=" is an assignment operator even where a regular
        // expression could start.
        if (n1 == '=') return two(TokenKind::DivideAssign);
        if (regex_allowed_before(pos_)) return lex_regex();
        return one(TokenKind::Divide);
      }
      case '"': case '\'': case '`': {
        ++pos_;
        ++column_;
        // The outcome does not change the token: an unclosed literal is still returned as Str or
        // Strs, reaching to the end of the text.
        const bool closed = lex_quoted(static_cast<char>(c));
        if (!closed)
          note_unterminated(c == '`' ? Unterminated::What::Template : Unterminated::What::String);
        return finish(c == '`' ? TokenKind::Strs : TokenKind::Str);
      }
      case '#': return one(TokenKind::FileDirective);
      case '.':
        // Two points win over a leading decimal point: "..5" is Range and Int, while ".5" is a
        // Float.
        if (n1 == '.') return two(TokenKind::Range);
        if (is_digit(n1)) {
          ++pos_;
          ++column_;
          return lex_number(true);
        }
        return one(TokenKind::Dot);
      case '!':
        // Operators take the longest match, so the third byte is checked before settling for two.
        if (n1 == '=') return peek_byte(2) == '=' ? three(TokenKind::StrictNotEqual) : two(TokenKind::NotEqual);
        return one(TokenKind::Not);
      case '=':
        if (n1 == '=') return peek_byte(2) == '=' ? three(TokenKind::StrictEqual) : two(TokenKind::Equal);
        if (n1 == '>') return two(TokenKind::FatArrow);
        return one(TokenKind::Assign);
      case '<':
        if (n1 == '=') return two(TokenKind::LessEqual);
        if (n1 == '<') return peek_byte(2) == '=' ? three(TokenKind::ShiftLeftAssign) : two(TokenKind::ShiftLeft);
        return one(TokenKind::Less);
      case '>':
        if (n1 == '=') return two(TokenKind::GreaterEqual);
        if (n1 == '>') return peek_byte(2) == '=' ? three(TokenKind::ShiftRightAssign) : two(TokenKind::ShiftRight);
        return one(TokenKind::Greater);
      case '+':
        if (n1 == '+') return two(TokenKind::Increment);
        if (n1 == '=') return two(TokenKind::PlusAssign);
        return one(TokenKind::Plus);
      case '-':
        // Tested before the arrow, so "-->" reads as Decrement and Greater.
        if (n1 == '-') return two(TokenKind::Decrement);
        if (n1 == '=') return two(TokenKind::MinusAssign);
        if (n1 == '>') return two(TokenKind::Arrow);
        return one(TokenKind::Minus);
      case '*':
        // There is no compound form for this operator: "**=" gives Power and Assign.
        if (n1 == '*') return two(TokenKind::Power);
        if (n1 == '=') return two(TokenKind::MultiplyAssign);
        return one(TokenKind::Multiply);
      case '%':
        return n1 == '=' ? two(TokenKind::ModuloAssign) : one(TokenKind::Modulo);
      case '^':
        return n1 == '=' ? two(TokenKind::BitXorAssign) : one(TokenKind::Xor);
      case '&':
        if (n1 == '&') return two(TokenKind::And);
        if (n1 == '=') return two(TokenKind::BitAndAssign);
        return one(TokenKind::BitAnd);
      case '|':
        if (n1 == '|') return two(TokenKind::Or);
        if (n1 == '=') return two(TokenKind::BitOrAssign);
        return one(TokenKind::BitOr);
      case '?':
        return n1 == '?' ? two(TokenKind::Coalesce) : one(TokenKind::Question);
      case '(': return one(TokenKind::LeftParen);
      case ')': return one(TokenKind::RightParen);
      case '{': return one(TokenKind::LeftBrace);
      case '}': return one(TokenKind::RightBrace);
      case '[': return one(TokenKind::LeftBracket);
      case ']': return one(TokenKind::RightBracket);
      case ',': return one(TokenKind::Comma);
      case ':': return one(TokenKind::Colon);
      case ';': return one(TokenKind::Semicolon);
      case '~': return one(TokenKind::BitNot);
      default:
        break;
    }

    if (is_digit(c)) {
      ++pos_;
      ++column_;
      return lex_number(false);
    }
    if (is_name_start(c)) {
      std::size_t i = pos_ + 1;
      while (i < end_ && is_name_char(static_cast<unsigned char>(src_[i]))) ++i;
      // Must run before pos_ is changed, as it needs the old value. Adding a byte count to the
      // column is right only because name characters are all ASCII.
      column_ += i - pos_;
      pos_ = i;
      // The lookup sees the complete name, so "iffy" is an Identifier and not If followed by more.
      return finish(keyword_or_identifier(src_ + tok_start_, pos_ - tok_start_));
    }
    // Anything else starts no token and is dropped.
    read_char();
  }
}

namespace {

// Capacity once a text has more than four tokens: an estimate from the text
// size, so that large scripts are not copied through every doubling. Dense
// code runs about three bytes per token; capacity that is never written costs
// only address space. The cap keeps huge inputs from reserving wildly; past it
// the vector doubles.
std::size_t initial_capacity(const Lexer& lexer) {
  constexpr std::size_t kMaxEstimate = std::size_t{1} << 22;
  // 1000 bytes of text give room for 500 tokens and 20 bytes give the minimum of 16. The cap of
  // 4194304 tokens takes effect above 8 MiB of text.
  return std::max<std::size_t>(16, std::min(lexer.text_size() / 2, kMaxEstimate));
}

// A large token vector is written once, front to back, into fresh memory; on
// virtual machines a first-touch fault per 4 KiB page can cost more than the
// lexing itself, so large buffers ask for transparent huge pages.
void reserve_tokens(std::vector<Token>& tokens, std::size_t capacity) {
  tokens.reserve(capacity);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::size_t bytes = tokens.capacity() * sizeof(Token);
  // Below 8 MiB the request is skipped.
  if (bytes < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(tokens.data());
  // Rounds the start up and, below, the end down to 2 MiB borders, so only huge pages that lie
  // wholly inside the buffer are named. A 9 MiB buffer at 3 MiB gives the range from 4 to 12 MiB.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  // Only a hint: the result is ignored because the buffer works the same with ordinary pages.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

std::vector<Token> tokenize(Lexer lexer) {
  std::optional<Lexer::Unterminated> ignored;
  return tokenize(std::move(lexer), ignored);
}

std::vector<Token> tokenize(std::string_view text) { return tokenize(Lexer(text)); }

std::vector<Token> tokenize(Lexer lexer, std::optional<Lexer::Unterminated>& unterminated) {
  std::vector<Token> tokens;
  // Texts of up to four tokens never need a larger buffer.
  tokens.reserve(4);
  while (auto t = lexer.next_token()) {
    // Growth happens here, before push_back would do it, so that every larger buffer passes
    // through reserve_tokens. The estimate is at least 16, so the size is 4 at only one such step;
    // a 1000-byte text grows from 4 to 500 and then to 1000.
    if (tokens.size() == tokens.capacity())
      reserve_tokens(tokens, tokens.size() == 4 ? initial_capacity(lexer) : tokens.size() * 2);
    tokens.push_back(*t);
  }
  // Overwrites whatever the caller passed in, and leaves it empty if every construct was closed.
  unterminated = lexer.unterminated();
  return tokens;
}

// The text is lexed to its end before the check, and on an error the tokens are discarded.
Result<std::vector<Token>, SyntaxError> tokenize_refusing_unterminated(std::string_view path,
                                                                       std::string_view text) {
  std::optional<Lexer::Unterminated> unterminated;
  std::vector<Token> tokens = tokenize(Lexer(text), unterminated);
  if (unterminated) {
    return err(SyntaxError::at_position(std::string(path), text, unterminated->line, unterminated->column,
                                        std::string(unterminated_message(unterminated->what))));
  }
  return tokens;
}

std::string_view unterminated_message(Lexer::Unterminated::What what) {
  switch (what) {
    case Lexer::Unterminated::What::String: return "String literal lacks the ending quote";
    case Lexer::Unterminated::What::Template: return "Template string lacks the ending backquote";
    case Lexer::Unterminated::What::Comment: return "Block comment lacks the ending `*/`";
  }
  // Reached only by a value outside the enum. Without a default label a compiler can warn when a
  // new enumerator has no case.
  return "Unterminated text";
}

}  // namespace qx
