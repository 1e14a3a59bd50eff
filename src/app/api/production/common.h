#pragma once
// Rules shared by the production commands.
#include <string>

namespace qx {

// Milliseconds since the Unix epoch (whole seconds times 1000 plus the
// nanoseconds' milliseconds), 0 when the clock lies before it.
unsigned __int128 now_millis();
// Its decimal text, as it goes into JSON.
std::string millis_text(unsigned __int128 millis);

}  // namespace qx
