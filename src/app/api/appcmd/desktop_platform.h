#pragma once
// What the application commands ask of the desktop: its opener, its file
// manager, the documents directory, the running executable and the reaping
// of launched runners. The shell module serves it in a desktop run; tests
// set a stand-in.
#include <sys/types.h>

#include <string>

#include "value/result.h"

namespace qx {

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  // The text unchanged, to the default handler; the opener's message on failure.
  virtual Result<void, std::string> open_uri(const std::string& uri) = 0;
  virtual Result<void, std::string> open_path(const std::string& path) = 0;
  // An existing item (canonical path) shown in its folder.
  virtual Result<void, std::string> reveal_path(const std::string& path) = 0;
  virtual Result<std::string, std::string> documents_dir() = 0;
  // The path of the running executable.
  virtual Result<std::string, std::string> executable_path() = 0;
  // Takes the child's exit status when it ends, so none stays a zombie.
  virtual void reap_child(pid_t pid) = 0;
};

// The stand-in when one is set, else the shell's (which fails every call
// when no shell runs).
DesktopPlatform& desktop_platform();
// Null: back to the shell's.
void set_desktop_platform(DesktopPlatform* platform);

}  // namespace qx
