/*
 * Holds the fixed list of commands and answers lookups by name. A row of kCommands ties a command
 * name to its argument list, the check it falls under and two flags; the argument lists are
 * separate constant arrays, so commands that take the same arguments share one. command_index
 * scans the rows, find_command turns its result into a pointer, and is_page_command builds on
 * that, while command_specs hands out the whole table. Everything here is constant data, so there
 * is no set-up order to keep and lookups need no lock.
 */
#include "app/commands/command_table.h"

#include <array>

namespace qx {

namespace {

using K = ArgKind;
using C = CommandCheck;

// An entry pairs an argument's name with its kind; the third member, a struct's name, is given for
// Record, OptionalRecord and RecordList entries alone. With args as Json, this table sets no shape
// for what a call passes on.
constexpr ArgSpec kQxCall[] = {{"name", K::Text}, {"args", K::Json}};
constexpr ArgSpec kCredentialStore[] = {{"credentialId", K::Text}, {"secret", K::Text}};
// Shared by credential_has and credential_delete, so a change here alters both commands. The same
// holds for the other shared lists, such as kProcessRef, kEnabled, kText and kPath: check which
// rows use a list before editing it, and give a command its own list when its arguments diverge.
constexpr ArgSpec kCredentialId[] = {{"credentialId", K::Text}};
constexpr ArgSpec kHttpStreamStart[] = {{"options", K::Record, "struct HttpStreamOptions"}};
constexpr ArgSpec kRequestId[] = {{"requestId", K::Text}};
constexpr ArgSpec kRoot[] = {{"root", K::Path}};
constexpr ArgSpec kWorkspaceId[] = {{"workspaceId", K::Text}};
constexpr ArgSpec kWorkspaceList[] = {{"workspaceId", K::Text}, {"relative", K::Path}, {"recursive", K::Bool}};
constexpr ArgSpec kWorkspaceRead[] = {{"workspaceId", K::Text}, {"relative", K::Path}, {"maxBytes", K::U64}};
// The hash is the one optional argument here, so whatever carries out the write has to cope with
// its absence.
constexpr ArgSpec kWorkspaceWrite[] = {{"workspaceId", K::Text},
                                       {"relative", K::Path},
                                       {"content", K::Text},
                                       {"expectedSha256", K::OptionalText}};
constexpr ArgSpec kProcessStart[] = {{"options", K::Record, "struct ProcessStartOptions"}};
constexpr ArgSpec kProcessRef[] = {{"processId", K::Text}, {"taskId", K::Text}, {"identity", K::Text}};
constexpr ArgSpec kTaskId[] = {{"taskId", K::Text}};
constexpr ArgSpec kConfirmToken[] = {{"confirmToken", K::Text}};
constexpr ArgSpec kDataStore[] = {{"key", K::Text}, {"value", K::Json}};
constexpr ArgSpec kDataKey[] = {{"key", K::Text}};
constexpr ArgSpec kTitle[] = {{"title", K::Text}};
constexpr ArgSpec kSize[] = {{"width", K::U32}, {"height", K::U32}};
// Signed, unlike the U32 width and height above: a window on a monitor to the left of the origin
// has a negative x, for example -1280, which an unsigned kind cannot express.
constexpr ArgSpec kPosition[] = {{"x", K::I32}, {"y", K::I32}};
constexpr ArgSpec kColor[] = {{"color", K::Text}};
constexpr ArgSpec kFullscreen[] = {{"fullscreen", K::Bool}};
constexpr ArgSpec kResizable[] = {{"resizable", K::Bool}};
constexpr ArgSpec kEnabled[] = {{"enabled", K::Bool}};
constexpr ArgSpec kVisible[] = {{"visible", K::Bool}};
constexpr ArgSpec kMode[] = {{"mode", K::Text}};
constexpr ArgSpec kEdge[] = {{"edge", K::Text}};
constexpr ArgSpec kFileDialog[] = {{"options", K::OptionalRecord, "struct FileDialogOptions"}};
constexpr ArgSpec kMessageDialog[] = {{"message", K::Text},
                                      {"options", K::OptionalRecord, "struct MessageDialogOptions"}};
constexpr ArgSpec kTrayEnable[] = {{"options", K::OptionalRecord, "struct TrayEnableOptions"}};
constexpr ArgSpec kIcon[] = {{"icon", K::Path}};
constexpr ArgSpec kText[] = {{"text", K::Text}};
constexpr ArgSpec kTrayMenu[] = {{"menu", K::RecordList, "struct TrayMenuItem"}};
constexpr ArgSpec kPickColor[] = {{"options", K::OptionalRecord, "struct PickColorOptions"}};
constexpr ArgSpec kCaptureArea[] = {{"options", K::OptionalRecord, "struct CaptureAreaOptions"}};
constexpr ArgSpec kShortcutRegister[] = {{"shortcutId", K::Text}, {"accelerator", K::Text}};
constexpr ArgSpec kShortcutId[] = {{"shortcutId", K::Text}};
constexpr ArgSpec kOverlayPoint[] = {{"sessionId", K::U64}, {"monitorIndex", K::U64}, {"x", K::U32}, {"y", K::U32}};
// Starts with the same four arguments as kOverlayPoint and adds the extent, so x and y are
// unsigned here as well, unlike those of kPosition.
constexpr ArgSpec kOverlayCapture[] = {{"sessionId", K::U64}, {"monitorIndex", K::U64}, {"x", K::U32},
                                       {"y", K::U32},         {"width", K::U32},        {"height", K::U32}};
constexpr ArgSpec kSessionId[] = {{"sessionId", K::U64}};
constexpr ArgSpec kNotifyShow[] = {{"options", K::OptionalRecord, "struct NotifyShowOptions"}};
constexpr ArgSpec kPath[] = {{"path", K::Path}};
constexpr ArgSpec kAppRun[] = {{"path", K::Path}, {"args", K::TextList}};
constexpr ArgSpec kUrl[] = {{"url", K::Text}};
constexpr ArgSpec kWatchPath[] = {{"watchId", K::Text}, {"path", K::Path}, {"recursive", K::Bool}};
// Optional here but required in kWatchPath: a watch is started under an id, while a call to end
// watching may come without one.
constexpr ArgSpec kUnwatchPath[] = {{"watchId", K::OptionalText}};
constexpr ArgSpec kProjectCreate[] = {{"input", K::Record, "struct CreateProjectInput"}};
// A span rather than an array, because C++ has no arrays of length zero. Commands without
// arguments name it in their row.
constexpr std::span<const ArgSpec> kNone{};

// The array's size is kCommandCount, so a new row needs that constant raised too: one row too many
// does not compile, while one too few would leave a default-filled row at the end. Rows that take
// a Path argument carry DesktopFs or DesktopProcess, never plain Desktop; keep to that when adding
// one. The two flags are both bool, so swapping them still compiles; compare a new row with its
// neighbours. A row's place is also its index, so inserting one in the middle shifts the index of
// those after it.
constexpr std::array<CommandSpec, kCommandCount> kCommands = {{
    {"qx_call", true, kQxCall, C::None, false},
    {"credential_store", false, kCredentialStore, C::DesktopFs, false},
    {"credential_has", false, kCredentialId, C::DesktopFs, false},
    {"credential_delete", false, kCredentialId, C::DesktopFs, false},
    {"http_stream_start", true, kHttpStreamStart, C::DesktopHttp, false},
    {"http_stream_cancel", true, kRequestId, C::Desktop, false},
    {"workspace_open", false, kRoot, C::DesktopFs, false},
    {"workspace_close", false, kWorkspaceId, C::Desktop, false},
    {"workspace_list", false, kWorkspaceList, C::DesktopFs, false},
    {"workspace_read", false, kWorkspaceRead, C::DesktopFs, false},
    {"workspace_atomic_write", false, kWorkspaceWrite, C::DesktopFs, false},
    {"process_start", true, kProcessStart, C::DesktopProcess, false},
    {"process_status", false, kProcessRef, C::DesktopProcess, false},
    {"process_stop", true, kProcessRef, C::DesktopProcess, false},
    {"process_stop_task", true, kTaskId, C::DesktopProcess, false},
    {"data_cleanup_prepare", false, kNone, C::DesktopFs, false},
    {"data_cleanup_confirm", false, kConfirmToken, C::DesktopFs, false},
    {"data_store", false, kDataStore, C::DesktopFs, false},
    {"data_load", false, kDataKey, C::DesktopFs, false},
    {"window_set_title", true, kTitle, C::Desktop, false},
    {"window_set_size", true, kSize, C::Desktop, false},
    {"window_set_position", true, kPosition, C::Desktop, false},
    {"window_placement", true, kNone, C::Desktop, false},
    {"window_set_background_color", true, kColor, C::Desktop, false},
    {"window_set_fullscreen", true, kFullscreen, C::Desktop, false},
    {"window_set_resizable", true, kResizable, C::Desktop, false},
    {"window_minimize", true, kNone, C::Desktop, false},
    {"window_maximize", true, kNone, C::Desktop, false},
    {"window_restore", true, kNone, C::Desktop, false},
    {"window_close", true, kNone, C::Desktop, false},
    {"window_close_now", true, kNone, C::Desktop, false},
    {"window_hide", true, kNone, C::Desktop, false},
    {"window_show", true, kNone, C::Desktop, false},
    {"window_focus", true, kNone, C::Desktop, false},
    {"window_center", true, kNone, C::Desktop, false},
    {"window_is_fullscreen", true, kNone, C::Desktop, false},
    {"window_is_maximized", true, kNone, C::Desktop, false},
    {"window_is_minimized", true, kNone, C::Desktop, false},
    {"window_is_visible", true, kNone, C::Desktop, false},
    {"window_set_always_on_top", true, kEnabled, C::Desktop, false},
    {"window_is_always_on_top", true, kNone, C::Desktop, false},
    {"window_set_decorations", true, kVisible, C::Desktop, false},
    {"window_set_skip_taskbar", true, kEnabled, C::Desktop, false},
    {"window_set_close_mode", false, kMode, C::Desktop, false},
    {"window_set_close_intercept", false, kEnabled, C::Desktop, false},
    {"window_drag", true, kNone, C::Desktop, true},
    {"window_start_resize", true, kEdge, C::Desktop, false},
    {"window_flash", true, kNone, C::Desktop, false},
    {"window_open_devtools", true, kNone, C::Desktop, false},
    {"dialog_open_file", false, kFileDialog, C::Desktop, false},
    {"dialog_open_files", false, kFileDialog, C::Desktop, false},
    {"dialog_open_dir", false, kFileDialog, C::Desktop, false},
    {"dialog_save_file", false, kFileDialog, C::Desktop, false},
    {"dialog_message", false, kMessageDialog, C::Desktop, false},
    {"dialog_confirm", false, kMessageDialog, C::Desktop, false},
    {"tray_enable", false, kTrayEnable, C::Desktop, false},
    {"tray_disable", false, kNone, C::Desktop, false},
    {"tray_set_icon", false, kIcon, C::DesktopFs, false},
    {"tray_set_tooltip", false, kText, C::Desktop, false},
    {"tray_set_menu", false, kTrayMenu, C::Desktop, false},
    {"clipboard_read_text", false, kNone, C::Desktop, false},
    {"clipboard_write_text", false, kText, C::Desktop, false},
    {"clipboard_clear", false, kNone, C::Desktop, false},
    {"screen_pick_color", false, kPickColor, C::DesktopScreen, true},
    {"screen_capture_area", false, kCaptureArea, C::DesktopScreen, true},
    {"shortcut_register", false, kShortcutRegister, C::Desktop, false},
    {"shortcut_unregister", false, kShortcutId, C::Desktop, false},
    {"shortcut_unregister_all", false, kNone, C::Desktop, false},
    {"screen_overlay_sample", false, kOverlayPoint, C::Screen, false},
    {"screen_overlay_pick", false, kOverlayPoint, C::Screen, false},
    {"screen_overlay_capture", false, kOverlayCapture, C::Screen, false},
    {"screen_overlay_cancel", false, kSessionId, C::Screen, false},
    {"notify_permission_state", false, kNone, C::Desktop, false},
    {"notify_request_permission", false, kNone, C::Desktop, false},
    {"notify_show", false, kNotifyShow, C::Desktop, false},
    {"app_version", false, kNone, C::Desktop, false},
    {"app_info", false, kPath, C::DesktopFs, false},
    {"app_run", false, kAppRun, C::DesktopProcess, false},
    {"app_engine_version", false, kNone, C::Desktop, false},
    {"app_platform", false, kNone, C::Desktop, false},
    {"app_open_url", false, kUrl, C::DesktopProcess, false},
    {"app_open_path", false, kPath, C::DesktopProcess, false},
    {"app_reveal_path", false, kPath, C::DesktopProcess, false},
    {"app_quit", false, kNone, C::Desktop, false},
    {"app_args", false, kNone, C::Desktop, false},
    {"app_documents_dir", false, kNone, C::Desktop, false},
    {"app_watch_path", true, kWatchPath, C::DesktopFs, false},
    {"app_unwatch_path", false, kUnwatchPath, C::Desktop, false},
    {"project_create", false, kProjectCreate, C::DesktopFs, false},
    {"project_restart", false, kNone, C::DesktopProcess, false},
}};

}  // namespace

// A view of the table, not a copy; it stays valid for the whole run. Element i is the command for
// which command_index returns i, so data kept per command can be held in an array of the same
// length and order.
std::span<const CommandSpec, kCommandCount> command_specs() { return kCommands; }

// Linear search with an exact, case-sensitive comparison. "workspace_open" is the seventh row, so
// it gives 6 after seven comparisons. Were a name listed twice, the first row would win and the
// second could not be reached by name.
size_t command_index(std::string_view name) {
  for (size_t i = 0; i < kCommands.size(); ++i)
    if (kCommands[i].name == name) return i;
  // One past the last valid index stands for an unknown name, so callers must compare with
  // kCommandCount before they index anything with the result.
  return kCommandCount;
}

// The pointer refers to the constant table: the caller does not own it and may keep it, and two
// lookups of one name give the same address.
const CommandSpec* find_command(std::string_view name) {
  const size_t i = command_index(name);
  // The test comes before the indexing because kCommands[kCommandCount] would lie outside the
  // array.
  return i == kCommandCount ? nullptr : &kCommands[i];
}

// The two event commands are accepted by name before the table is searched. True therefore does
// not by itself promise a row, and a caller that goes on to find_command still has to handle
// nullptr.
bool is_page_command(std::string_view name) {
  return name == kEventListenCommand || name == kEventUnlistenCommand || find_command(name) != nullptr;
}

}  // namespace qx
