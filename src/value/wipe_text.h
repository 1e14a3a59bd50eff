#pragma once
// Secrets leave no copy behind: the text's whole buffer is overwritten
// (explicit_bzero is not optimised away), as a moved-from short text keeps
// its bytes beyond its zero length. The length stays.
#include <string.h>

#include <string>

namespace qx {

inline void wipe_text(std::string& text) noexcept { ::explicit_bzero(text.data(), text.capacity()); }

}  // namespace qx
