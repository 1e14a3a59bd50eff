/*
 * Turns process arguments or typed lines into actions: running a script, installing or managing
 * extensions, or printing help and the version. With no argument beyond the program path,
 * run_language_command_line runs main.qx from the current directory if it exists and otherwise
 * enters the prompt loop. Actions that can fail hand back an optional error text, where an empty
 * optional means success; the prompt prints it and goes on, while the command line also turns it
 * into an exit status for some commands. Output from this code goes through the shared std_out,
 * whose failure flag silences later writes until it is cleared.
 */
#include "qx_app/cli.h"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <sys/stat.h>

#include "extensions/ext_command.h"
#include "extensions/official_install.h"
#include "qx_app/script_run.h"
#include "source/source.h"
#include "qx_app/terminal.h"
#include "vm/vm.h"

namespace qx {

namespace {

// Length in bytes of a Unicode white-space character at text[i], or 0.
size_t unicode_space_at(const std::string& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // Tab, line feed, vertical tab, form feed and carriage return are 0x09 to 0x0d. None of these
  // bytes can occur inside a multi-byte UTF-8 character.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && i + 1 < text.size()) {
    unsigned char d = static_cast<unsigned char>(text[i + 1]);
    // Two bytes C2 85 are U+0085 and C2 A0 are U+00A0, the no-break space; other characters led by
    // C2 are text.
    return (d == 0x85 || d == 0xa0) ? 2 : 0;
  }
  if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && i + 2 < text.size()) {
    unsigned char d = static_cast<unsigned char>(text[i + 1]);
    unsigned char e = static_cast<unsigned char>(text[i + 2]);
    if (c == 0xe1) return (d == 0x9a && e == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xe3) return (d == 0x80 && e == 0x80) ? 3 : 0;  // U+3000
    // With E2 80 in front, a last byte up to 8A covers U+2000 to U+200A, A8 and A9 are the line
    // and paragraph separators, and AF is U+202F.
    if (d == 0x80 && (e <= 0x8a || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;
    if (d == 0x81 && e == 0x9f) return 3;  // U+205F
  }
  return 0;
}

// Length of the white-space character that ends at text[end - 1], or 0.
size_t unicode_space_before(const std::string& text, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length must match exactly, so the character found ends at `end`. For a text ending in E3
    // 80 80, lengths 1 and 2 start on a continuation byte and give 0, and length 3 matches.
    if (unicode_space_at(text, end - len) == len) return len;
  }
  return 0;
}

// Standard output and input go through stdio directly: the stream objects
// would cost every start their initialisation (the whole classic locale).
// Output keeps the stream rules: after a failed write or flush nothing more
// is written until the failure is cleared.
class Out {
 public:
  Out& operator<<(std::string_view text) {
    if (!failed_ && !write_stdout(text)) failed_ = true;
    return *this;
  }
  void flush() {
    if (!failed_ && !flush_stdout()) failed_ = true;
  }
  bool failed() const { return failed_; }
  void clear() { failed_ = false; }

 private:
  bool failed_ = false;
};

// Shared by the prompt and the command line, so a write that failed in one function also silences
// the others.
Out std_out;

// One line of standard input without its newline; false at the end of the
// input when nothing was read.
bool read_line(std::string& line) {
  line.clear();
  int c = std::getc(stdin);
  if (c == EOF) return false;
  // A last line without a newline is still returned as true; the call after it reports the end. An
  // empty line gives true with an empty string, which is how callers tell it from the end of
  // input.
  for (; c != EOF && c != '\n'; c = std::getc(stdin)) line += static_cast<char>(c);
  return true;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void print_error_text(const std::string& text) {
  std_out << styled(text, red()) << "\n";
}

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Reduces the script's result to the convention of the callers here: the error text, or nullopt
// when it ran without one.
std::optional<std::string> run_script(const std::string& path) {
  auto result = run_script_file(path);
  if (!result.ok()) return std::move(result).error();
  return std::nullopt;
}

}  // namespace

std::string trim_unicode_space(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    size_t n = unicode_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // The bound on `begin` matters for text that is all white space: the first loop has then
  // consumed everything and the result is empty.
  while (end > begin) {
    size_t n = unicode_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_unicode_space(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (size_t i = 0; i < text.size();) {
    size_t n = unicode_space_at(text, i);
    if (n > 0) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // word. Runs of white space add no empty words, because only a non-empty `current` is
      // pushed.
      current.clear();
      i += n;
    } else {
      current += text[i++];
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

void print_help() {
  auto line = [](const char* left, const char* right) {
    std::string s = left;
    // The inside of the box is 49 columns: 17 before the description and 32 for the padded
    // description text. The border character takes several bytes, so it is appended as a string.
    for (int i = 0; i < 49; ++i) s += "─";
    s += right;
    return s;
  };
  std::string out;
  out += "  " + styled(line("┌", "┐"), frame()) + "\n";
  out += "  " + styled("│ Command Help.                                   │", frame()) + "\n";
  out += "  " + styled(line("├", "┤"), frame()) + "\n";
  struct Row {
    const char* option;
    const char* description;
  };
  static const Row rows[] = {
      {"-c <file>", "Run script                      │"},
      {"-v", "Show version                    │"},
      {"-h", "Show help                       │"},
      {"ext <cmd>", "Extension tools                 │"},
      {"install <name>", "Install official extension      │"},
      {"-e", "Exit                            │"},
  };
  for (const Row& row : rows) {
    std::string option = row.option;
    // The description starts at inner column 17: two spaces, the option, then padding.
    std::string pad(15 - option.size(), ' ');
    out += "  " + styled("│", frame()) + "  " + styled(option, accent(true)) + pad +
           styled(row.description, frame()) + "\n";
  }
  out += "  " + styled(line("└", "┘"), frame()) + "\n";
  out += "\n";
  std_out << out;
}

void run_prompt() {
  std_out << "\n";
  std_out << "   " << styled(" /\\_/\\`", accent()) << "\n";
  std_out << "   " << styled("( •.• )", accent()) << "\n";
  std_out << "   " << styled(" / >QX Language", accent()) << " " << styled(kQxVersion, frame(true))
            << "\n";
  print_help();
  for (;;) {
    std_out << styled("qx> ", accent(true));
    std_out.flush();
    if (std_out.failed()) {
      // The flag has to be cleared first, or the message below would be dropped by the failure it
      // reports.
      std_out.clear();
      std_out << "Failed to refresh output: output stream error\n";
      return;
    }
    std::string raw;
    if (!read_line(raw)) {
      std_out << "\n";
      return;
    }
    if (find_invalid_utf8(raw).has_value()) {
      std_out << "Failed to read input: stream did not contain valid UTF-8\n";
      continue;
    }
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = trim_unicode_space(raw);
    if (line.empty()) continue;
    std::optional<std::string> error;
    std::string lowered = lower_ascii(line);
    // The words are accepted in any ASCII case, "-e" only as written.
    if (line == "-e" || lowered == "exit" || lowered == "quit") {
      std_out << styled("bye", dim()) << "\n";
      return;
    } else if (line == "-v") {
      std_out << kQxVersion << "\n";
    } else if (line.rfind("-c", 0) == 0) {
      // Everything after the two characters is the path, so "-c my file.qx" keeps its inner space
      // and "-cmain.qx" works too.
      std::string path = trim_unicode_space(line.substr(2));
      if (path.empty())
        error = "Missing script path: -c <file>";
      else
        error = run_script(path);
    } else if (line == "-h") {
      print_help();
    } else {
      std::vector<std::string> words = split_unicode_space(line);
      // `line` is trimmed and not empty here, so there is at least one word and skipping the first
      // is valid.
      std::vector<std::string> rest(words.begin() + 1, words.end());
      if (words[0] == "install")
        error = install_official_extension(rest);
      else if (words[0] == "ext")
        error = run_ext_command(rest);
      else
        error = "Unknown command: " + line;
    }
    if (error) {
      print_error_text(*error);
      print_help();
    }
    std_out.flush();
  }
}

int run_language_command_line(const std::vector<std::string>& args) {
  std::optional<std::string> error;
  // A script that was asked for and did not run to its end, or a failed `ext`
  // or `install` command, fails the process, so that a shell, a make rule or
  // a CI job sees it; other errors do not.
  bool exit_on_error = false;
  if (args.size() < 2) {
    if (path_exists("main.qx")) {
      exit_on_error = true;
      error = run_script("main.qx");
    } else {
      run_prompt();
    }
  } else {
    // From here at least two arguments exist, which also makes `args.begin() + 2` below a valid
    // position, possibly the end.
    const std::string& first = args[1];
    if (first == "-c") {
      exit_on_error = true;
      std::string path = args.size() > 2 ? trim_unicode_space(args[2]) : std::string();
      if (path.empty())
        error = "Missing script path: -c <file>";
      else
        error = run_script(path);
    } else if (first == "-v") {
      std_out << kQxVersion << "\n";
    } else if (first == "-e") {
    } else if (first == "ext") {
      exit_on_error = true;
      error = run_ext_command({args.begin() + 2, args.end()});
    } else if (first == "install") {
      exit_on_error = true;
      error = install_official_extension({args.begin() + 2, args.end()});
    } else if (!first.empty() && first[0] == '-') {
      // Printed directly instead of being stored in `error`, so the help follows the message and
      // the exit status stays 0.
      print_error_text("Unknown command: " + first);
      print_help();
    } else {
      exit_on_error = true;
      error = run_script(first);
    }
  }
  if (error) print_error_text(*error);
  std_out.flush();
  // The conditional applies to the whole `&&`: 1 needs both a command that counts and an error.
  // Errors inside the prompt were already shown there and do not reach this status.
  return exit_on_error && error ? 1 : 0;
}

}  // namespace qx
