#pragma once
// Replacing a file so that a reader sees the old content or the new one,
// never a mixture, and a crash leaves no partial target.
#include <string>
#include <string_view>

#include "value/result.h"

namespace qx {

// ".qx-production-{pid}-{uuid}.tmp" in `dir`: a fresh name per call, so
// concurrent writers of one target never share a temporary file.
Result<std::string, std::string> atomic_temp_path(const std::string& dir);

// Creates the target's directory (and its ancestors) when missing, writes
// the bytes to a new temporary file beside it (0600 when `private_file`, else
// 0666 before the umask), flushes it and renames it over the target. On
// every failure the temporary file is removed and the target is untouched.
Result<void, std::string> atomic_write_file(const std::string& target, std::string_view bytes, bool private_file);
// The same for a target whose directory the caller has just made or found.
Result<void, std::string> atomic_write_in_dir(const std::string& target, std::string_view bytes, bool private_file);

// Renames `temp` over `target`, then flushes their directory so the rename
// itself survives a crash: "Atomic replacement failed: {}".
Result<void, std::string> atomic_replace(const std::string& temp, const std::string& target);

}  // namespace qx
