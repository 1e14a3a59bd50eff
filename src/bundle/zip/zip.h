#pragma once
// The ZIP layer of bundles and extension packages: a reader over an open file
// (read with pread, never reopened by path) or over bytes it owns, and a
// writer into memory or a file. Only what the formats need: one disk, stored
// and deflated entries, ZIP64 on reading, none on writing.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"

namespace qx {

struct ZipEntry {
  std::string raw_name;  // the name bytes as stored
  std::string name;      // as text: UTF-8 when the flag says so, else code page 437
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t made_by = 0;
  uint32_t crc32 = 0;
  uint32_t external_attributes = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t header_offset = 0;

  bool utf8_flag() const { return flags & 0x800; }
  bool encrypted() const { return flags & 1; }
  // A name ending in '/' or '\'.
  bool is_dir() const;
  // The file mode, when the made-by system is Unix and the attributes are set.
  std::optional<uint32_t> unix_mode() const;
};

// Reading errors are the reader's own descriptions ("central directory ...").
class ZipArchive {
 public:
  // Reads the central directory of the `size` bytes of `fd`; the archive
  // owns `fd` from here on, also when this fails.
  static Result<ZipArchive> from_fd(int fd, uint64_t size);
  static Result<ZipArchive> from_bytes(std::vector<uint8_t> bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  size_t size() const { return entries_.size(); }
  // How much of the file one local-header read brings in (64 KiB by default:
  // opening reads the headers in archive order; random reads want less).
  void set_read_ahead(size_t n) { read_ahead_ = n; }
  const ZipEntry& entry(size_t i) const { return entries_[i]; }

  // Reads entry i's local header and checks it against the central record
  // (signature, the same name bytes, the same method, data inside the
  // archive); gives the offset of the entry's data.
  Result<uint64_t> data_offset(size_t i);
  // data_offset after refusing what cannot be read: an encrypted entry, a
  // method other than stored and deflate.
  Result<uint64_t> open_entry(size_t i);
  // Entry i decompressed into `out`, at most `cap` bytes: reading stops
  // there, so a caller that allows `limit` passes limit + 1 and sees a lying
  // header as more than `limit` bytes. When the whole entry was read, its size
  // and CRC-32 are checked against the central record.
  Result<void> read(size_t i, uint64_t cap, std::vector<uint8_t>& out);

 private:
  ZipArchive() = default;
  Result<void> load();
  Result<void> read_at(uint64_t at, void* buf, size_t n);
  // A view of n bytes at `at` through the read-ahead window (fd) or the bytes.
  Result<const uint8_t*> view(uint64_t at, size_t n);

  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> window_;  // read-ahead of the file for local headers
  uint64_t window_at_ = 0;
  size_t read_ahead_ = 64 * 1024;
  uint64_t directory_at_ = 0;  // where the central directory begins; entry data ends before it
  std::vector<ZipEntry> entries_;
  std::unique_ptr<z_stream> inflater_;
  std::vector<uint8_t> in_buf_;
};

// One entry's data deflated at level 6, fed in 8192-byte pieces, the output
// handed to a sink as it comes. The writer uses one per entry; the packer
// deflates entries on several threads with their own and hands the results
// to the writer in order, which gives the same bytes.
class EntryDeflater {
 public:
  using Sink = std::function<Result<void>(const uint8_t*, size_t)>;
  EntryDeflater();
  ~EntryDeflater();
  EntryDeflater(const EntryDeflater&) = delete;
  EntryDeflater& operator=(const EntryDeflater&) = delete;

  // Starts a new entry (the deflater is reused).
  Result<void> begin(Sink sink);
  Result<void> write(const void* data, size_t n);
  Result<void> finish();
  uint32_t crc() const { return crc_; }
  uint64_t in_size() const { return usize_; }
  uint64_t out_size() const { return csize_; }

 private:
  Result<void> run(const uint8_t* data, size_t n, int flush);
  z_stream stream_{};
  bool ready_ = false;
  Sink sink_;
  uint32_t crc_ = 0;
  uint64_t usize_ = 0, csize_ = 0;
  std::vector<uint8_t> out_;
};

// An entry deflated apart from the writer.
struct DeflatedEntry {
  uint32_t crc = 0;
  uint64_t usize = 0;
  std::vector<uint8_t> data;
};

// Writes an archive: every entry deflated (EntryDeflater), sizes and CRC in
// the local header (patched in when streamed; no data descriptor), DOS time
// 0 and date 0x21 (1980-01-01), mode 0o100644 from Unix, no ZIP64.
class ZipWriter {
 public:
  static ZipWriter to_memory();
  // Writes at the file's current end; the descriptor stays the caller's.
  static ZipWriter to_file(int fd);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  Result<void> begin_entry(std::string_view name);
  Result<void> write(const void* data, size_t n);
  Result<void> end_entry();
  Result<void> add(std::string_view name, std::string_view data);
  // An entry deflated elsewhere, written whole.
  Result<void> add_deflated(std::string_view name, const DeflatedEntry& entry);
  // Writes the central directory and its end record.
  Result<void> finish();
  // The archive of a memory writer.
  std::vector<uint8_t> take_bytes() { return std::move(mem_); }
  uint64_t bytes_written() const { return pos_; }

 private:
  ZipWriter() = default;
  Result<void> emit(const void* data, size_t n);
  Result<void> patch(uint64_t at, const void* data, size_t n);
  Result<void> local_header(std::string_view name, uint32_t crc, uint64_t csize, uint64_t usize);

  struct Written {
    std::string name;
    uint32_t crc;
    uint64_t csize, usize, offset;
  };
  int fd_ = -1;
  uint64_t base_ = 0;  // the file offset of the archive's first byte
  uint64_t pos_ = 0;
  std::vector<uint8_t> mem_;
  std::vector<Written> done_;
  bool open_ = false;
  Written current_{};
  std::unique_ptr<EntryDeflater> deflater_;
};

// IEEE CRC-32 (zlib's).
uint32_t zip_crc32(const void* data, size_t n, uint32_t crc = 0);

}  // namespace qx
