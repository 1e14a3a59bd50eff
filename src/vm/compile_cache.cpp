// The per-thread compiled-file and template-fragment caches.
#include "vm/compile_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "compiler/compiler.h"
#include "lexer/token.h"
#include "parser/parser.h"
#include "source/source.h"
#include "value/path.h"

namespace qx {

// ---- SipHash-1-3 ----------------------------------------------------------------------------

namespace {

// `b` must stay within 1 to 63, because with 0 the right shift would be by 64, which is undefined
// for a 64-bit value.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // The word enters v3 before the round and v0 after it. Both halves, in this order, are part of
  // the algorithm, so moving either changes every hash.
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Feeds bytes from several pieces as one message.
class SipHasher13 {
 public:
  SipHasher13(uint64_t k0, uint64_t k1)
      : s_{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
           k1 ^ 0x7465646279746573ull} {}
  // Packs bytes into 64-bit words, lowest byte first, whatever the machine's byte order. A partial
  // word stays in `tail_` between calls, so splitting a message differently gives the same hash:
  // writing 3 bytes and then 5 compresses one word, just as a single write of 8 does.
  void write(const uint8_t* p, size_t n) {
    length_ += n;
    while (n > 0) {
      tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
      --n;
      if (++ntail_ == 8) {
        s_.compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
  }
  // The last word carries the message length modulo 256 in its top byte, above the at most seven
  // bytes left in `tail_`. The state is consumed here, so nothing may be written afterwards.
  uint64_t finish() {
    const uint64_t b = (static_cast<uint64_t>(length_ & 0xff) << 56) | tail_;
    s_.compress(b);
    s_.v2 ^= 0xff;
    s_.round();
    s_.round();
    s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  SipState s_;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t size) noexcept {
  SipHasher13 h(k0, k1);
  h.write(static_cast<const uint8_t*>(data), size);
  return h.finish();
}

uint64_t content_hash(std::string_view text) noexcept {
  SipHasher13 h(0, 0);
  h.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const uint8_t end = 0xFF;
  h.write(&end, 1);
  return h.finish();
}

// ---- per-thread instances ------------------------------------------------------------------

CacheStats& CacheStats::for_thread() {
  // Built on a thread's first call and destroyed when that thread ends, so the returned reference
  // must not be handed to another thread.
  thread_local CacheStats stats;
  return stats;
}

CompiledFileCache& CompiledFileCache::for_thread() {
  thread_local CompiledFileCache cache;
  return cache;
}

TemplateFragmentCache& TemplateFragmentCache::for_thread() {
  thread_local TemplateFragmentCache cache;
  return cache;
}

// ---- files ---------------------------------------------------------------------------------

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::optional<std::string> canonical_path(std::string_view path) {
  char* real = ::realpath(std::string(path).c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// An empty file gives an empty string: inserting no characters sets a failure bit on `text`, not
// on `in`.
Result<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(os_error(errno ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return err(os_error(EIO));
  return text.str();
}

// Cuts at the last slash: "a/b.qx" gives "a", "/b.qx" gives "/", and a bare "b.qx" gives ".".
std::string parent_dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The file compiled as code whose value is wanted: a template becomes one
// `print` of its rendered text.
Result<Rc<Chunk>> compile_file(std::string_view path, std::string_view display, std::string_view text,
                               bool templates_allowed, bool& is_template) {
  Result<SourceFile> source = parse_source_directive(display, text);
  if (!source) return err(std::move(source).error());
  // Set before any later step can fail; the caller stores it with the entry and compares it when
  // the content is checked again.
  is_template = source->is_template;
  StmtList program;
  if (source->is_template) {
    if (!templates_allowed) return err(std::string(display) + ":1:1: The web entry file must be a regular QX script");
    SourcePath file{std::string(display)};
    auto body = std::make_unique<Expr>(file, source->first_line, 1, TemplateStringExpr{source->text});
    program.emplace_back(PrintStmt{std::move(body)});
  } else {
    auto tokens = tokenize_refusing_unterminated(display, source->text);
    if (!tokens.ok()) return err(tokens.error().to_string());
    Parser parser = Parser::with_path(display, source->text, std::move(tokens).value());
    auto parsed = parser.parse_program();
    if (!parsed.ok()) return err(parsed.error().to_string());
    program = std::move(parsed).value();
  }
  auto chunk = Compiler::for_source(std::string(display), parent_dir(path)).compile_for_eval(program);
  if (!chunk.ok()) return err(chunk.error().to_string());
  return std::move(chunk).value();
}

}  // namespace

// The flag is part of the key because it changes the outcome: a template compiles with it and is
// refused without it. One file can therefore have two entries.
std::string CompiledFileCache::key_of(std::string_view path, bool templates_allowed) {
  std::string key(path);
  key += templates_allowed ? '\1' : '\0';
  return key;
}

// The map goes first, since its key is rebuilt from the list node that the last line destroys. The
// subtraction is clamped because a saturated total may be smaller than the true sum, and an
// unsigned wrap would make the cache look full.
void CompiledFileCache::remove(Order::iterator it) {
  total_bytes_ -= std::min(total_bytes_, it->size);
  map_.erase(key_of(it->path, it->templates_allowed));
  order_.erase(it);
}

// Rounding the seconds down keeps the nanoseconds between 0 and 999999999 even before the epoch:
// -0.25 s becomes -1 s and 750000000 ns.
FileTime CompiledFileCache::now() const {
  if (clock_) return clock_();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return {secs.count(), static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
}

Result<Rc<Chunk>> CompiledFileCache::get_or_compile(std::string_view path, bool templates_allowed) {
  CacheStats& stats = CacheStats::for_thread();
  // stat follows every link as realpath does; the path resolved before is
  // taken again only while it still leads to the same file.
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0)
    return err("failed to read `" + std::string(path) + "` meta information: " + os_error(errno));
  // Only the last path is remembered, so two paths used in turn are resolved each time. When
  // realpath fails, the path as given serves as the canonical one.
  if (!resolved_ || resolved_->path != path || resolved_->device != static_cast<uint64_t>(st.st_dev) ||
      resolved_->inode != static_cast<uint64_t>(st.st_ino))
    resolved_ = Resolved{std::string(path), canonical_path(path).value_or(std::string(path)),
                         display_path(normalize_path_str(path)), static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(st.st_ino)};
  const std::string key_path = resolved_->canonical;
  const std::string display = resolved_->display;
  const std::string key = key_of(key_path, templates_allowed);
  // Stays empty when the nanoseconds are out of range. Two empty times compare equal below, but
  // then `old` stays false and the content decides.
  std::optional<FileTime> modified;
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000)
    modified = FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  const uint64_t length = static_cast<uint64_t>(st.st_size);

  // A nested get_or_compile cannot happen while borrowed (nothing compiles or
  // runs under the borrow); the flag keeps that true if an edit breaks it.
  if (!borrowed_) {
    borrowed_ = true;
    auto found = map_.find(key);
    if (found == map_.end()) {
      ++stats.compiled_file_misses;
    } else {
      Order::iterator it = found->second;
      bool trusted = it->modified == modified && it->length == length;
      if (trusted) {
        bool old = false;
        if (modified) {
          const FileTime t = now();
          // 128 bits keep the multiplication from overflowing for far-off times. With now at 100 s
          // and a file time of 97.5 s the age is 2500000000 ns, which is old enough; at 98 s it is
          // exactly 2000000000, which is not. A future time gives a negative age and is checked
          // too.
          const __int128 age = (static_cast<__int128>(t.seconds) - modified->seconds) * 1000000000 +
                               (static_cast<int64_t>(t.nanos) - static_cast<int64_t>(modified->nanos));
          old = age > kTrustAge.count();
        }
        if (!old) {
          ++stats.compiled_file_fingerprint_checks;
          Result<std::string> text = read_text(key_path);
          // Distrust comes first, so a failed read drops the entry; the read further down then
          // reports the error if it persists.
          trusted = false;
          if (text && content_hash(*text) == it->hash) {
            Result<SourceFile> source = parse_source_directive(display, *text);
            trusted = source && source->is_template == it->is_template;
          }
        }
      }
      if (trusted) {
        // Moves the node to the most recently used end without copying it, so the iterators held
        // in `map_` stay valid.
        order_.splice(order_.end(), order_, it);
        ++stats.compiled_file_hits;
        Rc<Chunk> program = it->program;
        borrowed_ = false;
        return program;
      }
      // A stale entry counts as both a miss and an invalidation, and the code below compiles the
      // file afresh.
      remove(it);
      ++stats.compiled_file_misses;
      ++stats.compiled_file_invalidations;
    }
    borrowed_ = false;
  }

  // The metadata was taken before this read. If the file is rewritten in between, the entry
  // carries the earlier time and length, so a later lookup that sees different ones rejects it.
  Result<std::string> text = read_text(key_path);
  if (!text) return err("failed to read `" + std::string(path) + "`: " + std::move(text).error());
  const uint64_t hash = content_hash(*text);
  bool is_template = false;
  Result<Rc<Chunk>> compiled = compile_file(path, display, *text, templates_allowed, is_template);
  if (!compiled) return compiled;
  Rc<Chunk> program = std::move(compiled).value();
  const uint64_t size = saturating_add(key_path.size(), program->estimated_size());
  // A program too big for an empty cache is still returned, just not kept, and counts as an
  // eviction. This also lets the eviction loop below always make enough room.
  if (size > kMaxBytes) {
    ++stats.compiled_file_evictions;
    return program;
  }
  if (borrowed_) return program;
  // An entry under this key must go before the new one is added: `emplace` would leave the old
  // mapping in place, and the new list node would have no map entry.
  if (auto same = map_.find(key); same != map_.end()) remove(same->second);
  // Drops entries from the least recently used end until both limits allow one more. With 32
  // entries held, one goes even if the bytes would fit.
  while (!order_.empty() && (order_.size() >= kMaxEntries || saturating_add(total_bytes_, size) > kMaxBytes)) {
    remove(order_.begin());
    ++stats.compiled_file_evictions;
  }
  order_.push_back(Entry{key_path, templates_allowed, modified, length, hash, is_template, program, size});
  map_.emplace(key, std::prev(order_.end()));
  total_bytes_ = saturating_add(total_bytes_, size);
  return program;
}

// ---- template fragments ---------------------------------------------------------------------

size_t TemplateFragmentCache::KeyHash::operator()(const Key& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.text);
  h ^= std::hash<std::string>{}(k.path) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}((k.line << 32) ^ k.column ^ (k.script ? 1ull << 63 : 0)) + 0x9e3779b97f4a7c15ull +
       (h << 6) + (h >> 2);
  return h;
}

std::optional<Rc<Chunk>> TemplateFragmentCache::lookup(const Key& key) {
  // Such a text is never stored, so it counts as neither hit nor miss; `store` counts it as
  // bypassed.
  if (key.text.size() > kMaxCodeBytes) return std::nullopt;
  CacheStats& stats = CacheStats::for_thread();
  auto it = map_.find(key);
  if (it == map_.end()) {
    ++stats.template_fragment_misses;
    return std::nullopt;
  }
  ++stats.template_fragment_hits;
  // A hit leaves the order alone, so a much used fragment is still evicted by age of insertion.
  // The outer optional tells a miss from a stored null program.
  return it->second.program;
}

void TemplateFragmentCache::store(Key key, Rc<Chunk> program) {
  CacheStats& stats = CacheStats::for_thread();
  const uint64_t size =
      saturating_add(saturating_add(key.path.size(), key.text.size()), program ? program->estimated_size() : 0);
  if (key.text.size() > kMaxCodeBytes || size > kMaxBytes) {
    ++stats.template_fragment_bypassed;
    return;
  }
  // Checked before evicting, so storing a duplicate pushes nothing out and the first program
  // stays.
  if (map_.contains(key)) return;
  while (!order_.empty() && (map_.size() >= kMaxEntries || saturating_add(total_bytes_, size) > kMaxBytes)) {
    // The list and the map each hold the key, so both must lose it; the map entry goes first
    // because the search uses the key at the list's front.
    auto oldest = map_.find(order_.front());
    if (oldest != map_.end()) {
      total_bytes_ -= std::min(total_bytes_, oldest->second.size);
      map_.erase(oldest);
    }
    order_.pop_front();
    ++stats.template_fragment_evictions;
  }
  // The list takes a copy first, because the next line moves the key into the map.
  order_.push_back(key);
  map_.emplace(std::move(key), Entry{std::move(program), size});
  total_bytes_ = saturating_add(total_bytes_, size);
}

}  // namespace qx
