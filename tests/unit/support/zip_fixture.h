#pragma once
// A raw ZIP writer for tests: any name bytes, flags, methods, declared sizes,
// made-by and attributes, duplicates, a local name unlike the central one.
// It writes what it is told, so archives that no real tool would make can
// be built in a line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::test {

struct FixtureEntry {
  std::string name;  // raw bytes of the central name
  std::string data;  // the uncompressed data
  uint16_t method = 8;  // 8: data deflated here; 0: stored; anything else: data written as it is
  uint16_t flags = 0;
  uint16_t made_by = (3 << 8) | 20;  // Unix
  uint32_t external = 0100644u << 16;
  std::optional<uint64_t> declared_size;  // uncompressed size in the headers (default: the real one)
  std::optional<uint32_t> crc;            // default: the real CRC-32
  std::optional<std::string> local_name;  // name in the local header (default: `name`)
};

// A deflated file entry.
FixtureEntry fixture_file(std::string name, std::string data);
// An entry with a directory name and no data.
FixtureEntry fixture_dir(std::string name);
// qxr.json of the given minimum version and then app.json with `app_json`.
std::vector<FixtureEntry> qxr_base(std::string app_json = "{}", std::string min_version = "1.1.3");
std::string qxr_manifest_text(std::string min_version = "1.1.3");

// The archive bytes; declared sizes above 4 GiB use ZIP64 extra fields.
std::vector<uint8_t> make_zip(const std::vector<FixtureEntry>& entries);
std::string deflate_raw(std::string_view data);
// `v` as `bytes` little-endian bytes.
std::string le(uint64_t v, int bytes);

// A fresh directory under TMPDIR, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void write_file(const std::string& path, const void* data, size_t n);
inline void write_file(const std::string& path, const std::vector<uint8_t>& b) { write_file(path, b.data(), b.size()); }
inline void write_file(const std::string& path, std::string_view s) { write_file(path, s.data(), s.size()); }
std::string read_file(const std::string& path);

// Runs a shell command; gives its exit status with stdout and stderr.
struct Ran {
  int status;
  std::string out, err;
};
Ran run_shell(const std::string& command);
std::string shell_quote(std::string_view s);

// How many threads of this process carry the name.
int threads_named(const std::string& name);
// Waits (up to a minute) until `count` threads carry the name: a joined
// thread can stay listed in /proc a moment after its join returned.
bool threads_named_become(const std::string& name, int count);

}  // namespace qx::test
