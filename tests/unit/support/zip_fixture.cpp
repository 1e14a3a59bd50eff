/*
 * Builds the test inputs and runs the helper processes that tests need. Fixture entries become
 * archive bytes through make_zip, which writes the local headers and bodies first, then the
 * central directory, then the end record. Entries may override the checksum, size or local name,
 * so an archive can contradict its own data on purpose. The rest handles temporary directories,
 * whole-file reads and writes, shell commands with captured output, and thread counts by name.
 */
#include "zip_fixture.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qx::test {

namespace {

// Shifts give little-endian bytes whatever the byte order of the host.
void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}

}  // namespace

// Gives the lowest bytes first, so le(0x1234, 2) is 34 12 in hex. bytes must not exceed 8, since a
// shift by 64 is undefined.
std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

FixtureEntry fixture_file(std::string name, std::string data) {
  FixtureEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

// The Unix mode sits in the upper 16 bits of the external attributes; 040755 marks a directory
// with rwxr-xr-x.
FixtureEntry fixture_dir(std::string name) {
  FixtureEntry e;
  e.name = std::move(name);
  e.method = 0;
  e.external = 040755u << 16;
  return e;
}

std::string qxr_manifest_text(std::string min_version) {
  return "{\n  \"format\": \"qxr\",\n  \"format_version\": 1,\n  \"qx_version\": \"1.1.3\",\n  \"qx_min_version\": \"" +
         min_version + "\"\n}";
}

std::vector<FixtureEntry> qxr_base(std::string app_json, std::string min_version) {
  FixtureEntry m, a;
  m.name = "qxr.json";
  m.data = qxr_manifest_text(std::move(min_version));
  a.name = "app.json";
  a.data = std::move(app_json);
  return {m, a};
}

// Negative window bits make zlib leave out its own header and trailer, as ZIP entries require.
std::string deflate_raw(std::string_view data) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  // deflateBound reserves enough room for the single Z_FINISH call below to complete.
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::vector<uint8_t> make_zip(const std::vector<FixtureEntry>& entries) {
  std::string out, cd;
  for (const FixtureEntry& e : entries) {
    const std::string body = e.method == 8 ? deflate_raw(e.data) : e.data;
    // The checksum covers the uncompressed data, not the body.
    const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const uint64_t usize = e.declared_size.value_or(e.data.size());
    const bool z64 = usize > 0xFFFFFFFFu;
    // Taken before the local header is written, because the central record must point to that
    // header's first byte.
    const uint64_t offset = out.size();
    const std::string& local = e.local_name ? *e.local_name : e.name;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(body.size()));
    put32(out, z64 ? 0xFFFFFFFFu : static_cast<uint32_t>(usize));
    put16(out, static_cast<uint16_t>(local.size()));
    put16(out, 0);
    out += local;
    out += body;
    put32(cd, 0x02014b50);
    put16(cd, e.made_by);
    put16(cd, 20);
    put16(cd, e.flags);
    put16(cd, e.method);
    put16(cd, 0);
    put16(cd, 0x21);
    put32(cd, crc);
    put32(cd, static_cast<uint32_t>(body.size()));
    put32(cd, z64 ? 0xFFFFFFFFu : static_cast<uint32_t>(usize));
    put16(cd, static_cast<uint16_t>(e.name.size()));
    // 12 bytes are the two 16-bit fields and the 64-bit size appended after the name below.
    put16(cd, z64 ? 12 : 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, e.external);
    put32(cd, static_cast<uint32_t>(offset));
    cd += e.name;
    if (z64) {
      put16(cd, 1);
      put16(cd, 8);
      put64(cd, usize);
    }
  }
  const uint64_t cd_at = out.size();
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The field has 16 bits, so larger counts are held at 0xFFFF instead of wrapping.
  const uint16_t n = entries.size() > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(entries.size());
  put16(out, n);
  put16(out, n);
  put32(out, static_cast<uint32_t>(cd.size()));
  put32(out, static_cast<uint32_t>(cd_at));
  put16(out, 0);
  return std::vector<uint8_t>(out.begin(), out.end());
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qx-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures without throwing, which matters in a
  // destructor.
  std::error_code ec;
  // Tests may leave unreadable or looping trees behind; permissions first.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const void* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (n && std::fwrite(data, 1, n, f) != n) throw std::runtime_error("short write " + path);
  std::fclose(f);
}

// A file that can't be opened reads as empty text, so callers can't tell it from an empty file.
std::string read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A single quote can't be escaped inside single quotes, so it closes, adds an escaped quote and
// reopens: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The parentheses make the redirections cover the whole command, even a list joined by semicolons.
// Both files are read before io removes the directory, and the exit code is -1 if the shell didn't
// exit normally.
Ran run_shell(const std::string& command) {
  TempDir io;
  const std::string out = io.file("out"), err = io.file("err");
  const int rc = std::system(("(" + command + ") >" + shell_quote(out) + " 2>" + shell_quote(err)).c_str());
  return Ran{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(out), read_file(err)};
}

int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end after it was listed; its name then can't be read and it isn't counted.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Threads start and end asynchronously, so this polls for the exact count and gives up after a
// minute.
bool threads_named_become(const std::string& name, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (threads_named(name) != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qx::test
