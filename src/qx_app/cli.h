#pragma once
// The language command line and its command prompt.
#include <optional>
#include <string>
#include <vector>

namespace qx {

inline constexpr const char* kQxVersion = "v1.1.3";

void print_help();
// Runs the language command line over the process arguments (element 0 is the program path);
// the result is the process's exit status.
int run_language_command_line(const std::vector<std::string>& args);
void run_prompt();

// Unicode white-space trimming and splitting, as the prompt reads its lines.
std::string trim_unicode_space(const std::string& text);
std::vector<std::string> split_unicode_space(const std::string& text);

}  // namespace qx
