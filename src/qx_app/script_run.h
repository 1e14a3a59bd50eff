#pragma once
#include <string>

#include "bytecode/chunk.h"
#include "value/result.h"

namespace qx {

// Runs one script file for the language command line; the error is the text to show.
Result<void> run_script_file(const std::string& path);
// Reads, checks, parses and compiles a script file (the first steps of a run).
Result<Rc<Chunk>> compile_script_file(const std::string& path);

}  // namespace qx
