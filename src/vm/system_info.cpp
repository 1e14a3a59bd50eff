/*
 * Gathers facts about the process and keeps them for its lifetime. The cached values sit in
 * function-local statics, filled by whichever call comes first, and the heap-allocated ones are
 * never freed, so references to them stay valid even during exit. system_info fixes the start
 * time, directory and executable link before it fills its record, and runtime_id hashes parts of
 * that record with the start time and the current clock. Only unix_time_secs reads the clock anew
 * on each call.
 */
#include "vm/system_info.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "task/executor.h"
#include "value/path.h"
#include "value/utf8.h"
#include "vm/compile_cache.h"

namespace qx {
namespace {

// Read once: a later rename or removal of the file would change the link.
const std::string& executable_path() {
  static const std::string* path = [] {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long path without an error, so a completely filled buffer counts as unknown,
    // just like a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return new std::string();
    return new std::string(buf, static_cast<size_t>(n));
  }();
  return *path;
}

// Seconds and nanoseconds since the epoch; zero before it.
std::chrono::nanoseconds since_epoch() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

void put_le(std::string& out, uint64_t v, int bytes) {
  // Writes the low byte first: 0x0102 in 3 bytes becomes 02 01 00. Shifting a 64-bit value by 64
  // or more is undefined, hence the plain zero from the ninth byte on.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0));
}

}  // namespace

uint64_t unix_time_secs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count());
}

const std::string& working_directory() {
  static const std::string* cwd = [] {
    char buf[PATH_MAX];
    return new std::string(::getcwd(buf, sizeof buf) ? display_path(buf) : std::string());
  }();
  return *cwd;
}

uint64_t process_start_time() {
  static const uint64_t start = unix_time_secs();
  return start;
}

uint64_t available_threads() {
  static const uint64_t n = available_processors();
  return n;
}

const char* shared_library_suffix() { return ".so"; }

void init_process_identity() {
  process_start_time();
  working_directory();
  executable_path();
}

const SystemInfo& system_info() {
  static const SystemInfo* info = [] {
    init_process_identity();
    auto* s = new SystemInfo();
    const std::string& exe = executable_path();
    if (!exe.empty()) {
      s->exe_path = display_path(exe);
      const size_t slash = exe.rfind('/');
      s->exe_name = utf8_lossy(slash == std::string::npos ? exe : exe.substr(slash + 1));
    }
    s->lib_ext = shared_library_suffix();
    s->cwd = working_directory();
    s->threads = available_threads();
    return s;
  }();
  return *info;
}

const std::string& runtime_id() {
  static const std::string* id = [] {
    const SystemInfo& s = system_info();
    std::string bytes;
    for (const std::string* part : {&s.os, &s.arch, &s.name, &s.exe_path}) {
      bytes += *part;
      // The separator keeps neighbouring parts apart: without it "ab" then "c" would hash like "a"
      // then "bc". The byte 0xFF never occurs in UTF-8 text.
      bytes.push_back('\xFF');
    }
    put_le(bytes, process_start_time(), 8);
    // The nanosecond count as a 128-bit little-endian number (the high half is 0).
    put_le(bytes, static_cast<uint64_t>(since_epoch().count()), 16);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(siphash13(0, 0, bytes.data(), bytes.size())));
    return new std::string("qx-" + s.name + "-" + hex);
  }();
  return *id;
}

}  // namespace qx
