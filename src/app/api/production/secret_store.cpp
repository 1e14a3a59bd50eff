/*
 * Moves secrets between holders with wiping, and words the failures of a store.
 */
#include "app/api/production/secret_store.h"

namespace qx {

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe_text(text_);
    text_ = std::move(other.text_);
    // Moving a short string can copy its characters and leave them behind.
    wipe_text(other.text_);
  }
  return *this;
}

std::string secret_store_unavailable(std::string_view cause) {
  std::string out = "Secure credential store is unavailable: ";
  out.append(cause);
  return out;
}

}  // namespace qx
