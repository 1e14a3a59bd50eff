/*
 * Checks the lexer both through printed token lists and through the fields of single tokens. The
 * table tests turn a source into one line of kinds, texts and positions and compare it with a
 * literal, so a single string pins where tokens split, what they hold and where they start. The
 * other tests cover what such a line does not show: kind numbers, byte offsets, stepping to the
 * end, and the report of a construct that is never closed. The last two lex every prefix of a
 * mixed text and very long inputs, to check bounds and running time.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lexer/token.h"

namespace qx {
namespace {

// One token as "Kind(text)@line:column"; line feeds and carriage returns in the
// text are shown as \n and \r so that tables stay on one line.
std::string dump(std::string_view src) {
  std::string out;
  for (const Token& t : tokenize(src)) {
    if (!out.empty()) out += ' ';
    out += token_kind_name(t.kind);
    out += '(';
    // Start and end are byte offsets into the source, so text() must be given the same text that
    // was lexed. A backslash in the source is copied unchanged, so \n in the output can mean a
    // line feed or those two characters.
    for (char c : t.text(src)) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else out += c;
    }
    out += ")@" + std::to_string(t.line) + ':' + std::to_string(t.column);
  }
  return out;
}

// The name becomes part of the test's name, so it must be unique within its suite and use only
// letters, digits and underscores. The source is a std::string rather than a pointer because one
// case contains a zero byte.
struct Case {
  const char* name;
  std::string src;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter in a generic form instead of its short name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LexTable : public ::testing::TestWithParam<Case> {};

TEST_P(LexTable, Tokens) {
  const Case& c = GetParam();
  EXPECT_EQ(dump(c.src), c.expected) << "source: " << c.src;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Blanks, comments and skipped characters give an empty list, without even an Eof token at the
// end. A carriage return alone makes no Wrap, and a line feed inside a block comment belongs to
// the comment.
INSTANTIATE_TEST_SUITE_P(
    Empty, LexTable,
    ::testing::Values(Case{"empty", "", ""}, Case{"blanks", " \t \r ", ""},
                      Case{"line_comment", "// nothing here", ""},
                      Case{"block_comment", "/* a\nb */", ""},
                      Case{"skipped_only", "@\\ \x01", ""}),
    case_name);

// A Wrap takes the blanks before a line feed together with the blanks and line feeds that follow,
// so several line ends in a row make one token. In the first case it starts at 1:2, covers two
// line feeds and one more blank, and b lands at 3:2. A comment or a skipped backslash cuts off the
// blanks before it: in `a // c` the Wrap starts only at column 7. A carriage return joins the Wrap
// when a line feed follows; otherwise it is a blank that counts one column.
INSTANTIATE_TEST_SUITE_P(
    Wraps, LexTable,
    ::testing::Values(
        Case{"two_line_feeds_one_wrap", "a  \n  \n b", "Identifier(a)@1:1 Wrap(  \\n  \\n )@1:2 Identifier(b)@3:2"},
        Case{"comment_then_line_feed", "a // c\nb", "Identifier(a)@1:1 Wrap(\\n)@1:7 Identifier(b)@2:1"},
        Case{"crlf", "a\r\nb", "Identifier(a)@1:1 Wrap(\\r\\n)@1:2 Identifier(b)@2:1"},
        Case{"cr_counts_a_column", "a\rb", "Identifier(a)@1:1 Identifier(b)@1:3"},
        Case{"tab_counts_a_column", "\tx", "Identifier(x)@1:2"},
        Case{"leading_wrap", "\n\nx", "Wrap(\\n\\n)@1:1 Identifier(x)@3:1"},
        Case{"block_comment_hides_line_feed", "a/* \n */b", "Identifier(a)@1:1 Identifier(b)@2:4"},
        Case{"member_on_next_line", "a\n  .b", "Identifier(a)@1:1 Wrap(\\n  )@1:2 Dot(.)@2:3 Identifier(b)@2:4"},
        Case{"backslash_is_no_continuation", "a \\\nb", "Identifier(a)@1:1 Wrap(\\n)@1:4 Identifier(b)@2:1"}),
    case_name);

// The longest operator wins at each position, so `a+++b` is an increment and then a plus.
// Combinations without a kind of their own fall apart: `&&=` gives And and Assign, and three
// points give Range and Dot. `/=` is tried before a regex, even at the start of the text, where a
// lone slash would open one. The backslash between two question marks in these literals keeps the
// C++ compiler from reading a trigraph; it is not part of the source being lexed.
INSTANTIATE_TEST_SUITE_P(
    Operators, LexTable,
    ::testing::Values(
        Case{"shift_left_assign", "a<<=b", "Identifier(a)@1:1 ShiftLeftAssign(<<=)@1:2 Identifier(b)@1:5"},
        Case{"strict_equal", "a===b", "Identifier(a)@1:1 StrictEqual(===)@1:2 Identifier(b)@1:5"},
        Case{"arrow", "a->b", "Identifier(a)@1:1 Arrow(->)@1:2 Identifier(b)@1:4"},
        Case{"power_then_assign", "a**=b", "Identifier(a)@1:1 Power(**)@1:2 Assign(=)@1:4 Identifier(b)@1:5"},
        Case{"three_points", "...", "Range(..)@1:1 Dot(.)@1:3"},
        Case{"and_assign_is_two", "&&=", "And(&&)@1:1 Assign(=)@1:3"},
        Case{"coalesce_assign_is_two", "?\?=", "Coalesce(?\?)@1:1 Assign(=)@1:3"},
        Case{"bang_forms", "! != !==", "Not(!)@1:1 NotEqual(!=)@1:3 StrictNotEqual(!==)@1:6"},
        Case{"equal_forms", "= == === =>", "Assign(=)@1:1 Equal(==)@1:3 StrictEqual(===)@1:6 FatArrow(=>)@1:10"},
        Case{"less_forms", "< <= << <<=", "Less(<)@1:1 LessEqual(<=)@1:3 ShiftLeft(<<)@1:6 ShiftLeftAssign(<<=)@1:9"},
        Case{"greater_forms", "> >= >> >>=", "Greater(>)@1:1 GreaterEqual(>=)@1:3 ShiftRight(>>)@1:6 ShiftRightAssign(>>=)@1:9"},
        Case{"plus_minus_forms", "+ ++ += - -- -= ->", "Plus(+)@1:1 Increment(++)@1:3 PlusAssign(+=)@1:6 Minus(-)@1:9 Decrement(--)@1:11 MinusAssign(-=)@1:14 Arrow(->)@1:17"},
        Case{"star_percent_caret", "* ** *= % %= ^ ^=", "Multiply(*)@1:1 Power(**)@1:3 MultiplyAssign(*=)@1:6 Modulo(%)@1:9 ModuloAssign(%=)@1:11 Xor(^)@1:14 BitXorAssign(^=)@1:16"},
        Case{"amp_pipe_question", "& && &= | || |= ? ?\?", "BitAnd(&)@1:1 And(&&)@1:3 BitAndAssign(&=)@1:6 BitOr(|)@1:9 Or(||)@1:11 BitOrAssign(|=)@1:14 Question(?)@1:17 Coalesce(?\?)@1:19"},
        Case{"singles", "(){}[],:;~#", "LeftParen(()@1:1 RightParen())@1:2 LeftBrace({)@1:3 RightBrace(})@1:4 LeftBracket([)@1:5 RightBracket(])@1:6 Comma(,)@1:7 Colon(:)@1:8 Semicolon(;)@1:9 BitNot(~)@1:10 FileDirective(#)@1:11"},
        Case{"increment_then_plus", "a+++b", "Identifier(a)@1:1 Increment(++)@1:2 Plus(+)@1:4 Identifier(b)@1:5"},
        Case{"divide_assign", "a /= 2", "Identifier(a)@1:1 DivideAssign(/=)@1:3 Int(2)@1:6"},
        Case{"divide_assign_wins_over_regex", "/=a/", "DivideAssign(/=)@1:1 Identifier(a)@1:3 Divide(/)@1:4"},
        Case{"hash_anywhere", "a # b", "Identifier(a)@1:1 FileDirective(#)@1:3 Identifier(b)@1:5"}),
    case_name);

// A point joins a number only when a digit comes right after it. So `1.5.3` splits into 1.5 and
// .3, `1..3` keeps its Range, and `1._5` becomes Int, Dot and a name. Underscores are kept in the
// text, also at the end. There are no hexadecimal digits, exponents or signs: `0x1F` is the Int 0
// and the name x1F. The lexer does not check the size, so 9223372036854775808, one more than a
// signed 64-bit integer holds, is still an Int.
INSTANTIATE_TEST_SUITE_P(
    Numbers, LexTable,
    ::testing::Values(
        Case{"underscores", "1_000_000", "Int(1_000_000)@1:1"},
        Case{"trailing_underscore", "7__", "Int(7__)@1:1"},
        Case{"two_points", "1.5.3", "Float(1.5)@1:1 Float(.3)@1:4"},
        Case{"leading_point", ".5", "Float(.5)@1:1"},
        Case{"leading_point_underscores", ".5_0.1", "Float(.5_0)@1:1 Float(.1)@1:5"},
        Case{"range", "1..3", "Int(1)@1:1 Range(..)@1:2 Int(3)@1:4"},
        Case{"point_letter", "1.a", "Int(1)@1:1 Dot(.)@1:2 Identifier(a)@1:3"},
        Case{"point_underscore", "1._5", "Int(1)@1:1 Dot(.)@1:2 Identifier(_5)@1:3"},
        Case{"trailing_point", "5.", "Int(5)@1:1 Dot(.)@1:2"},
        Case{"no_hex", "0x1F", "Int(0)@1:1 Identifier(x1F)@1:2"},
        Case{"no_exponent", "1.5e3", "Float(1.5)@1:1 Identifier(e3)@1:4"},
        Case{"no_sign", "-1", "Minus(-)@1:1 Int(1)@1:2"},
        Case{"past_int64_is_still_int", "9223372036854775808", "Int(9223372036854775808)@1:1"},
        Case{"point_digit_after_name", "t.0", "Identifier(t)@1:1 Float(.0)@1:2"},
        Case{"method_on_int", "3.times", "Int(3)@1:1 Dot(.)@1:2 Identifier(times)@1:3"},
        Case{"float_with_underscore_after_point", "1.2_5", "Float(1.2_5)@1:1"}),
    case_name);

// Keywords match only as whole names and in lower case, and words such as true and null are plain
// names at this stage. A letter outside ASCII is skipped and splits the name: the two bytes of the
// accented letter count as one column, so `ve` starts at column 4. `elseif` is one keyword, while
// `else if` gives two tokens.
INSTANTIATE_TEST_SUITE_P(
    Names, LexTable,
    ::testing::Values(
        Case{"dollar_underscore", "$a _b a$b a1", "Identifier($a)@1:1 Identifier(_b)@1:4 Identifier(a$b)@1:7 Identifier(a1)@1:11"},
        Case{"accent_splits_name", "na\xC3\xAFve x", "Identifier(na)@1:1 Identifier(ve)@1:4 Identifier(x)@1:7"},
        Case{"literal_words_are_names", "true false null empty", "Identifier(true)@1:1 Identifier(false)@1:6 Identifier(null)@1:12 Identifier(empty)@1:17"},
        Case{"keywords_case_sensitive", "Print LET If", "Identifier(Print)@1:1 Identifier(LET)@1:7 Identifier(If)@1:11"},
        Case{"keyword_prefix_is_name", "iff elsewhere use_ news", "Identifier(iff)@1:1 Identifier(elsewhere)@1:5 Identifier(use_)@1:15 Identifier(news)@1:20"},
        Case{"elseif_vs_else_if", "elseif else if", "ElseIf(elseif)@1:1 Else(else)@1:8 If(if)@1:13"}),
    case_name);

// Tokens keep their quotes and their escapes as written. A backslash protects the next character,
// so a string ending in two backslashes does close at the quote after them. Strings may span
// lines, and one that is never closed takes the rest of the text. Columns count characters: the
// quoted word with the accented letter is 8 bytes but 7 columns, so x after a blank is at column
// 9. Comment markers and template tags inside a string have no meaning here.
INSTANTIATE_TEST_SUITE_P(
    Strings, LexTable,
    ::testing::Values(
        Case{"double", "\"ab\" x", "Str(\"ab\")@1:1 Identifier(x)@1:6"},
        Case{"single_with_other_quote", "'a\"b'", "Str('a\"b')@1:1"},
        Case{"escaped_quote", "'a\\'b' c", "Str('a\\'b')@1:1 Identifier(c)@1:8"},
        Case{"escaped_backslash_then_quote", "'a\\\\' c", "Str('a\\\\')@1:1 Identifier(c)@1:7"},
        Case{"line_feed_inside", "\"a\nb\" c", "Str(\"a\\nb\")@1:1 Identifier(c)@2:4"},
        Case{"unterminated_takes_rest", "x = \"abc\n y", "Identifier(x)@1:1 Assign(=)@1:3 Str(\"abc\\n y)@1:5"},
        Case{"backslash_at_end", "'ab\\", "Str('ab\\)@1:1"},
        Case{"columns_in_characters", "'h\xC3\xA9llo' x", "Str('h\xC3\xA9llo')@1:1 Identifier(x)@1:9"},
        Case{"template", "`a ${b} \\` c` d", "Strs(`a ${b} \\` c`)@1:1 Identifier(d)@1:15"},
        // A template string ends at the next backquote even inside ${...}.
        Case{"template_backquote_in_placeholder", "`a${`x`}b`", "Strs(`a${`)@1:1 Identifier(x)@1:6 Strs(`}b`)@1:7"},
        Case{"template_tags_stay_in_text", "`{{ name }}{% if x %}`", "Strs(`{{ name }}{% if x %}`)@1:1"},
        Case{"unterminated_template", "`abc", "Strs(`abc)@1:1"},
        Case{"comment_markers_inside_string", "\"// not /* a comment\" x", "Str(\"// not /* a comment\")@1:1 Identifier(x)@1:23"}),
    case_name);

// A slash opens a regex at the start of the text or of a line, or when the nearest character
// before it, blanks aside, is an opener such as `(`, `,`, `=` or `:`. After a name, a number, a
// closing parenthesis or a keyword it divides, so `return /a/` holds two Divides. If the line or
// text ends before a closing slash, the token is a Divide that keeps all it scanned: in `x = /abc`
// it includes the line feed, and no Wrap follows. Brackets give no protection, so a slash inside a
// class closes the regex; a backslash protects a slash but not a line feed.
INSTANTIATE_TEST_SUITE_P(
    Regexes, LexTable,
    ::testing::Values(
        Case{"at_start", "/ab+/", "Regex(/ab+/)@1:1"},
        Case{"at_line_start", "x\n/a/", "Identifier(x)@1:1 Wrap(\\n)@1:2 Regex(/a/)@2:1"},
        Case{"after_paren", "f(/a/)", "Identifier(f)@1:1 LeftParen(()@1:2 Regex(/a/)@1:3 RightParen())@1:6"},
        Case{"after_comma", "f(1, /a/)", "Identifier(f)@1:1 LeftParen(()@1:2 Int(1)@1:3 Comma(,)@1:4 Regex(/a/)@1:6 RightParen())@1:9"},
        Case{"after_assign_with_flags", "x = /a\\/b/gi;", "Identifier(x)@1:1 Assign(=)@1:3 Regex(/a\\/b/gi)@1:5 Semicolon(;)@1:13"},
        Case{"after_colon", "{k: /a/}", "LeftBrace({)@1:1 Identifier(k)@1:2 Colon(:)@1:3 Regex(/a/)@1:5 RightBrace(})@1:8"},
        Case{"after_name_divides", "a / b / c", "Identifier(a)@1:1 Divide(/)@1:3 Identifier(b)@1:5 Divide(/)@1:7 Identifier(c)@1:9"},
        Case{"after_paren_divides", "(a) / 2", "LeftParen(()@1:1 Identifier(a)@1:2 RightParen())@1:3 Divide(/)@1:5 Int(2)@1:7"},
        Case{"after_number_divides", "6/3", "Int(6)@1:1 Divide(/)@1:2 Int(3)@1:3"},
        Case{"after_keyword_divides", "return /a/", "Return(return)@1:1 Divide(/)@1:8 Identifier(a)@1:9 Divide(/)@1:10"},
        Case{"look_back_skips_blanks", "(\t \r/a/", "LeftParen(()@1:1 Regex(/a/)@1:5"},
        // The look back reads raw text, so a comment's closing slash counts.
        Case{"look_back_sees_comment", "/* c */ /a/", "Divide(/)@1:9 Identifier(a)@1:10 Divide(/)@1:11"},
        Case{"runs_into_line_end", "x = /abc\ny", "Identifier(x)@1:1 Assign(=)@1:3 Divide(/abc\\n)@1:5 Identifier(y)@2:1"},
        Case{"runs_into_end", "(/abc", "LeftParen(()@1:1 Divide(/abc)@1:2"},
        Case{"slash_in_class_ends_it", "=/[/]/", "Assign(=)@1:1 Regex(/[/)@1:2 RightBracket(])@1:5 Divide(/)@1:6"},
        Case{"double_backslash_then_slash_closes", "=/a\\\\/g", "Assign(=)@1:1 Regex(/a\\\\/g)@1:2"},
        Case{"escaped_line_feed_still_ends", "=/a\\\nb", "Assign(=)@1:1 Divide(/a\\\\n)@1:2 Identifier(b)@2:1"},
        Case{"flags_stop_at_non_letter", "=/a/g1", "Assign(=)@1:1 Regex(/a/g)@1:2 Int(1)@1:6"},
        Case{"after_every_opener", "!/a/ &/a/ ?/a/ [/a/ |/a/ ;/a/", "Not(!)@1:1 Regex(/a/)@1:2 BitAnd(&)@1:6 Regex(/a/)@1:7 Question(?)@1:11 Regex(/a/)@1:12 LeftBracket([)@1:16 Regex(/a/)@1:17 BitOr(|)@1:21 Regex(/a/)@1:22 Semicolon(;)@1:26 Regex(/a/)@1:27"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Skipped, LexTable,
    ::testing::Values(
        Case{"at_sign_and_backslash", "a@b\\c", "Identifier(a)@1:1 Identifier(b)@1:3 Identifier(c)@1:5"},
        Case{"non_ascii_outside_strings", "\xE2\x82\xAC" "1", "Int(1)@1:2"},
        Case{"four_byte_character", "\xF0\x9F\x98\x80x", "Identifier(x)@1:2"},
        // Bytes that are not UTF-8 count one column each and are skipped.
        Case{"invalid_bytes", "\xFF\xE2\x82 a", "Identifier(a)@1:5"},
        Case{"invalid_bytes_in_string", "'\xFF\xC3' b", "Str('\xFF\xC3')@1:1 Identifier(b)@1:6"},
        Case{"nul_byte", std::string("a\0b", 3), "Identifier(a)@1:1 Identifier(b)@1:3"},
        Case{"unterminated_block_comment", "a /* b\nc", "Identifier(a)@1:1"},
        Case{"block_comment_does_not_nest", "/* /* */ x */", "Identifier(x)@1:10 Multiply(*)@1:12 Divide(/)@1:13"},
        Case{"comment_opener_is_not_closer", "/*/ x", ""}),
    case_name);

TEST(Lexer, Keywords) {
  // The keyword kinds follow the keyword order, 58 to 79.
  const char* words[] = {"use",   "let",  "print", "println", "if",    "else",     "elseif", "fn",
                         "return", "class", "pub",  "new",     "while", "loop",     "for",    "in",
                         "break",  "continue", "try", "catch",  "throw", "match"};
  // The order of the words is what is tested. For example `elseif` is at index 6 and must be kind
  // 64, so a keyword added in the middle moves all those after it.
  for (std::size_t i = 0; i < std::size(words); ++i) {
    const auto tokens = tokenize(std::string_view(words[i]));
    ASSERT_EQ(tokens.size(), 1u) << words[i];
    EXPECT_EQ(static_cast<int>(tokens[0].kind), 58 + static_cast<int>(i)) << words[i];
  }
}

TEST(Lexer, KindNumbersAndNames) {
  struct Pin {
    TokenKind kind;
    int number;
    const char* name;
  };
  const Pin pins[] = {
      {TokenKind::Int, 0, "Int"},          {TokenKind::Identifier, 5, "Identifier"},
      {TokenKind::Power, 11, "Power"},     {TokenKind::StrictNotEqual, 25, "StrictNotEqual"},
      {TokenKind::FileDirective, 39, "FileDirective"},
      {TokenKind::RightBracket, 45, "RightBracket"},
      {TokenKind::BitOrAssign, 57, "BitOrAssign"},
      {TokenKind::Use, 58, "Use"},         {TokenKind::ElseIf, 64, "ElseIf"},
      {TokenKind::Match, 79, "Match"},     {TokenKind::Wrap, 80, "Wrap"},
      {TokenKind::Eof, 81, "Eof"},
  };
  // The pins are spread over the whole range, so a kind inserted between two of them shifts the
  // later ones and fails here. Each name is checked both through the function and through the
  // stream operator.
  for (const Pin& p : pins) {
    EXPECT_EQ(static_cast<int>(p.kind), p.number) << p.name;
    EXPECT_EQ(token_kind_name(p.kind), p.name);
    std::ostringstream os;
    os << p.kind;
    EXPECT_EQ(os.str(), p.name);
  }
  // 200 lies beyond the last kind, 81, and must give the fallback name rather than read past the
  // names.
  EXPECT_EQ(token_kind_name(static_cast<TokenKind>(200)), "Unknown");
  // Every kind has its own name.
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kTokenKindCount; ++i)
    names.push_back(token_kind_name(static_cast<TokenKind>(i)));
  // Sorting brings equal names together, since adjacent_find compares neighbours only.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // A single kind that fell back to this name would still be unique and pass the check above, so
  // it is looked for separately.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Unknown"), 0);
}

TEST(Lexer, OffsetsAreBytesColumnsAreCharacters) {
  // The first letter takes bytes 0 and 1 but one column and is skipped, so the plus is at byte 2
  // and column 2. The quoted word runs from byte 4 up to but not including 12, which is 8 bytes,
  // yet it covers only the six columns 4 to 9. After a blank, x is therefore at byte 13 and column
  // 11.
  const std::string src = "\xC3\xA9+ 'd\xC3\xA9j\xC3\xA0' x";
  const auto tokens = tokenize(std::string_view(src));
  ASSERT_EQ(tokens.size(), 3u);
  struct Want {
    TokenKind kind;
    std::uint64_t start, end, column;
    std::uint32_t length;
  };
  const Want want[] = {
      {TokenKind::Plus, 2, 3, 2, 1},
      {TokenKind::Str, 4, 12, 4, 8},
      {TokenKind::Identifier, 13, 14, 11, 1},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tokens[i].kind, want[i].kind) << i;
    EXPECT_EQ(tokens[i].start, want[i].start) << i;
    EXPECT_EQ(tokens[i].end, want[i].end) << i;
    EXPECT_EQ(tokens[i].length, want[i].length) << i;
    EXPECT_EQ(tokens[i].column, want[i].column) << i;
    EXPECT_EQ(tokens[i].line, 1u) << i;
  }
}

TEST(Lexer, NextTokenStepsAndStopsAtEnd) {
  Lexer lexer("a  b  ");
  auto first = lexer.next_token();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, TokenKind::Identifier);
  auto second = lexer.next_token();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->start, 3u);
  // The two trailing blanks have no line feed, so they make no Wrap, and the end is reported by an
  // empty result, not by an Eof token.
  EXPECT_FALSE(lexer.next_token());
  EXPECT_FALSE(lexer.next_token());  // stays at the end
}

TEST(Lexer, ReportsFirstUnterminatedConstruct) {
  struct Row {
    const char* src;
    bool any;
    Lexer::Unterminated::What what;
    std::uint64_t line, column;
  };
  using W = Lexer::Unterminated::What;
  // The position is that of the opening mark, not of the place where the text ran out. In the
  // second row the last quote is escaped, so the string stays open and is reported at 2:3. The
  // last row shows that constructs closed earlier are passed over: the report names the quote at
  // column 13.
  const Row rows[] = {
      {"x = 'ab", true, W::String, 1, 5},
      {"a\n  \"ab\\\"", true, W::String, 2, 3},
      {"`ab", true, W::Template, 1, 1},
      {"a /* b", true, W::Comment, 1, 3},
      {"/*", true, W::Comment, 1, 1},
      {"/**/ 'a' `b` /* c */", false, W::String, 0, 0},
      {"'a' /* b */ 'c", true, W::String, 1, 13},
  };
  for (const Row& r : rows) {
    Lexer lexer(r.src);
    // The lexer is run to the end first, because a missing closer is noticed only when the text
    // runs out.
    while (lexer.next_token()) {
    }
    ASSERT_EQ(lexer.unterminated().has_value(), r.any) << r.src;
    std::optional<Lexer::Unterminated> via_tokenize;
    // The overload takes a lexer and hands the report back through its second argument. It must
    // agree with stepping by hand, and asking for the report must not change the number of tokens.
    const auto tokens = tokenize(Lexer(r.src), via_tokenize);
    EXPECT_EQ(tokens.size(), tokenize(std::string_view(r.src)).size()) << r.src;
    ASSERT_EQ(via_tokenize.has_value(), r.any) << r.src;
    // Rows without a report stop here, since reading through an empty optional is undefined; their
    // remaining fields are placeholders.
    if (!r.any) continue;
    EXPECT_EQ(lexer.unterminated()->what, r.what) << r.src;
    EXPECT_EQ(lexer.unterminated()->line, r.line) << r.src;
    EXPECT_EQ(lexer.unterminated()->column, r.column) << r.src;
    EXPECT_EQ(via_tokenize->offset, lexer.unterminated()->offset) << r.src;
  }
  EXPECT_EQ(unterminated_message(W::String), "String literal lacks the ending quote");
  EXPECT_EQ(unterminated_message(W::Template), "Template string lacks the ending backquote");
  EXPECT_EQ(unterminated_message(W::Comment), "Block comment lacks the ending `*/`");
}

// Every prefix of a mixed text must lex without reading past it and every
// token must lie inside the text, in order, without overlap.
TEST(Lexer, EveryPrefixStaysInBounds) {
  // The text mixes escapes, a template, comments, a regex, numbers and multi-byte characters, one
  // of them incomplete, so that the cuts fall inside each kind of construct.
  const std::string src =
      "let s = \"a\\\"b\" + `t${x}` /* c */ // d\n"
      "x = /r\\/e/gi; y = a / b ** 2 ..3 .5 1.2.3 \xC3\xA9 '\xE2\x82' \\ @ #\r\n";
  // Both ends are included: 0 tests the empty text and src.size() the whole one.
  for (std::size_t n = 0; n <= src.size(); ++n) {
    const std::string prefix = src.substr(0, n);  // own buffer: ASan sees over-reads
    std::uint64_t last_end = 0;
    for (const Token& t : tokenize(std::string_view(prefix))) {
      // Gaps are allowed, because blanks, comments and skipped characters belong to no token. The
      // strict comparison below rules out empty tokens, so each token moves the lexer forward.
      EXPECT_LE(last_end, t.start);
      EXPECT_LT(t.start, t.end);
      EXPECT_LE(t.end, n);
      EXPECT_EQ(t.length, t.end - t.start);
      last_end = t.end;
    }
  }
}

TEST(Lexer, LongInputsAreLinear) {
  // Runs of the constructs that look back or scan ahead; a quadratic lexer
  // would not finish these within the test timeout.
  const std::size_t n = 1 << 18;
  struct Row {
    std::string unit;
    std::size_t tokens_per_unit;
  };
  // In the second and third rows the line feed is taken into the Divide, so no Wrap is added and
  // the count stays at two for each unit. The next unit then begins on a fresh line with its own
  // parenthesis.
  const Row rows[] = {
      {"x   / ", 2},    // Identifier, Divide after a look back over blanks
      {"(/\n", 2},      // LeftParen, a Divide that runs into the line end
      {"(/abc\n", 2},   // the same with a body
      {"'a\\\\'", 1},   // strings ending in an escaped backslash
      {"/**/", 0},
  };
  for (const Row& r : rows) {
    std::string src;
    src.reserve(r.unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) src += r.unit;
    // With 262144 repetitions the exact total also shows that no unit affects how the next one is
    // split.
    EXPECT_EQ(tokenize(std::string_view(src)).size(), r.tokens_per_unit * n) << r.unit;
  }
  // One regex that never closes, after a huge run of blanks.
  const std::string open = "(" + std::string(n, ' ') + "/" + std::string(n, 'a');
  const auto tokens = tokenize(std::string_view(open));
  // The look back crosses all the blanks to reach the parenthesis, and the scan then runs to the
  // end without finding a closing slash. What was scanned stays in the Divide and is not lexed
  // again as a name, so there are two tokens and the second ends with the text.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].kind, TokenKind::Divide);
  EXPECT_EQ(tokens[1].end, open.size());
}

}  // namespace
}  // namespace qx
