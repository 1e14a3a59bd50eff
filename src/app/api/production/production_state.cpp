/*
 * Sets up the shared maps, turns a poisoned lock into an error text, and makes hyphen-less random
 * identifiers.
 */
#include "app/api/production/production_state.h"

#include <algorithm>

#include "libs/crypto/digest.h"

namespace qx {

ProductionFields::ProductionFields() {
  // Reserving only spares early rehashing; the maps may grow past these counts.
  streams.reserve(8);
  workspaces.reserve(8);
  processes.reserve(32);
}

Result<ProductionGuard, std::string> lock_production_state(ProductionState& state) {
  std::optional<ProductionGuard> guard = state.fields.lock();
  if (!guard) return err(std::string(kProductionLockPoisoned));
  return std::move(*guard);
}

Result<std::string, std::string> random_uuid_simple() {
  Result<std::array<uint8_t, 16>> bytes = random_uuid_bytes();
  if (!bytes) return err(std::move(bytes).error());
  std::string text = uuid_v4_text(*bytes);
  // Dropping the 4 hyphens of the 36-character form leaves 32 digits.
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

}  // namespace qx
