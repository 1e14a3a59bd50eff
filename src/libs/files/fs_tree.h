#pragma once
// Whole trees: the recursive copy and the removal of a directory with all it
// holds.
#include <string>

#include "value/result.h"

namespace qx {

// Copies a directory (following links) into `target`, merging with what is
// there and replacing files of the same name, or a file onto `target`, with
// its permissions. Refuses a target inside the source before creating
// anything, and a directory met again below itself (a link to an ancestor).
// The error is the whole message; what was copied before a failure stays.
Result<void> copy_dir_recursive(const std::string& source, const std::string& target);

// Removes what is at `path` without following links: a link (even one to a
// directory) is unlinked, a directory is walked through open descriptors and
// removed with its content. The error is the system's text.
Result<void> remove_tree(const std::string& path);

}  // namespace qx
