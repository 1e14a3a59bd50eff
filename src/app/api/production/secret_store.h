#pragma once
// Where the secrets of credentials live: a store keyed by the application
// data name and the credential id. The desktop's store is the Secret Service
// (libsecret, in the shell module); tests give their own.
#include <optional>
#include <string>
#include <string_view>

#include "value/result.h"
#include "value/wipe_text.h"

namespace qx {

// A secret's bytes, wiped when released. Move-only, so no copy is left
// behind unwiped.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe_text(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_text(text_); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// "Secure credential store is unavailable: {}": every failure of a store
// (no service, a locked or refused collection, the time limit).
std::string secret_store_unavailable(std::string_view cause);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Replaces the secret of (app, id).
  virtual Result<void, std::string> store(const std::string& app, const std::string& id, std::string_view secret) = 0;
  // Nothing when no item holds (app, id).
  virtual Result<std::optional<SecretText>, std::string> lookup(const std::string& app, const std::string& id) = 0;
  // Removes the item of (app, id), or every item of `app` when `id` is
  // nothing; missing items are no failure.
  virtual Result<void, std::string> clear(const std::string& app, const std::optional<std::string>& id) = 0;
};

// The store of desktop runs: the Secret Service through the shell module.
SecretStore& desktop_secret_store();

}  // namespace qx
