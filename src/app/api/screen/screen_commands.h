#pragma once
// The two page commands of the screen tools and the four commands of the
// overlay page, over the process's `ScreenServices`.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/api/screen/session.h"
#include "app/commands/dispatcher.h"

namespace qx {

// The clipboard writes the screen tools need: the text write is the
// clipboard commands' `write_clipboard_text`.
class ScreenClipboard {
 public:
  virtual ~ScreenClipboard() = default;
  virtual Result<void, std::string> write_text(const std::string& text) = 0;
  // Tightly packed RGBA rows; the error is the platform's text.
  virtual Result<void, std::string> write_image(uint32_t width, uint32_t height, std::vector<uint8_t> rgba) = 0;
};

struct ScreenServices {
  ScreenState state;
  ScreenOverlayHost* overlays = nullptr;  // set by a desktop run
  ScreenClipboard* clipboard = nullptr;
  BlockingOffer offer_blocking;
  MonitorCaptureJob capture;
  std::vector<std::string> overlay_scripts;
  // The main web view's data directory, read when a session starts.
  std::function<std::optional<std::string>()> data_dir;
};

// The process's; lives until the process ends.
ScreenServices& screen_services();

// `options` of screen_pick_color and screen_capture_area: copy_to_clipboard,
// true when missing; a present null or another type is an argument error.
Result<bool, std::string> read_copy_option(std::string_view command, const std::optional<JsonValue>& options,
                                           std::string_view words);

// Block their thread until the session ends.
IpcAnswer screen_pick_color(ScreenServices& services, bool copy);
IpcAnswer screen_capture_area(ScreenServices& services, bool copy);

IpcAnswer screen_overlay_sample(ScreenState& state, uint64_t session_id, uint64_t monitor_index, uint32_t x,
                                uint32_t y);
IpcAnswer screen_overlay_pick(ScreenState& state, uint64_t session_id, uint64_t monitor_index, uint32_t x,
                              uint32_t y);
IpcAnswer screen_overlay_capture(ScreenState& state, uint64_t session_id, uint64_t monitor_index, uint32_t x,
                                 uint32_t y, uint32_t width, uint32_t height);
IpcAnswer screen_overlay_cancel(ScreenState& state, uint64_t session_id);
// The pick and capture as the overlay `calling_label` sends them: its point
// made exact with the shell's note of that overlay's pointer.
IpcAnswer screen_overlay_pick_from(ScreenServices& services, std::string_view calling_label, uint64_t session_id,
                                   uint64_t monitor_index, uint32_t x, uint32_t y);
IpcAnswer screen_overlay_capture_from(ScreenServices& services, std::string_view calling_label, uint64_t session_id,
                                      uint64_t monitor_index, uint32_t x, uint32_t y, uint32_t width,
                                      uint32_t height);

void screen_pick_color_command(CommandEnv& env, ArgList& args, CommandCall& call);
void screen_capture_area_command(CommandEnv& env, ArgList& args, CommandCall& call);
void screen_overlay_sample_command(CommandEnv& env, ArgList& args, CommandCall& call);
void screen_overlay_pick_command(CommandEnv& env, ArgList& args, CommandCall& call);
void screen_overlay_capture_command(CommandEnv& env, ArgList& args, CommandCall& call);
void screen_overlay_cancel_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
