// The ZIP reader. Every offset and length taken from the archive is checked
// against the archive's size before it is used, in 64-bit arithmetic that
// cannot wrap (each value is below 2^64 and compared by subtraction).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bundle/zip/zip.h"
#include "value/utf8.h"

namespace qx {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kInputPiece = 256 * 1024;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint64_t u64(const uint8_t* p) { return u32(p) | (static_cast<uint64_t>(u32(p + 4)) << 32); }

// True when [at, at + n) lies inside [0, limit).
bool inside(uint64_t at, uint64_t n, uint64_t limit) { return at <= limit && n <= limit - at; }

const uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    // ASCII passes through; higher bytes index the 128-entry table from 0, and each takes at least
    // two bytes in UTF-8, so the result can outgrow the reservation.
    if (c < 0x80) out += static_cast<char>(c);
    else append_utf8(out, kCp437High[c - 0x80]);
  }
  return out;
}

}  // namespace

uint32_t zip_crc32(const void* data, size_t n, uint32_t crc) {
  const auto* p = static_cast<const Bytef*>(data);
  while (n > 0) {
    // zlib takes the length as a uInt, which may be narrower than size_t, so long buffers go in
    // pieces of 1 GiB, each continuing from the previous value. Passing an earlier result as `crc`
    // continues across calls the same way.
    const uInt piece = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(::crc32(crc, p, piece));
    p += piece;
    n -= piece;
  }
  return crc;
}

bool ZipEntry::is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

std::optional<uint32_t> ZipEntry::unix_mode() const {
  // The high byte of made_by names the system, 3 being Unix, whose mode sits in the upper 16 bits:
  // 0x81A40000 gives 0x81A4, which is 0o100644. Zero attributes count as no mode at all.
  if ((made_by >> 8) != 3 || external_attributes == 0) return std::nullopt;
  return external_attributes >> 16;
}

ZipArchive::ZipArchive(ZipArchive&& o) noexcept { *this = std::move(o); }

// Releases what this object held, then takes over the source's resources. The descriptor is
// exchanged for -1 so that the source's destructor does not close it a second time. The z_stream
// lives on the heap, so its address, to which zlib's internal state refers, stays the same across
// the move.
ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
  if (this == &o) return *this;
  if (fd_ >= 0) ::close(fd_);
  // The unique_ptr frees only the z_stream itself; inflateEnd releases the memory zlib allocated
  // behind it and has to run first.
  if (inflater_) inflateEnd(inflater_.get());
  fd_ = std::exchange(o.fd_, -1);
  size_ = o.size_;
  bytes_ = std::move(o.bytes_);
  window_ = std::move(o.window_);
  window_at_ = o.window_at_;
  read_ahead_ = o.read_ahead_;
  directory_at_ = o.directory_at_;
  entries_ = std::move(o.entries_);
  inflater_ = std::move(o.inflater_);
  in_buf_ = std::move(o.in_buf_);
  return *this;
}

ZipArchive::~ZipArchive() {
  if (fd_ >= 0) ::close(fd_);
  if (inflater_) inflateEnd(inflater_.get());
}

Result<ZipArchive> ZipArchive::from_fd(int fd, uint64_t size) {
  ZipArchive a;
  // Stored before load, so that a failed load closes the descriptor through the destructor of `a`.
  a.fd_ = fd;
  a.size_ = size;
  QX_TRY_VOID(a.load());
  return a;
}

Result<ZipArchive> ZipArchive::from_bytes(std::vector<uint8_t> bytes) {
  ZipArchive a;
  a.size_ = bytes.size();
  a.bytes_ = std::move(bytes);
  QX_TRY_VOID(a.load());
  return a;
}

Result<void> ZipArchive::read_at(uint64_t at, void* buf, size_t n) {
  if (!inside(at, n, size_)) return err("read past the end of the archive");
  if (fd_ < 0) {
    if (n) std::memcpy(buf, bytes_.data() + at, n);
    return {};
  }
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(std::string("read failed: ") + std::strerror(errno));
    }
    if (got == 0) return err("the archive file ended early");
    p += got;
    at += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return {};
}

// Gives a pointer without copying where it can. For a file it points into window_, so the next
// call that refills the window invalidates it; callers take what they need first. A hit needs the
// whole range inside the window: with window_at_ 1000 and 65536 bytes held, 30 bytes at 5000 are
// served from memory, while 30 at 66520 start a new read there.
Result<const uint8_t*> ZipArchive::view(uint64_t at, size_t n) {
  if (!inside(at, n, size_)) return err("read past the end of the archive");
  if (fd_ < 0) return bytes_.data() + at;
  if (at >= window_at_ && inside(at - window_at_, n, window_.size())) return window_.data() + (at - window_at_);
  // Local headers are read in archive order, so one read serves many small entries.
  const size_t len = static_cast<size_t>(std::min<uint64_t>(std::max(n, read_ahead_), size_ - at));
  window_.resize(len);
  window_at_ = at;
  auto r = read_at(at, window_.data(), len);
  if (!r.ok()) {
    window_.clear();
    return err(std::move(r).error());
  }
  return window_.data();
}

// Fills entries_ from the back of the file: end record, ZIP64 record if a locator precedes it,
// then the central directory in one read. Each later step relies on bounds set by the one before,
// so the order matters. Local headers are not read here; data_offset checks those when an entry is
// used.
Result<void> ZipArchive::load() {
  if (size_ < kEndSize) return err("not a ZIP archive: too short for an end of central directory record");
  // The end record is in the last 22 + 65535 bytes (its comment is at most 65535).
  const uint64_t tail_len = std::min<uint64_t>(size_, kEndSize + 0xFFFF);
  const uint64_t tail_at = size_ - tail_len;
  std::vector<uint8_t> tail(static_cast<size_t>(tail_len));
  QX_TRY_VOID(read_at(tail_at, tail.data(), tail.size()));
  size_t end_rel = tail.size();
  // Starts at the last position where a 22-byte record fits, since i-- runs before the body, and
  // goes backwards so that the record nearest the end wins. A tail of exactly 22 bytes tries only
  // i = 0. A candidate whose comment would run past the end of the file is passed over.
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (u32(&tail[i]) == kEndSig && i + kEndSize + u16(&tail[i + 20]) <= tail.size()) {
      end_rel = i;
      break;
    }
  }
  if (end_rel == tail.size()) return err("not a ZIP archive: no end of central directory record");
  const uint8_t* e = &tail[end_rel];
  const uint64_t end_at = tail_at + end_rel;
  uint64_t disk = u16(e + 4), cd_disk = u16(e + 6), count_here = u16(e + 8), count = u16(e + 10);
  uint64_t cd_size = u32(e + 12), cd_at = u32(e + 16);
  uint64_t records_at = end_at;  // the central directory must end before this
  // A ZIP64 locator is 20 bytes and stands directly before the end record. When its signature is
  // there, the 64-bit record replaces all six values read above, and the central directory must
  // then end before that record instead.
  if (end_at >= 20) {
    uint8_t loc[20];
    QX_TRY_VOID(read_at(end_at - 20, loc, sizeof loc));
    if (u32(loc) == kLocator64Sig) {
      const uint64_t e64_at = u64(loc + 8);
      const uint32_t disks = u32(loc + 16);
      if (u32(loc + 4) != 0 || disks > 1) return err("multi-disk archives are not supported");
      if (!inside(e64_at, 56, end_at - 20)) return err("ZIP64 end of central directory record is out of bounds");
      uint8_t e64[56];
      QX_TRY_VOID(read_at(e64_at, e64, sizeof e64));
      if (u32(e64) != kEnd64Sig) return err("ZIP64 end of central directory record has a bad signature");
      disk = u32(e64 + 16);
      cd_disk = u32(e64 + 20);
      count_here = u64(e64 + 24);
      count = u64(e64 + 32);
      cd_size = u64(e64 + 40);
      cd_at = u64(e64 + 48);
      records_at = e64_at;
    }
  }
  if (disk != 0 || cd_disk != 0 || count_here != count) return err("multi-disk archives are not supported");
  if (!inside(cd_at, cd_size, records_at)) return err("central directory is out of bounds");
  directory_at_ = cd_at;
  std::vector<uint8_t> cd(static_cast<size_t>(cd_size));
  QX_TRY_VOID(read_at(cd_at, cd.data(), cd.size()));
  // A lying count cannot make this reserve more than the directory could hold.
  entries_.reserve(static_cast<size_t>(std::min<uint64_t>(count, cd_size / kCentralSize)));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Messages are made only on failure: opening walks thousands of entries.
    auto which = [i] { return "central directory entry " + std::to_string(i); };
    // Each pass uses up at least 46 bytes, so a count that is too high ends here with an error
    // once the directory runs out.
    if (!inside(pos, kCentralSize, cd.size())) return err(which() + " is truncated");
    const uint8_t* h = &cd[pos];
    if (u32(h) != kCentralSig) return err(which() + " has a bad signature");
    ZipEntry z;
    z.made_by = u16(h + 4);
    z.flags = u16(h + 8);
    z.method = u16(h + 10);
    z.crc32 = u32(h + 16);
    z.compressed_size = u32(h + 20);
    z.uncompressed_size = u32(h + 24);
    const size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    uint32_t disk_start = u16(h + 34);
    z.external_attributes = u32(h + 38);
    z.header_offset = u32(h + 42);
    // The three lengths are 16-bit, so their sum is at most 196605 and cannot overflow; once this
    // holds, the name and the extra field can be read without further checks against the size of
    // cd.
    if (!inside(pos + kCentralSize, name_len + extra_len + comment_len, cd.size())) return err(which() + " is truncated");
    z.raw_name.assign(reinterpret_cast<const char*>(h + kCentralSize), name_len);
    // The ZIP64 extra field holds, in this order, the values whose 32-bit fields are all ones.
    const uint8_t* x = h + kCentralSize + name_len;
    const uint8_t* x_end = x + extra_len;
    // If only the header offset is 0xFFFFFFFF, its 64-bit value is the first thing in the field,
    // at byte 0 and not at byte 16.
    bool want_u = z.uncompressed_size == 0xFFFFFFFF, want_c = z.compressed_size == 0xFFFFFFFF;
    bool want_o = z.header_offset == 0xFFFFFFFF, want_d = disk_start == 0xFFFF;
    while (x_end - x >= 4) {
      const uint16_t id = u16(x), len = u16(x + 2);
      if (x_end - x - 4 < len) return err(which() + " has a truncated extra field");
      if (id == 0x0001) {
        const uint8_t* f = x + 4;
        const uint8_t* f_end = f + len;
        auto take = [&](uint64_t& v) {
          if (f_end - f < 8) return false;
          v = u64(f);
          f += 8;
          return true;
        };
        if (want_u && !take(z.uncompressed_size)) return err(which() + " has a short ZIP64 field");
        if (want_c && !take(z.compressed_size)) return err(which() + " has a short ZIP64 field");
        if (want_o && !take(z.header_offset)) return err(which() + " has a short ZIP64 field");
        if (want_d) {
          if (f_end - f < 4) return err(which() + " has a short ZIP64 field");
          disk_start = u32(f);
        }
        // Marks the values as supplied for the check after the loop, and keeps a second field with
        // this id from overwriting them.
        want_u = want_c = want_o = want_d = false;
      }
      x += 4 + len;
    }
    if (want_u || want_c || want_o || want_d) return err(which() + " lacks its ZIP64 field");
    if (disk_start != 0) return err("multi-disk archives are not supported");
    if (!inside(z.header_offset, kLocalSize, cd_at)) return err(which() + " has its local header out of bounds");
    if (z.utf8_flag()) {
      if (!utf8_valid(z.raw_name)) return err(which() + " has a name that is not UTF-8");
      z.name = z.raw_name;
    } else {
      z.name = cp437_to_utf8(z.raw_name);
    }
    entries_.push_back(std::move(z));
    pos += kCentralSize + name_len + extra_len + comment_len;
  }
  return {};
}

Result<uint64_t> ZipArchive::data_offset(size_t i) {
  const ZipEntry& z = entries_[i];
  auto which = [&z] { return "entry `" + z.name + "`"; };
  QX_TRY(h, view(z.header_offset, kLocalSize));
  if (u32(h) != kLocalSig) return err(which() + ": local header has a bad signature");
  // These are read before the second view call, which may refill the window that `h` points into.
  const uint16_t method = u16(h + 8);
  const size_t name_len = u16(h + 26), extra_len = u16(h + 28);
  if (method != z.method) return err(which() + ": local header names another compression method");
  const uint64_t name_at = z.header_offset + kLocalSize;
  if (name_len != z.raw_name.size()) return err(which() + ": local header names another file");
  QX_TRY(name, view(name_at, name_len));
  // Two tools must never see two different files under one entry.
  if (name_len && std::memcmp(name, z.raw_name.data(), name_len) != 0)
    return err(which() + ": local header names another file");
  // Uses the extra length of the local header, which may differ from the central one: a header at
  // 100 with a 5-byte name and 9 extra bytes puts the data at 144.
  const uint64_t data_at = name_at + name_len + extra_len;
  if (!inside(data_at, z.compressed_size, directory_at_)) return err(which() + ": data is out of bounds");
  return data_at;
}

Result<uint64_t> ZipArchive::open_entry(size_t i) {
  const ZipEntry& z = entries_[i];
  if (z.encrypted()) return err("entry `" + z.name + "` is encrypted");
  if (z.method != 0 && z.method != 8)
    return err("entry `" + z.name + "` uses compression method " + std::to_string(z.method));
  return data_offset(i);
}

Result<void> ZipArchive::read(size_t i, uint64_t cap, std::vector<uint8_t>& out) {
  const ZipEntry& z = entries_[i];
  auto which = [&z] { return "entry `" + z.name + "`"; };
  out.clear();
  QX_TRY(at, open_entry(i));
  bool complete = false;
  if (z.method == 0) {
    const uint64_t n = std::min(z.compressed_size, cap);
    out.resize(static_cast<size_t>(n));
    if (fd_ >= 0 && n <= read_ahead_) {
      QX_TRY(p, view(at, out.size()));
      std::memcpy(out.data(), p, out.size());
    } else {
      QX_TRY_VOID(read_at(at, out.data(), out.size()));
    }
    // A read cut off by the cap leaves this false, which skips the size and CRC checks at the end.
    complete = n == z.compressed_size;
  } else {
    if (!inflater_) {
      inflater_ = std::make_unique<z_stream>();
      std::memset(inflater_.get(), 0, sizeof(z_stream));
      // Negative window bits select raw deflate, since ZIP entries carry no zlib header or
      // checksum. The stream is kept for later entries; inflateReset clears whatever an earlier
      // read, perhaps stopped at its cap, left in it.
      if (inflateInit2(inflater_.get(), -MAX_WBITS) != Z_OK) {
        inflater_.reset();
        return err("cannot start the inflater");
      }
    } else {
      inflateReset(inflater_.get());
    }
    z_stream& s = *inflater_;
    // The header's size is only a first guess, held to the cap and to 1 GiB; the buffer grows
    // below if the data turns out longer.
    out.resize(static_cast<size_t>(std::min<uint64_t>({z.uncompressed_size, cap, 1u << 30})));
    if (out.empty() && cap > 0) out.resize(static_cast<size_t>(std::min<uint64_t>(cap, 4096)));
    size_t have = 0;
    uint64_t in_left = z.compressed_size;
    uint64_t in_at = at;
    s.avail_in = 0;
    for (;;) {
      // Refills only once zlib has used up the previous piece, because next_in may point straight
      // into the window or buffer that the refill overwrites. With the default read-ahead, 300000
      // compressed bytes of a file arrive as 262144 through in_buf_ and then 37856 through the
      // window.
      if (s.avail_in == 0 && in_left > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(in_left, kInputPiece));
        if (fd_ < 0) {
          s.next_in = bytes_.data() + in_at;
        } else if (piece <= read_ahead_) {
          QX_TRY(p, view(in_at, piece));
          s.next_in = const_cast<uint8_t*>(p);
        } else {
          in_buf_.resize(kInputPiece);
          QX_TRY_VOID(read_at(in_at, in_buf_.data(), piece));
          s.next_in = in_buf_.data();
        }
        s.avail_in = static_cast<uInt>(piece);
        in_at += piece;
        in_left -= piece;
      }
      if (have == out.size()) {
        if (have >= cap) break;  // the caller's cap: stop without reading on
        // Doubles, with at least 65536 bytes and never beyond the cap: a claimed size of 10 grows
        // to 65536, then to 131072 under a large cap.
        const uint64_t grown = std::min<uint64_t>(cap, std::max<uint64_t>(static_cast<uint64_t>(out.size()) * 2, 65536));
        out.resize(static_cast<size_t>(std::min<uint64_t>(grown, out.size() + (1u << 30))));
      }
      s.next_out = out.data() + have;
      s.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - have, 1u << 30));
      const uInt before_out = s.avail_out;
      const int rc = inflate(&s, Z_NO_FLUSH);
      have += before_out - s.avail_out;
      if (rc == Z_STREAM_END) {
        complete = true;
        break;
      }
      if (rc == Z_OK) continue;
      // Z_BUF_ERROR means no progress was possible, which is no failure while input remains or the
      // output was full: the next pass refills or grows. With neither, the compressed data has run
      // out before the end of the stream.
      if (rc == Z_BUF_ERROR && (s.avail_in > 0 || in_left > 0 || s.avail_out == 0)) continue;
      out.clear();
      if (rc == Z_BUF_ERROR) return err(which() + ": deflate data ends early");
      return err(which() + ": invalid deflate data" + (s.msg ? std::string(" (") + s.msg + ")" : std::string()));
    }
    out.resize(have);
  }
  // An entry that ended exactly at the cap is over the caller's limit whatever
  // its header says; the caller reports that, not the header's lie.
  if (complete && out.size() >= cap && out.size() > z.uncompressed_size) complete = false;
  // A read stopped by the cap returns success with unchecked bytes, so the caller has to compare
  // the size of `out` with its limit. With a limit of 100 and a cap of 101, getting 101 bytes
  // means the entry is too large.
  if (complete) {
    if (out.size() != z.uncompressed_size) {
      out.clear();
      return err(which() + ": size differs from the central directory");
    }
    if (zip_crc32(out.data(), out.size()) != z.crc32) {
      out.clear();
      return err(which() + ": CRC-32 mismatch");
    }
  }
  return {};
}

}  // namespace qx
