#pragma once
// The desktop runtime's shared state and its lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/poison_mutex.h"
#include "appjson/app_error.h"
#include "appjson/app_json.h"

namespace qx {

// Where a plan's resources came from, for the start-up report.
enum class ResourceOrigin : uint8_t { EmbeddedInExecutable, ExternalQxr, DevelopmentDirectory, BuiltInPage };

// The "Resource source: {}" text.
std::string_view resource_origin_text(ResourceOrigin origin);

inline constexpr std::string_view kAppUrlPrefix = "qx://app/";

// The qx:// URL text of a resource name (no leading '/'): "index.html" is the
// root; every byte but the unreserved ones and '/' is percent-encoded, so
// "a#b.html" keeps its tail and "100%.html" survives the scheme's decoding.
std::string app_resource_url_text(std::string_view name);

// The configuration of the startup error window: the default app section
// with the error page as a static entry and no script, an 800x500 window.
AppJson error_page_config();

// The runtime state's lock: a poisoned one fails with the Runtime error that
// every caller passes on as its display text.
template <class T>
AppResult<typename PoisonMutex<T>::Guard> lock_runtime_state(PoisonMutex<T>& state) {
  std::optional<typename PoisonMutex<T>::Guard> guard = state.lock();
  if (!guard) return err(AppError::runtime("desktop runtime state lock is poisoned"));
  return std::move(*guard);
}

}  // namespace qx
