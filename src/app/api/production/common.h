#pragma once
// Rules shared by the production commands: page identifiers, the wall clock,
// and the application's private data directory.
#include <string>
#include <string_view>

#include "value/result.h"

namespace qx {

struct AppState;

// Milliseconds since the Unix epoch (whole seconds times 1000 plus the
// nanoseconds' milliseconds), 0 when the clock lies before it.
unsigned __int128 now_millis();
// Its decimal text, as it goes into JSON.
std::string millis_text(unsigned __int128 millis);

// 1 to 128 bytes of ASCII letters, digits, '-', '.' and '_'; else
// "Invalid {field} format".
Result<void, std::string> validate_identifier(std::string_view value, std::string_view field);

// The running plan's application data name: app.name when the id was made
// from it, else app.id. The plan's lock is held only to copy it.
Result<std::string, std::string> current_app_data_name(AppState& state);
// The name trimmed: 1 to 80 bytes of ASCII letters, digits, '.', '_', '-'
// with at least one that is not a dot.
Result<std::string, std::string> validate_app_data_name(std::string_view name);
// "." and the validated name without its leading dots, under the first of
// QX_APP_DATA_HOME, USERPROFILE, HOME that is set and not empty. Not created.
Result<std::string, std::string> app_data_home(std::string_view validated_name);

// Creates `dir` owner-only (0700) when missing, its missing ancestors with
// ordinary permissions; an existing directory keeps its mode. The error is
// the system's text.
Result<void, std::string> create_private_dir(const std::string& dir);

}  // namespace qx
