#pragma once
// The library modules (src/libs/<module>/).

namespace qx {

// Registers the methods of every library module with the dispatcher
// (vm/library.h). Called at start-up before any script runs and before other
// threads start; later calls change nothing.
void register_library_modules();

}  // namespace qx
