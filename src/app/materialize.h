#pragma once
// Copies of bundle resources in the temporary directory, because scripts
// run from real files. Only this user may read them: directories 0700,
// files 0600.
#include <cstdint>
#include <string>
#include <string_view>

#include "appjson/app_error.h"
#include "bundle/vfs.h"

namespace qx {

enum class CopyUse : uint8_t { Server, AppVm };

// "qx-app-server-{name part}-{pid}" or "qx-app-vm-{pid}": the name of a copy
// before its time value.
std::string copy_name_stem(CopyUse use, std::string_view app_name);

// Creates `{temp_root}/{stem}-{time + attempt}` for the first free attempt of
// 100 and writes every resource of `vfs` into it; a failure leaves nothing.
AppResult<std::string> materialize_copy(const Vfs& vfs, CopyUse use, const std::string& temp_root,
                                        std::string_view stem, uint64_t time);

// TMPDIR, or /tmp; the nanoseconds since the epoch (0 before it).
std::string system_temp_dir();
uint64_t copy_time_value();

}  // namespace qx
