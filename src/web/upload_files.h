#pragma once
// Where uploaded file parts wait between the request and its job: a private
// directory (0700) of its own per request, created with the first file part,
// holding files (0600) under random 128-bit names. The names also name the
// saved copies in the site's upload directory, so two uploads never share
// one. The request record and the job share the directory; the last one to
// let go removes it with every file in it, on every path; a stop by SIGTERM,
// SIGINT or SIGHUP removes every one of the run's before the process ends.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "value/result.h"

namespace qx {

class UploadTempDir {
 public:
  // A new directory under the system's temporary directory (TMPDIR).
  static Result<std::shared_ptr<UploadTempDir>> create();
  ~UploadTempDir();
  UploadTempDir(const UploadTempDir&) = delete;
  UploadTempDir& operator=(const UploadTempDir&) = delete;

  struct File {
    int fd = -1;  // open for writing; the caller closes it
    std::string name;
    std::string path;
  };
  Result<File> new_file();
  const std::string& path() const { return path_; }
  // Its files and itself, now (the registry's lock held).
  void remove_files();

 private:
  explicit UploadTempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::vector<std::string> files_;
};

// 32 lower-case hex digits from the kernel's random source.
Result<std::string> random_name_128();

// Copies `from` into `to`, replacing what is there; the system's error text
// on failure.
Result<void> copy_upload(const std::string& from, const std::string& to);

}  // namespace qx
