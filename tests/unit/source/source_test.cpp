/*
 * Checks how source text is read and how places in it are reported. It starts with the directive
 * line and the UTF-8 check at loading, goes on to positions and the cutting of single lines, and
 * then covers the two displays built on these: syntax errors and source carets. Lines and columns
 * count from 1, and columns count characters, while the offsets of invalid bytes count bytes.
 * Nearly all tests are tables of small texts; one writes real files to a temporary directory and
 * removes it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "source/source.h"

namespace qx {
namespace {

struct DirectiveCase {
  // Also becomes the last part of the test's name, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  std::string source;
  bool ok;
  std::string text_or_error;  // the text on success, the message on failure
  // The line of the file on which `text` begins. It is 2 once a directive line has been taken off,
  // so that later messages still give the file's own line numbers. Failure rows leave this field
  // and the next one unchecked.
  std::uint64_t first_line = 1;
  bool is_template = false;
};

// GoogleTest finds this function by the argument's type and uses it when it prints a parameter.
// Without it a failure would show the raw content of the struct.
void PrintTo(const DirectiveCase& c, std::ostream* os) { *os << c.name; }

class Directive : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(Directive, Reads) {
  const DirectiveCase& c = GetParam();
  auto r = parse_source_directive("dir/p.qx", c.source);
  // A mismatch can go either way, so the message shows the text or the error, whichever the result
  // holds. The check has to stop the test, since the lines below read one side of the result.
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->text : r.error());
  if (!c.ok) {
    EXPECT_EQ(r.error(), c.text_or_error);
    return;
  }
  EXPECT_EQ(r->text, c.text_or_error);
  EXPECT_EQ(r->first_line, c.first_line);
  EXPECT_EQ(r->is_template, c.is_template);
}

const char kMissing[] =
    "dir/p.qx:1:1: The source file directive is missing a type, for example, `# TPL comment`";

// A directive is recognised only at the very start of the text, so its errors are placed at 1:1,
// also when a byte order mark came before it.
std::string unsupported(const std::string& type) {
  return "dir/p.qx:1:1: Unsupported source-file directive `# " + type +
         "`; only `# TPL` is currently supported";
}

// A byte order mark is dropped first, then a `#` at the start makes the first line a directive,
// and that line is removed from the text. In the UTF-8 rows column and offset differ: in
// `surrogate` the first character takes two bytes, so the bad byte is at column 2 but offset 2
// counted from 0. The literal in `invalid_byte` is split because `c` is a hex digit and would
// otherwise join the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Directive,
    ::testing::Values(
        DirectiveCase{"plain", "print 1\n", true, "print 1\n"},
        DirectiveCase{"empty", "", true, ""},
        DirectiveCase{"bom_dropped", "\xEF\xBB\xBFprint 1", true, "print 1"},
        DirectiveCase{"only_one_bom_dropped", "\xEF\xBB\xBF\xEF\xBB\xBFx", true, "\xEF\xBB\xBFx"},
        DirectiveCase{"bom_then_template", "\xEF\xBB\xBF# TPL\nHi {{x}}", true, "Hi {{x}}", 2, true},
        DirectiveCase{"type_after_hash", "#TPL\nbody", true, "body", 2, true},
        DirectiveCase{"blanks_and_comment", "#   TPL   page header\nbody\n", true, "body\n", 2, true},
        DirectiveCase{"unicode_blanks", "#\xC2\xA0TPL\xE3\x80\x80note\nb", true, "b", 2, true},
        DirectiveCase{"crlf_directive", "# TPL\r\r\nb\r\n", true, "b\r\n", 2, true},
        DirectiveCase{"directive_only", "# TPL", true, "", 2, true},
        DirectiveCase{"directive_line_only", "# TPL\n", true, "", 2, true},
        DirectiveCase{"hash_not_first", " # TPL\nx", true, " # TPL\nx"},
        DirectiveCase{"hash_on_second_line", "x\n# TPL", true, "x\n# TPL"},
        DirectiveCase{"lower_case", "# tpl\nx", false, unsupported("tpl")},
        DirectiveCase{"longer_type", "# TPLX\nx", false, unsupported("TPLX")},
        DirectiveCase{"interpreter_line", "#!/usr/bin/env qx\nprint 1", false, unsupported("!/usr/bin/env")},
        DirectiveCase{"hash_alone", "#\nx", false, kMissing},
        DirectiveCase{"hash_blanks", "#  \t \r\nx", false, kMissing},
        DirectiveCase{"hash_at_end", "#", false, kMissing},
        DirectiveCase{"bom_then_bad", "\xEF\xBB\xBF# PHP", false, unsupported("PHP")},
        // Text that is not UTF-8 is refused with its position and the byte.
        DirectiveCase{"invalid_byte", "ab\n\xFF" "c", false,
                      "dir/p.qx:2:1: The source file is not valid UTF-8 text (byte 0xFF at offset 3)"},
        DirectiveCase{"truncated_sequence", "x = '\xC3'", false,
                      "dir/p.qx:1:6: The source file is not valid UTF-8 text (byte 0xC3 at offset 5)"},
        DirectiveCase{"overlong", "\xC0\x80", false,
                      "dir/p.qx:1:1: The source file is not valid UTF-8 text (byte 0xC0 at offset 0)"},
        DirectiveCase{"surrogate", "\xC3\xA9\xED\xA0\x80", false,
                      "dir/p.qx:1:2: The source file is not valid UTF-8 text (byte 0xED at offset 2)"},
        DirectiveCase{"beyond_unicode", "\xF4\x90\x80\x80", false,
                      "dir/p.qx:1:1: The source file is not valid UTF-8 text (byte 0xF4 at offset 0)"},
        DirectiveCase{"invalid_in_template", "# TPL\n\x80", false,
                      "dir/p.qx:2:1: The source file is not valid UTF-8 text (byte 0x80 at offset 6)"},
        DirectiveCase{"four_byte_ok", "'\xF0\x9F\x98\x80'", true, "'\xF0\x9F\x98\x80'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourcePositions, EndPosition) {
  struct Row {
    std::string text;
    std::uint64_t line, column;
  };
  // The end is the place just after the last character. The text "\xC3\xA9z" has three bytes but
  // two characters, so it ends at column 3. A carriage return without a line feed takes up a
  // column and starts no line.
  const Row rows[] = {
      {"", 1, 1},       {"abc", 1, 4},           {"abc\n", 2, 1},        {"a\r\n", 2, 1},
      {"\r", 1, 2},     {"\xC3\xA9z", 1, 3},     {"\xF0\x9F\x98\x80", 1, 2}, {"a\n\nbc", 3, 3},
  };
  for (const Row& r : rows) {
    const SourcePosition p = end_position(r.text);
    EXPECT_EQ(p.line, r.line) << r.text;
    EXPECT_EQ(p.column, r.column) << r.text;
  }
}

TEST(SourcePositions, CutSourceLine) {
  struct Row {
    std::string text;
    std::uint64_t line;
    // Unset means that there is no such line, which differs from a line that exists and is empty.
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"a\nb\nc", 2, "b"},
      {"a\nb\nc", 3, "c"},
      {"a\nb\n", 3, std::nullopt},  // a final line feed starts no further line
      {"a\nb", 0, "a"},             // line 0 reads as line 1
      {"a\r\nb", 1, "a"},
      {"a\r\r\nb", 1, "a\r"},       // only one carriage return goes
      {"a\rb", 1, "a\rb"},          // a lone carriage return ends nothing
      {"a\r", 1, "a\r"},            // nor at the very end
      {"a\n\nb", 2, ""},            // an empty line exists
      {"", 1, std::nullopt},
      {"x", 99, std::nullopt},
  };
  for (const Row& r : rows) {
    const auto got = cut_source_line(r.text, r.line);
    // Stops on a mismatch, so that `*r.want` below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.text << " line " << r.line;
    if (got) {
      EXPECT_EQ(std::string(*got), *r.want) << r.text << " line " << r.line;
    }
  }
}

TEST(SyntaxErrorDisplay, Forms) {
  struct Row {
    SyntaxError error;
    std::string display;
  };
  // The caret line has column - 1 spaces, so column 9 gives eight. Line and column 0 are printed
  // as given, but show the first line with the caret at its start. A line past the end shows an
  // empty line, with the caret still placed by its column.
  const Row rows[] = {
      {SyntaxError::at_position("m.qx", "let x = )\n", 1, 9, "Expression ended unexpectedly"),
       "m.qx:1:9: Syntax error: Expression ended unexpectedly\nlet x = )\n        ^"},
      {SyntaxError::at_position("m.qx", "}\n", 1, 1, "stray"), "m.qx:1:1: Syntax error: stray\n}\n^"},
      {SyntaxError::at_position("m.qx", "x", 0, 0, "zero"), "m.qx:0:0: Syntax error: zero\nx\n^"},
      {SyntaxError::at_position("m.qx", "a\r\nb c\r\n", 2, 3, "crlf"),
       "m.qx:2:3: Syntax error: crlf\nb c\n  ^"},
      {SyntaxError::at_position("m.qx", "a", 5, 2, "beyond"), "m.qx:5:2: Syntax error: beyond\n\n ^"},
      // At the end of a text ending in a line feed: empty line, caret at column 1.
      {SyntaxError::at_end_of("m.qx", "fn f() {\n", "code block lacks the ending `}`"),
       "m.qx:2:1: Syntax error: code block lacks the ending `}`\n\n^"},
      {SyntaxError::at_end_of("m.qx", "f(1", "Missing terminator of list `)`"),
       "m.qx:1:4: Syntax error: Missing terminator of list `)`\nf(1\n   ^"},
      // Columns count characters: the caret sits after three characters.
      {SyntaxError::at_end_of("m.qx", "\xC3\xA9\xC3\xA9(", "m"),
       "m.qx:1:4: Syntax error: m\n\xC3\xA9\xC3\xA9(\n   ^"},
      {SyntaxError::at_end_of("m.qx", "", "empty"), "m.qx:1:1: Syntax error: empty\n\n^"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.to_string(), r.display);
    std::ostringstream os;
    os << r.error;
    EXPECT_EQ(os.str(), r.display);
  }
}

TEST(SyntaxErrorDisplay, TokenAndParserForms) {
  // `at_token` accepts a type that exists only in this test, so it depends on the members it reads
  // and not on one token class. The same goes for `at_end` and the parser types below.
  struct FakeToken {
    std::string path;
    std::uint64_t start, end, line, column;
  };
  struct FakeParser {
    std::string path;
    std::string_view source;
  };
  const std::string_view src = "a\n  b c";
  const FakeToken tok{"t.qx", 4, 5, 2, 3};
  const SyntaxError owned = SyntaxError::at_token(src, tok, std::string("owned"));
  // The message may be an owned string or a view; both calls must compile and keep the text.
  const SyntaxError borrowed = SyntaxError::at_token(src, tok, std::string_view("borrowed"));
  EXPECT_EQ(owned.to_string(), "t.qx:2:3: Syntax error: owned\n  b c\n  ^");
  EXPECT_EQ(borrowed.file, "t.qx");
  EXPECT_EQ(borrowed.message, "borrowed");
  EXPECT_EQ(borrowed.source_line, "  b c");
  const SyntaxError end = SyntaxError::at_end(FakeParser{"p.qx", src}, "done");
  EXPECT_EQ(end.line, 2u);
  // The last line, "  b c", has five characters, so its end is column 6.
  EXPECT_EQ(end.column, 6u);
  EXPECT_EQ(end.to_string(), "p.qx:2:6: Syntax error: done\n  b c\n     ^");

  // Offers path and source as methods, where FakeParser has plain fields; `at_end` has to take
  // both shapes.
  class AccessorParser {
   public:
    const std::string& path() const { return path_; }
    std::string_view source() const { return "x\n"; }

   private:
    std::string path_ = "q.qx";
  };
  EXPECT_EQ(SyntaxError::at_end(AccessorParser{}, "m").to_string(), "q.qx:2:1: Syntax error: m\n\n^");
}

TEST(SourceCaret, ForText) {
  std::string text;
  // Twelve lines give line numbers of one and of two digits, which changes the width of the
  // margin.
  for (int i = 1; i <= 12; ++i) text += "line" + std::to_string(i) + "\n";
  struct Row {
    std::uint64_t line, column;
    std::string want;
  };
  const Row rows[] = {
      {9, 1, "\n9 | line9\n    ^"},
      {10, 1, "\n10 | line10\n     ^"},
      {12, 5, "\n12 | line12\n         ^"},
      {1, 0, "\n1 | line1\n    ^"},  // column 0 counts as 1
      {13, 1, ""},                   // past the last line
  };
  for (const Row& r : rows) EXPECT_EQ(render_caret_for_text(text, r.line, r.column), r.want);
  EXPECT_EQ(render_caret_for_text("a\n\nb", 2, 1), "\n2 | \n    ^");
  // The line asked for is valid, yet a bad byte further down makes the whole result empty.
  EXPECT_EQ(render_caret_for_text("ok\n\xFF", 1, 1), "");  // not UTF-8
}

TEST(SourceCaret, FromFile) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qx_source_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto good = dir / "good.qx";
  const auto bad = dir / "bad.qx";
  // Binary mode keeps the bytes exactly as written, including the carriage returns. The stream is
  // a temporary, so the file is closed at the end of the statement, before anything reads it.
  std::ofstream(good, std::ios::binary) << "let a = 1\r\nlet b = a + x\r\n";
  std::ofstream(bad, std::ios::binary) << "let a = '\xFF'\n";

  struct Span {
    std::string file;
    std::uint64_t line, column;
  };
  // Passes one object with file, line and column; the calls below pass the three values
  // separately. Column 13 is the `x`, so the caret follows 1 + 3 + 12 = 16 spaces, and the
  // carriage return is not shown.
  EXPECT_EQ(render_source_caret(Span{good.string(), 2, 13}),
            "\n2 | let b = a + x\n                ^");
  // From here on each call has no line to show and gives an empty text instead of an error.
  EXPECT_EQ(render_source_caret(good.string(), 3, 1), "");     // no such line
  EXPECT_EQ(render_source_caret(bad.string(), 1, 1), "");      // not UTF-8
  EXPECT_EQ(render_source_caret((dir / "gone.qx").string(), 1, 1), "");
  EXPECT_EQ(render_source_caret("<eval>", 1, 1), "");
  EXPECT_EQ(render_source_caret(dir.string(), 1, 1), "");     // a directory
  EXPECT_EQ(render_source_caret("", 1, 1), "");
  std::filesystem::remove_all(dir);
}

TEST(Utf8, FindInvalid) {
  struct Row {
    std::string text;
    std::optional<std::size_t> at;
  };
  // The offset is that of the first byte of the bad sequence, not of the byte where it goes wrong:
  // "\xE2\x82" is cut short after two bytes but reports 0. The largest valid values stand next to
  // the first invalid ones.
  const Row rows[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"\xEF\xBF\xBF", std::nullopt},       // U+FFFF is a scalar value
      {"\xF4\x8F\xBF\xBF", std::nullopt},   // U+10FFFF
      {"ab\x80", 2},                        // lone continuation
      {"\xE2\x82", 0},                      // cut short
      {"\xE0\x9F\xBF", 0},                  // overlong three-byte
      {"\xF0\x8F\xBF\xBF", 0},              // overlong four-byte
      {"\xED\xBF\xBF", 0},                  // surrogate
      {"a\xF5\x80\x80\x80", 1},             // past U+10FFFF
      {"\xC1\xBF", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(find_invalid_utf8(r.text), r.at) << r.text;
}

}  // namespace
}  // namespace qx
