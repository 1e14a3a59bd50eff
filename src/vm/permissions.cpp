/*
 * Turns two lists of capability words into an allow mask and a deny mask, and answers whether a
 * guarded operation may run. A check enters at require_capability, which gets the shared set from
 * init_permissions; from_lists builds that set by running each list through parse_permission_list,
 * where word_mask maps words to bits. A capability passes when its bit is allowed and not denied,
 * so deny wins over allow. Once the set is built, only the refusal counter changes.
 */
#include "vm/permissions.h"

#include <array>
#include <cstdlib>

#include "value/utf8.h"

namespace qx {

namespace {

// Indexed by capability number, so the order must follow Capability::Id. FsWrite, number 10, lies
// outside and has no name.
constexpr std::array<std::string_view, Capability::kCount> kCapabilityNames = {
    "fs", "process", "net", "http", "mysql", "device", "env", "desktop", "screen", "ffi",
};

struct Alias {
  std::string_view word;
  uint8_t capability;
};
// Words must be written in lower case, since word_mask lowers its input before comparing. Net and
// Http are separate bits: `net` does not include `http`.
constexpr Alias kAliases[] = {
    {"fs", Capability::Fs},          {"file", Capability::Fs},          {"files", Capability::Fs},
    {"process", Capability::Process}, {"proc", Capability::Process},
    {"net", Capability::Net},        {"network", Capability::Net},
    {"http", Capability::Http},      {"reqwest", Capability::Http},
    {"mysql", Capability::Mysql},    {"db", Capability::Mysql},         {"database", Capability::Mysql},
    {"device", Capability::Device},  {"serial", Capability::Device},
    {"env", Capability::Env},        {"environment", Capability::Env},  {"path", Capability::Env},
    {"desktop", Capability::Desktop}, {"app", Capability::Desktop},     {"qx_app", Capability::Desktop},
    {"screen", Capability::Screen},  {"capture", Capability::Screen},   {"screenshot", Capability::Screen},
    {"ffi", Capability::Ffi},        {"native", Capability::Ffi},
};

// Lower-cases ASCII letters only: a word with any other letter matches nothing.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The bits a word stands for, or nothing for an unknown word.
std::optional<uint16_t> word_mask(std::string_view word) {
  const std::string lower = ascii_lower(word);
  if (lower == "all") return Capability::kAllMask;
  // A known word that adds no bits: "none,fs" means the same as "fs".
  if (lower == "none") return uint16_t{0};
  for (const Alias& a : kAliases) {
    if (a.word == lower) return static_cast<uint16_t>(1u << a.capability);
  }
  return std::nullopt;
}

std::optional<std::string_view> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  // The view points into the environment's own storage, so it must be used before the variable is
  // changed. A variable set to nothing gives an empty view, not nullopt.
  return std::string_view(v);
}

std::atomic<uint64_t> g_denials{0};

}  // namespace

std::string_view Capability::name(unsigned capability) noexcept {
  return capability < kCount ? kCapabilityNames[capability] : std::string_view();
}

Result<std::optional<uint16_t>> parse_permission_list(std::string_view variable,
                                                      std::optional<std::string_view> value) {
  if (!value) return std::optional<uint16_t>();
  const std::string_view text = *value;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  uint16_t mask = 0;
  bool seen = false;
  size_t start = 0;
  size_t i = 0;
  // Each piece ends at a separator or at the end of the text; the extra round
  // at i == size closes the last one.
  while (i <= text.size()) {
    // These defaults serve the extra round at the end: it counts as a separator and moves i past
    // the size, which ends the loop.
    size_t len = 1;
    bool separator = true;
    if (i < text.size()) {
      uint32_t cp = 0;
      // A negative result gives the length of the invalid sequence. The loop advances by this
      // amount, so it relies on the result not being 0.
      const int n = utf8_decode(bytes + i, text.size() - i, &cp);
      // An invalid sequence is part of a word (which then is unknown).
      len = n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(-n);
      separator = n > 0 && (cp == ',' || cp == ';' || is_unicode_space(cp));
    }
    if (separator) {
      // For "fs, net" the pieces are "fs", an empty one between comma and space, and "net"; the
      // mask becomes 1 | 4 = 5.
      const std::string_view piece = trim_unicode_space(text.substr(start, i - start));
      if (!piece.empty()) {
        seen = true;
        const std::optional<uint16_t> bits = word_mask(piece);
        if (!bits) {
          return err(std::string(variable) + " contains unknown permission capability `" + utf8_lossy(piece) + "`");
        }
        mask |= *bits;
      }
      start = i + len;
    }
    i += len;
  }
  // Tells a list of separators alone, which gives no mask, from "none", which gives mask 0.
  if (!seen) return std::optional<uint16_t>();
  return std::optional<uint16_t>(mask);
}

PermissionSet PermissionSet::from_lists(std::optional<std::string_view> allow, std::optional<std::string_view> deny) {
  PermissionSet set;
  // The allow list is parsed first, so its error is the one kept when both are bad.
  auto allow_mask = parse_permission_list(kPermissionAllowVar, allow);
  if (!allow_mask) {
    set.error_ = std::move(allow_mask).error();
    return set;
  }
  auto deny_mask = parse_permission_list(kPermissionDenyVar, deny);
  if (!deny_mask) {
    set.error_ = std::move(deny_mask).error();
    return set;
  }
  set.allow_configured_ = allow_mask->has_value();
  // No allow list permits everything, while "none" permits nothing. allow_configured_ tells a
  // missing list from "all", as both give the same mask.
  set.allow_ = allow_mask->value_or(Capability::kAllMask);
  set.deny_ = deny_mask->value_or(0);
  return set;
}

std::vector<std::string> PermissionSet::names(uint16_t mask) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < Capability::kCount; ++i) {
    if (mask & (1u << i)) out.emplace_back(Capability::name(i));
  }
  return out;
}

const std::string& PermissionSet::error() const noexcept {
  static const std::string kNone;
  return error_ ? *error_ : kNone;
}

bool PermissionSet::allows(unsigned capability) const noexcept {
  // Tests the error first, because a set that failed to parse still holds the permissive default
  // masks.
  if (error_ || capability >= Capability::kCount) return false;
  const uint16_t bit = static_cast<uint16_t>(1u << capability);
  return (allow_ & bit) != 0 && (deny_ & bit) == 0;
}

Result<void> PermissionSet::check(unsigned capability, std::atomic<uint64_t>& denials) const {
  if (error_) return err(*error_);
  if (allows(capability)) return {};
  // A number out of range is also counted here and refused, with an empty name in the message.
  // Relaxed order is enough, as the count guards no other data.
  denials.fetch_add(1, std::memory_order_relaxed);
  return err("Permission denied: capability `" + std::string(Capability::name(capability)) + "` is disabled; check " +
             std::string(kPermissionAllowVar) + " and " + std::string(kPermissionDenyVar));
}

const PermissionSet& init_permissions() {
  // Leaked on purpose: checks from threads still running at exit must not
  // meet a destroyed set.
  static const PermissionSet* set =
      new PermissionSet(PermissionSet::from_lists(env_text(kPermissionAllowVar), env_text(kPermissionDenyVar)));
  return *set;
}

Result<void> require_capability(unsigned capability) { return init_permissions().check(capability, g_denials); }

uint64_t permission_denial_count() noexcept { return g_denials.load(std::memory_order_relaxed); }

}  // namespace qx
