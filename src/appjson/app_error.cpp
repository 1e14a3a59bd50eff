#include "appjson/app_error.h"

#include <cstring>

namespace qx {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

AppError AppError::os(int code) { return io(os_error_text(code)); }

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
    case Kind::Framework: return "WebKitGTK error: " + message;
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
