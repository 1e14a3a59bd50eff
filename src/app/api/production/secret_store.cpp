#include "app/api/production/secret_store.h"

#include <string.h>

namespace qx {

// The whole capacity: a moved-from short text keeps its bytes in its own
// buffer beyond its (now zero) length.
void wipe_text(std::string& text) noexcept { ::explicit_bzero(text.data(), text.capacity()); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe_text(text_);
    text_ = std::move(other.text_);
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
