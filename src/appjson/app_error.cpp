#include "appjson/app_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx {

AppError AppError::os(int code) { return io(os_error_text(code)); }

AppResult<std::vector<uint8_t>> read_fd_to_end(int fd) {
  struct stat st;
  std::vector<uint8_t> out;
  // One byte more than the size, so a file that did not grow ends with the first short read.
  out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return err(AppError::os(code));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

std::string AppError::display() const {
  switch (kind) {
    case Kind::Compile: return "Compilation error: " + message;
    case Kind::Runtime: return "Runtime error: " + message;
    case Kind::Io: return "I/O error: " + message;
    case Kind::Json: return "JSON parse error: " + message;
    case Kind::Config: return "Configuration error: " + message;
    case Kind::Bundle: return "Bundle error: " + message;
    case Kind::Desktop: return "Desktop runtime error: " + message;
    case Kind::WebView: return "WebView error: " + message;
    case Kind::Framework: return "Desktop shell error: " + message;
  }
  return message;
}

std::string AppError::debug() const {
  static const char* const names[] = {"Compile", "Runtime", "Io",      "Json",     "Config",
                                      "Bundle",  "Desktop", "WebView", "Framework"};
  std::string quoted = "\"";
  for (char c : message) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  return std::string(names[static_cast<int>(kind)]) + "(" + quoted + "\")";
}

}  // namespace qx
