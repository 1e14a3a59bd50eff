// The ZIP writer. Its output depends only on the names and data given, so
// packing the same files twice gives the same bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bundle/zip/zip.h"

namespace qx {

namespace {

// Writes a ZIP archive front to back, into a memory buffer or a file descriptor, as local headers
// each followed by raw deflate data. A streamed entry goes through begin_entry, write and
// end_entry: the deflater hands compressed pieces to a sink that calls emit, and end_entry goes
// back to fill in the CRC and sizes. Completed entries collect in done_, from which finish builds
// the central directory, so finish comes last and fails while an entry is open. pos_ counts the
// archive bytes emitted and supplies the recorded offsets.
constexpr size_t kPiece = 8192;
constexpr uint16_t kVersion = 20;
// The high byte 3 names Unix as the host system, so readers take the upper half of the external
// attributes as a file mode. The value is 0x0314, stored as bytes 14 03.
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

// Bit 11 marks a name as UTF-8 and is set once a byte outside ASCII turns up; the bytes are not
// validated. Both headers of an entry use this function, so their flags agree.
uint16_t name_flags(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return 0x800;
  return 0;
}

}  // namespace

EntryDeflater::EntryDeflater() = default;

EntryDeflater::~EntryDeflater() {
  if (ready_) deflateEnd(&stream_);
}

Result<void> EntryDeflater::begin(Sink sink) {
  if (!ready_) {
    std::memset(&stream_, 0, sizeof stream_);
    // Negative window bits select raw deflate without zlib header or checksum, the form that ZIP
    // method 8 stores.
    if (deflateInit2(&stream_, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return err("cannot start the deflater");
    ready_ = true;
  } else {
    // A reset keeps the allocated state and the settings, so later entries compress alike without
    // a new allocation.
    deflateReset(&stream_);
  }
  sink_ = std::move(sink);
  crc_ = 0;
  usize_ = csize_ = 0;
  return {};
}

Result<void> EntryDeflater::run(const uint8_t* data, size_t n, int flush) {
  out_.resize(kPiece * 2);
  stream_.next_in = const_cast<uint8_t*>(data);
  stream_.avail_in = static_cast<uInt>(n);
  for (;;) {
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return err("deflate failed");
    const size_t produced = out_.size() - stream_.avail_out;
    if (produced) QX_TRY_VOID(sink_(out_.data(), produced));
    csize_ += produced;
    // Without a flush, a full output buffer may mean that more output is pending, so the loop goes
    // on until input is used up and space is left over. That extra call may return Z_BUF_ERROR,
    // which is harmless here. When finishing, only Z_STREAM_END proves that the last block is out.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) return {};
  }
}

Result<void> EntryDeflater::write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // Pieces keep the length within zlib's uInt: 20000 bytes go in as 8192, 8192 and 3616. The CRC
    // and usize_ cover the data before compression.
    const size_t piece = std::min(n, kPiece);
    crc_ = zip_crc32(p, piece, crc_);
    usize_ += piece;
    QX_TRY_VOID(run(p, piece, Z_NO_FLUSH));
    p += piece;
    n -= piece;
  }
  return {};
}

Result<void> EntryDeflater::finish() { return run(nullptr, 0, Z_FINISH); }

ZipWriter ZipWriter::to_memory() { return ZipWriter(); }

ZipWriter ZipWriter::to_file(int fd) {
  ZipWriter w;
  w.fd_ = fd;
  struct stat st;
  // The archive starts at the file's current end, or at 0 if fstat fails. Recorded offsets leave
  // base_ out, so they count from the start of the archive.
  w.base_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return w;
}

ZipWriter::ZipWriter(ZipWriter&& o) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&& o) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<void> ZipWriter::emit(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (fd_ < 0) {
    mem_.insert(mem_.end(), p, p + n);
  } else {
    size_t left = n;
    while (left > 0) {
      // The offset is explicit, so a short write resumes in the right place: with n = 10 and 4
      // bytes written, left is 6 and the next write lands 4 bytes further on.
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

Result<void> ZipWriter::local_header(std::string_view name, uint32_t crc, uint64_t csize, uint64_t usize) {
  if (open_) return err("an entry is still open");
  if (name.size() > 0xFFFF) return err("entry name is too long");
  // The end record holds the entry count in 16 bits, so 65535 entries are the most that fit.
  if (done_.size() >= 0xFFFF) return err("too many entries for an archive without ZIP64");
  if (pos_ > 0xFFFFFFFFu || csize > 0xFFFFFFFFu || usize > 0xFFFFFFFFu)
    return err("archive is too large for ZIP without ZIP64");
  std::vector<uint8_t> h;
  put32(h, 0x04034b50);
  put16(h, kVersion);
  put16(h, name_flags(name));
  put16(h, 8);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, crc);
  put32(h, static_cast<uint32_t>(csize));
  put32(h, static_cast<uint32_t>(usize));
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, 0);
  h.insert(h.end(), name.begin(), name.end());
  return emit(h.data(), h.size());
}

Result<void> ZipWriter::begin_entry(std::string_view name) {
  // Taken before local_header moves pos_, because the entry's offset must point at its header.
  const uint64_t at = pos_;
  // CRC and sizes are patched in by end_entry.
  QX_TRY_VOID(local_header(name, 0, 0, 0));
  if (!deflater_) deflater_ = std::make_unique<EntryDeflater>();
  // The sink keeps this writer's address, so the writer must stay in place while the entry is
  // open.
  QX_TRY_VOID(deflater_->begin([this](const uint8_t* p, size_t n) { return emit(p, n); }));
  current_ = Written{std::string(name), 0, 0, 0, at};
  open_ = true;
  return {};
}

Result<void> ZipWriter::write(const void* data, size_t n) {
  if (!open_) return err("no entry is open");
  return deflater_->write(data, n);
}

Result<void> ZipWriter::end_entry() {
  if (!open_) return err("no entry is open");
  QX_TRY_VOID(deflater_->finish());
  open_ = false;
  current_.crc = deflater_->crc();
  current_.csize = deflater_->out_size();
  current_.usize = deflater_->in_size();
  // A streamed entry's sizes are known only now, so this check can fail after its data has been
  // written. Such an entry is left out of done_.
  if (current_.csize > 0xFFFFFFFFu || current_.usize > 0xFFFFFFFFu)
    return err("entry is too large for ZIP without ZIP64");
  std::vector<uint8_t> sizes;
  put32(sizes, current_.crc);
  put32(sizes, static_cast<uint32_t>(current_.csize));
  put32(sizes, static_cast<uint32_t>(current_.usize));
  // The CRC sits 14 bytes into the local header, after a 4-byte signature and five 2-byte fields.
  // The two sizes follow it directly, so one 12-byte patch covers all three.
  QX_TRY_VOID(patch(current_.offset + 14, sizes.data(), sizes.size()));
  done_.push_back(std::move(current_));
  return {};
}

Result<void> ZipWriter::add(std::string_view name, std::string_view data) {
  QX_TRY_VOID(begin_entry(name));
  QX_TRY_VOID(write(data.data(), data.size()));
  return end_entry();
}

// The CRC and sizes are known beforehand, so the header is final at once and needs no patch. The
// data must already be raw deflate, since the header states method 8; crc and usize are copied
// without recomputing them.
Result<void> ZipWriter::add_deflated(std::string_view name, const DeflatedEntry& entry) {
  const uint64_t at = pos_;
  QX_TRY_VOID(local_header(name, entry.crc, entry.data.size(), entry.usize));
  QX_TRY_VOID(emit(entry.data.data(), entry.data.size()));
  done_.push_back(Written{std::string(name), entry.crc, entry.data.size(), entry.usize, at});
  return {};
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
  // Taken before the end record joins the same buffer, because the recorded size covers the
  // directory alone.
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
