#pragma once
// AppError: the error of the application-runner role and of everything it
// calls (bundles, app.json, the desktop runtime). Its display text is what the
// runner prints on standard error before it ends with status 1.
#include <cstdint>
#include <cstdint>
#include <string>
#include <vector>

#include "value/os_error.h"
#include "value/result.h"

namespace qx {

struct AppError {
  enum class Kind : uint8_t { Compile, Runtime, Io, Json, Config, Bundle, Desktop, WebView, Framework };

  Kind kind = Kind::Runtime;
  std::string message;

  static AppError compile(std::string m) { return {Kind::Compile, std::move(m)}; }
  static AppError runtime(std::string m) { return {Kind::Runtime, std::move(m)}; }
  static AppError io(std::string m) { return {Kind::Io, std::move(m)}; }
  // The system's text for an errno value: "No such file or directory (os error 2)".
  static AppError os(int code);
  static AppError json(std::string m) { return {Kind::Json, std::move(m)}; }
  static AppError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static AppError bundle(std::string m) { return {Kind::Bundle, std::move(m)}; }
  static AppError desktop(std::string m) { return {Kind::Desktop, std::move(m)}; }
  static AppError webview(std::string m) { return {Kind::WebView, std::move(m)}; }
  static AppError framework(std::string m) { return {Kind::Framework, std::move(m)}; }

  // "Bundle error: ...", "I/O error: ..." and the rest.
  std::string display() const;
  // The variant name and the payload: Bundle("...").
  std::string debug() const;
};

template <class T>
using AppResult = Result<T, AppError>;

// Reads the open file to its end and closes it (also on failure); Io errors.
AppResult<std::vector<uint8_t>> read_fd_to_end(int fd);

}  // namespace qx
