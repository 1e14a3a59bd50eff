// The ZIP writer. Its output depends only on the names and data given, so
// packing the same files twice gives the same bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bundle/zip/zip.h"

namespace qx {

namespace {

constexpr size_t kPiece = 8192;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kMadeByUnix = (3 << 8) | kVersion;
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = 0x21;  // 1980-01-01
constexpr uint32_t kRegularFile644 = 0100644u << 16;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t name_flags(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return 0x800;
  return 0;
}

}  // namespace

ZipWriter ZipWriter::to_memory() { return ZipWriter(); }

ZipWriter ZipWriter::to_file(int fd) {
  ZipWriter w;
  w.fd_ = fd;
  struct stat st;
  w.base_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return w;
}

ZipWriter::ZipWriter(ZipWriter&& o) noexcept { *this = std::move(o); }

ZipWriter& ZipWriter::operator=(ZipWriter&& o) noexcept {
  if (this == &o) return *this;
  if (deflater_) deflateEnd(deflater_.get());
  fd_ = o.fd_;
  base_ = o.base_;
  pos_ = o.pos_;
  mem_ = std::move(o.mem_);
  done_ = std::move(o.done_);
  open_ = o.open_;
  current_ = std::move(o.current_);
  deflater_ = std::move(o.deflater_);
  out_buf_ = std::move(o.out_buf_);
  return *this;
}

ZipWriter::~ZipWriter() {
  if (deflater_) deflateEnd(deflater_.get());
}

Result<void> ZipWriter::emit(const void* data, size_t n) {
  if (fd_ < 0) {
    const auto* p = static_cast<const uint8_t*>(data);
    mem_.insert(mem_.end(), p, p + n);
  } else {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = n;
    while (left > 0) {
      const ssize_t w = ::pwrite(fd_, p, left, static_cast<off_t>(base_ + pos_ + (n - left)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(std::string("write failed: ") + std::strerror(errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  pos_ += n;
  return {};
}

Result<void> ZipWriter::patch(uint64_t at, const void* data, size_t n) {
  if (fd_ < 0) {
    std::memcpy(mem_.data() + at, data, n);
    return {};
  }
  const ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(base_ + at));
  if (w != static_cast<ssize_t>(n)) return err(std::string("write failed: ") + std::strerror(errno));
  return {};
}

Result<void> ZipWriter::begin_entry(std::string_view name) {
  if (open_) return err("an entry is still open");
  if (name.size() > 0xFFFF) return err("entry name is too long");
  if (done_.size() >= 0xFFFF) return err("too many entries for an archive without ZIP64");
  if (pos_ > 0xFFFFFFFFu) return err("archive is too large for ZIP without ZIP64");
  if (!deflater_) {
    deflater_ = std::make_unique<z_stream>();
    std::memset(deflater_.get(), 0, sizeof(z_stream));
    if (deflateInit2(deflater_.get(), 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      deflater_.reset();
      return err("cannot start the deflater");
    }
  } else {
    deflateReset(deflater_.get());
  }
  current_ = Written{std::string(name), 0, 0, 0, pos_};
  std::vector<uint8_t> h;
  put32(h, 0x04034b50);
  put16(h, kVersion);
  put16(h, name_flags(name));
  put16(h, 8);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, 0);  // CRC and sizes are patched in by end_entry
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, 0);
  h.insert(h.end(), name.begin(), name.end());
  QX_TRY_VOID(emit(h.data(), h.size()));
  open_ = true;
  return {};
}

Result<void> ZipWriter::deflate_some(const uint8_t* data, size_t n, int flush) {
  z_stream& s = *deflater_;
  out_buf_.resize(kPiece * 2);
  s.next_in = const_cast<uint8_t*>(data);
  s.avail_in = static_cast<uInt>(n);
  for (;;) {
    s.next_out = out_buf_.data();
    s.avail_out = static_cast<uInt>(out_buf_.size());
    const int rc = deflate(&s, flush);
    if (rc == Z_STREAM_ERROR) return err("deflate failed");
    const size_t produced = out_buf_.size() - s.avail_out;
    QX_TRY_VOID(emit(out_buf_.data(), produced));
    current_.csize += produced;
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) return {};
  }
}

Result<void> ZipWriter::write(const void* data, size_t n) {
  if (!open_) return err("no entry is open");
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const size_t piece = std::min(n, kPiece);
    current_.crc = zip_crc32(p, piece, current_.crc);
    current_.usize += piece;
    QX_TRY_VOID(deflate_some(p, piece, Z_NO_FLUSH));
    p += piece;
    n -= piece;
  }
  return {};
}

Result<void> ZipWriter::end_entry() {
  if (!open_) return err("no entry is open");
  QX_TRY_VOID(deflate_some(nullptr, 0, Z_FINISH));
  open_ = false;
  if (current_.csize > 0xFFFFFFFFu || current_.usize > 0xFFFFFFFFu)
    return err("entry is too large for ZIP without ZIP64");
  std::vector<uint8_t> sizes;
  put32(sizes, current_.crc);
  put32(sizes, static_cast<uint32_t>(current_.csize));
  put32(sizes, static_cast<uint32_t>(current_.usize));
  QX_TRY_VOID(patch(current_.offset + 14, sizes.data(), sizes.size()));
  done_.push_back(std::move(current_));
  return {};
}

Result<void> ZipWriter::add(std::string_view name, std::string_view data) {
  QX_TRY_VOID(begin_entry(name));
  QX_TRY_VOID(write(data.data(), data.size()));
  return end_entry();
}

Result<void> ZipWriter::finish() {
  if (open_) return err("an entry is still open");
  const uint64_t cd_at = pos_;
  std::vector<uint8_t> cd;
  for (const Written& w : done_) {
    put32(cd, 0x02014b50);
    put16(cd, kMadeByUnix);
    put16(cd, kVersion);
    put16(cd, name_flags(w.name));
    put16(cd, 8);
    put16(cd, kDosTime);
    put16(cd, kDosDate);
    put32(cd, w.crc);
    put32(cd, static_cast<uint32_t>(w.csize));
    put32(cd, static_cast<uint32_t>(w.usize));
    put16(cd, static_cast<uint16_t>(w.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, kRegularFile644);
    put32(cd, static_cast<uint32_t>(w.offset));
    cd.insert(cd.end(), w.name.begin(), w.name.end());
  }
  if (cd_at > 0xFFFFFFFFu || cd.size() > 0xFFFFFFFFu) return err("archive is too large for ZIP without ZIP64");
  const auto cd_size = static_cast<uint32_t>(cd.size());
  put32(cd, 0x06054b50);
  put16(cd, 0);
  put16(cd, 0);
  put16(cd, static_cast<uint16_t>(done_.size()));
  put16(cd, static_cast<uint16_t>(done_.size()));
  put32(cd, cd_size);
  put32(cd, static_cast<uint32_t>(cd_at));
  put16(cd, 0);
  return emit(cd.data(), cd.size());
}

}  // namespace qx
