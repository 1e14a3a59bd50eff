/*
 * Lists the files of the payload appended to an executable; is_zip_magic decides whether QxrBundle
 * or parse_bundle_payload opens it and supplies the names.
 */
#include "bundle/bundle_check.h"

#include "bundle/payload.h"
#include "bundle/qxr.h"
#include "bundle/trailer.h"

namespace qx {

AppResult<void> bundle_check_report(const std::string& executable, std::string& out) {
  QX_TRY(payload, read_appended_bundle(executable));
  if (!payload) {
    out += "No bundle detected\n";
    return {};
  }
  // These lines are in `out` before the payload is opened, so a failing payload leaves them there.
  out += "Bundle detected\nFiles:\n";
  std::vector<std::string> names;
  if (is_zip_magic(*payload)) {
    QX_TRY(bundle, QxrBundle::from_bytes(*payload, executable));
    names = bundle->list_resources();
  } else {
    QX_TRY(bundle, parse_bundle_payload(*payload));
    names = bundle.sorted_names();
  }
  for (const std::string& n : names) out += "- " + n + "\n";
  return {};
}

}  // namespace qx
