#pragma once
// JSON text of command results and of the answers the page's IPC object reads.
#include <string>

#include "app/commands/dispatcher.h"
#include "value/json.h"

namespace qx {

void append_json_value(std::string& out, const JsonValue& v);
std::string json_value_text(const JsonValue& v);

// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string ipc_answer_text(const IpcAnswer& answer);

// The answer's text led by the page event the bridge dispatches before it
// settles the call: {"event":{"name":..,"detail":..},"ok":..}.
std::string ipc_answer_text_after_event(const IpcAnswer& answer, std::string_view event, std::string_view detail_json);

}  // namespace qx
