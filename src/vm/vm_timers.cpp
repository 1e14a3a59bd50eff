// Filled in by its own change.
#include "vm/vm.h"
