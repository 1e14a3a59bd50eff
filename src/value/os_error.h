#pragma once
#include <string>

namespace qx {

// strerror(code) followed by " (os error N)", the system's text everywhere in QX.
std::string os_error_text(int code);

}  // namespace qx
