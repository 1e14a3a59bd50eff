#include "value/os_error.h"

#include <cstring>

namespace qx {

std::string os_error_text(int code) {
  char buf[256];
  // The GNU form returns the text, which may or may not be `buf`; unlike
  // strerror it is safe beside other threads.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace qx
