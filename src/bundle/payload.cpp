/*
 * Parses the appended payload in one forward pass: a cursor hands out bounded slices, and each
 * record must pass the UTF-8, name and duplicate checks before its bytes are copied into a map.
 * The first failure ends the parse, so the caller gets a complete bundle or an error. Lookups then
 * apply the same name rules and share the stored bytes without copying them.
 */
#include "bundle/payload.h"

#include <algorithm>

#include "value/utf8.h"

namespace qx {

namespace {

// Every read checks p + n for overflow first and against the length second,
// so no length field can move the cursor outside the payload.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}

  AppResult<std::span<const uint8_t>> take(uint64_t n) {
    if (n > UINT64_MAX - pos_) return err(AppError::bundle("Bundle offset overflow"));
    if (pos_ + n > data_.size()) return err(AppError::bundle("Bundle data is truncated"));
    auto out = data_.subspan(static_cast<size_t>(pos_), static_cast<size_t>(n));
    pos_ += n;
    return out;
  }
  AppResult<uint64_t> uint(unsigned bytes) {
    QX_TRY(b, take(bytes));
    uint64_t v = 0;
    // Little-endian, read from the last byte down: bytes 2, 1 give 1 * 256 + 2 = 258.
    for (unsigned i = bytes; i-- > 0;) v = (v << 8) | b[i];
    return v;
  }
  // take() keeps pos_ at or below the size, so this cannot wrap.
  uint64_t left() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  uint64_t pos_ = 0;
};

}  // namespace

std::optional<std::string> bundle_name_error(std::string_view name) {
  if (trim_unicode_space(name).empty()) return "Bundle file name cannot be empty";
  if (name.find('\0') != std::string_view::npos) return "Bundle file name contains a null byte: " + std::string(name);
  if (name[0] == '/') return "Bundle forbids absolute paths: " + std::string(name);
  // Whole components are compared, so "a/.." fails and "a..b" passes.
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return "Bundle forbids `..` paths: " + std::string(name);
    start = end + 1;
  }
  return std::nullopt;
}

AppResult<Bundle> parse_bundle_payload(std::span<const uint8_t> payload) {
  Cursor c(payload);
  QX_TRY(count, c.uint(4));
  Bundle b;
  // No reserve from `count`: a lying count must end as "truncated", not as a large allocation.
  for (uint64_t i = 0; i < count; ++i) {
    QX_TRY(name_len, c.uint(2));
    QX_TRY(name_bytes, c.take(name_len));
    std::string name(name_bytes.begin(), name_bytes.end());
    if (std::string bad = utf8_error(name); !bad.empty())
      return err(AppError::bundle("Bundle file name is not UTF-8: " + bad));
    // Checked before the data length is read, so a bad name is reported ahead of truncated data.
    if (auto rule = bundle_name_error(name)) return err(AppError::bundle(std::move(*rule)));
    QX_TRY(data_len, c.uint(8));
    QX_TRY(data, c.take(data_len));
    if (b.files_.count(name)) return err(AppError::bundle("Bundle contains a duplicate file: " + name));
    b.files_.emplace(std::move(name), std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end()));
  }
  if (c.left() > 0) return err(AppError::bundle("Bundle contains trailing data: " + std::to_string(c.left()) + " bytes"));
  return b;
}

SharedBytes Bundle::get(std::string_view name) const {
  // A name that breaks the rules looks the same to the caller as an absent file.
  if (files_.empty() || bundle_name_error(name)) return nullptr;
  auto it = files_.find(std::string(name));
  return it == files_.end() ? nullptr : it->second;
}

std::vector<std::string> Bundle::sorted_names() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [name, bytes] : files_) out.push_back(name);
  // The map has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qx
