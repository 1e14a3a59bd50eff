#pragma once
// An extension project on disk, collected into the package it would become:
// the files the package writer packs (sorted, within the package limits, no
// symbolic links) and the descriptors and entry read and checked as the
// package reader does for a finished .qxs file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/package.h"
#include "value/result.h"

namespace qx {

// "`text`", the form messages show names and paths in.
inline std::string quoted(std::string_view text) {
  std::string s(1, '`');
  s.append(text);
  s.push_back('`');
  return s;
}

struct ProjectFile {
  std::string relative_path;  // "/"-joined; the entry name in the package
  std::string path;
  uint64_t size = 0;
};

struct CollectedProject {
  ExtensionPackage package;
  std::vector<ProjectFile> files;
};

// `directory` is canonical; `excluded` (absolute) is a file left out, the output of a build.
Result<CollectedProject> collect_extension_project(const std::string& directory,
                                                   const std::optional<std::string>& excluded);
Result<void> walk_project_files(const std::string& root, const std::string& directory,
                                const std::optional<std::string>& excluded, std::vector<ProjectFile>& out);

// Messages name `label` (an in-package path), not the file-system path.
Result<std::vector<uint8_t>> read_file_limited(const std::string& path, uint64_t limit, std::string_view label);
Result<std::string> read_text_file_limited(const std::string& path, uint64_t limit, std::string_view label);
Result<ExtensionManifest> read_manifest_json(const std::string& directory);
Result<std::string> check_in_package_path(std::string_view text);
Result<void> require_project_file(const std::vector<ProjectFile>& files, std::string_view relative_path);

// mkdir -p; the error is the system's text.
Result<void> make_directories(const std::string& path);

// Lexical: joined to the current directory and normalized, links unresolved.
Result<std::string> absolute_from_cwd(std::string_view path);
// For comparing two paths for identity: canonical when the system gives a form.
std::string display_canonical_path(const std::string& path);

}  // namespace qx
