#include "app/window_ops.h"

#include <unistd.h>

#include "value/json.h"
#include "value/path.h"

namespace qx {

std::string page_event_script(std::string_view name, std::string_view payload_json) {
  std::string script = "window.dispatchEvent(new CustomEvent(";
  append_json_string(script, name);
  script.append(", { detail: ").append(payload_json).append(" }));");
  return script;
}

void EventSink::send_page_event_detail(const std::string& label, std::string_view name, std::string detail_json) {
  send_page_event(label, page_event_script(name, detail_json));
}

void EventSink::send_page_event_tracked(const std::string& label, std::string_view name, std::string detail_json,
                                        std::function<void()> delivered) {
  send_page_event_detail(label, name, std::move(detail_json));
  delivered();
}

void dispatch_page_event(EventSink& sink, const std::string& label, std::string_view name, std::string payload_json) {
  if (payload_json.empty()) return;
  sink.send_page_event_detail(label, name, std::move(payload_json));
}

std::string drag_files_payload(const std::vector<std::string>& paths) {
  std::string out = "{\"paths\":[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, paths[i]);
  }
  out.append("]}");
  return out;
}

std::vector<std::string> collect_drop_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::string cwd;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    if (is_absolute_path(p)) {
      out.push_back(display_path(p));
      continue;
    }
    if (cwd.empty()) {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) == nullptr) continue;
      cwd = buf;
    }
    out.push_back(display_path(join_path(cwd, p)));
  }
  return out;
}

}  // namespace qx
