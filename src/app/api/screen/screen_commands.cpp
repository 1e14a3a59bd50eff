/*
 * Runs the colour picker and the area capture, and answers the calls the overlay pages make while
 * a session is open. The two starting commands run a session to its outcome, then work on the
 * frames that come with it, so the result shows the screen as it was captured. The overlay
 * commands find the open session in the shared state: sampling reads a pixel, while a pick or a
 * capture completes the session with a selection. Before completing it, their points are refined
 * with the pointer position noted for the calling overlay.
 */
#include "app/api/screen/screen_commands.h"

#include "app/commands/ipc_args.h"

namespace qx {

namespace {

IpcAnswer fail(std::string text) { return IpcAnswer(err(std::move(text))); }

// Moves the error text out of `r`, so the caller must return at once and not read the error again.
template <class T>
IpcAnswer fail_with(Result<T, std::string>& r) {
  return IpcAnswer(err(std::move(r).error()));
}

// Dereferences the overlay host, so callers must have refused a null one first. The directory
// callback may be unset, which gives no directory.
ScreenSessionEnv session_env(ScreenServices& s) {
  return ScreenSessionEnv{s.state,           *s.overlays, s.offer_blocking, s.capture,
                          s.overlay_scripts, s.data_dir ? s.data_dir() : std::nullopt};
}

constexpr std::string_view kNoShell = "Screen tools need the desktop shell";

}  // namespace

ScreenServices& screen_services() {
  // Created on first use and deliberately never deleted, so the reference stays valid for code
  // that still runs while the process shuts down.
  static ScreenServices* services = new ScreenServices;
  return *services;
}

// Copying is the default: the answer is true when the options are absent or do not contain the
// field, and false only when the page sends false.
Result<bool, std::string> read_copy_option(std::string_view command, const std::optional<JsonValue>& options,
                                           std::string_view words) {
  auto invalid = [&](const std::string& reason) {
    return err("invalid args `options` for command `" + std::string(command) + "`: " + reason);
  };
  if (!options) return true;
  // The record's general shape is checked first, so the lookup below only has to find the raw
  // value.
  auto record = OptionRecord::read(*options, words, {"copy_to_clipboard"});
  if (!record.ok()) return invalid(record.error());
  // The record reader treats null as missing; here a present null is a type error.
  const JsonValue* raw = nullptr;
  // Options may also come as an array, with the single field given by position: [false] turns
  // copying off just as the named field does.
  if (options->is_array()) {
    if (options->size() == 1) raw = &options->items()[0];
  } else {
    raw = options->find("copy_to_clipboard");
  }
  if (raw == nullptr) return true;
  if (!raw->is_bool()) return invalid(arg_invalid_type(*raw, "a boolean"));
  return raw->as_bool();
}

IpcAnswer screen_pick_color(ScreenServices& services, bool copy) {
  if (services.overlays == nullptr) return fail(std::string(kNoShell));
  ScreenSessionEnv env = session_env(services);
  auto outcome = run_screen_session(env, ScreenSelectionMode::PickColor);
  if (!outcome.ok()) return fail_with(outcome);
  const ScreenSelection& sel = outcome.value().selection;
  // A session that ended without a pick is not an error; the page gets null and the clipboard is
  // left alone.
  if (sel.kind != ScreenSelection::Kind::Pick) return JsonValue::make_null();
  auto monitor = monitor_by_index(*outcome.value().frames, sel.monitor_index);
  if (!monitor.ok()) return fail_with(monitor);
  // The colour comes from the session's own frame, the same pixels that sampling reads, and not
  // from a new capture.
  auto color = pixel_color_hex(*monitor.value(), sel.x, sel.y);
  if (!color.ok()) return fail_with(color);
  ScreenColor c = std::move(color).value();
  if (copy) {
    // A missing or failing clipboard fails the whole command, although the colour is already
    // known; a page that wants the colour regardless must ask for no copy.
    if (services.clipboard == nullptr) return fail(std::string(kNoShell));
    auto written = services.clipboard->write_text(c.hex);
    if (!written.ok()) return fail_with(written);
    // Set only after the write succeeded, so the flag in the answer reports what happened and not
    // what was asked.
    c.clipboard = true;
  }
  return screen_color_json(c);
}

IpcAnswer screen_capture_area(ScreenServices& services, bool copy) {
  if (services.overlays == nullptr) return fail(std::string(kNoShell));
  ScreenSessionEnv env = session_env(services);
  auto outcome = run_screen_session(env, ScreenSelectionMode::CaptureArea);
  if (!outcome.ok()) return fail_with(outcome);
  const ScreenSelection& sel = outcome.value().selection;
  if (sel.kind != ScreenSelection::Kind::Capture) return JsonValue::make_null();
  auto monitor = monitor_by_index(*outcome.value().frames, sel.monitor_index);
  if (!monitor.ok()) return fail_with(monitor);
  const MonitorCapture& m = *monitor.value();
  // The selection is checked against the frame again here because crop_frame relies on it to keep
  // each row within the frame's width.
  auto valid = validate_capture_selection(m.frame_width, m.frame_height, sel.x, sel.y, sel.width, sel.height);
  if (!valid.ok()) return fail_with(valid);
  auto pixels = crop_frame(m, sel.x, sel.y, sel.width, sel.height);
  if (!pixels.ok()) return fail_with(pixels);
  bool copied = false;
  if (copy) {
    if (services.clipboard == nullptr) return fail(std::string(kNoShell));
    // The pixels are given away here; the answer below needs only the selection and the monitor's
    // origin.
    auto written = services.clipboard->write_image(sel.width, sel.height, std::move(pixels).value());
    if (!written.ok()) return fail("Failed to write to the image clipboard: " + written.error());
    copied = true;
  }
  JsonValue o = JsonValue::make_object();
  // Turns frame coordinates into desktop ones: on a monitor whose physical origin is 1920, 0, a
  // selection at 100, 50 is reported as 2020, 50. Sums too large for 32 bits stop at the maximum.
  o.add_member("x", JsonValue::make_int(saturating_add_i32(m.physical_x, sel.x)));
  o.add_member("y", JsonValue::make_int(saturating_add_i32(m.physical_y, sel.y)));
  o.add_member("width", JsonValue::make_uint(sel.width));
  o.add_member("height", JsonValue::make_uint(sel.height));
  o.add_member("clipboard", JsonValue::make_bool(copied));
  return o;
}

namespace {

// One hold of the lock: the session, its mode, its frames and the monitor.
template <class Work>
IpcAnswer with_session(ScreenState& state, uint64_t session_id, uint64_t monitor_index, ScreenSelectionMode mode,
                       Work work) {
  // The guard lives until `work` has returned, so the session that was checked is still the one
  // that `work` reads or completes. `work` must therefore not take this lock again or keep the
  // monitor reference after it returns.
  auto guard = state.lock_selector();
  if (!guard) return fail(std::string(kScreenStateCorrupted));
  auto& field = (*guard)->session;
  auto session = check_screen_session(field, session_id);
  if (!session.ok()) return fail_with(session);
  // A page of one tool cannot act on a session of the other: a capture sent to a colour-picker
  // session fails before it reaches the frames.
  if (session.value()->mode != mode)
    return fail(mode == ScreenSelectionMode::PickColor ? "The current screen session is not in color-picker mode"
                                                       : "The current screen session is not in area-capture mode");
  auto frames = captured_frame(*session.value());
  if (!frames.ok()) return fail_with(frames);
  auto monitor = monitor_by_index(*frames.value(), monitor_index);
  if (!monitor.ok()) return fail_with(monitor);
  // `work` gets the optional that holds the session, not just the session, because completing a
  // selection operates on that field.
  return work(field, *monitor.value());
}

}  // namespace

IpcAnswer screen_overlay_sample(ScreenState& state, uint64_t session_id, uint64_t monitor_index, uint32_t x,
                                uint32_t y) {
  // Sampling leaves the session open, so a page can call it repeatedly as the pointer moves.
  return with_session(state, session_id, monitor_index, ScreenSelectionMode::PickColor,
                      [&](std::optional<ScreenSession>&, const MonitorCapture& m) -> IpcAnswer {
                        auto color = pixel_color_hex(m, x, y);
                        if (!color.ok()) return fail_with(color);
                        return screen_color_json(color.value());
                      });
}

IpcAnswer screen_overlay_pick(ScreenState& state, uint64_t session_id, uint64_t monitor_index, uint32_t x,
                              uint32_t y) {
  return with_session(state, session_id, monitor_index, ScreenSelectionMode::PickColor,
                      [&](std::optional<ScreenSession>& field, const MonitorCapture& m) -> IpcAnswer {
                        // Checked before the session is completed, so a point outside the monitor
                        // returns an error and the user can still pick again.
                        auto inside = color_picker_bounds_error(m.frame_width, m.frame_height, x, y);
                        if (!inside.ok()) return fail_with(inside);
                        ScreenSelection sel{ScreenSelection::Kind::Pick, monitor_index, x, y, 0, 0};
                        auto done = complete_screen_selection(field, sel);
                        if (!done.ok()) return fail_with(done);
                        return JsonValue::make_null();
                      });
}

IpcAnswer screen_overlay_capture(ScreenState& state, uint64_t session_id, uint64_t monitor_index, uint32_t x,
                                 uint32_t y, uint32_t width, uint32_t height) {
  return with_session(state, session_id, monitor_index, ScreenSelectionMode::CaptureArea,
                      [&](std::optional<ScreenSession>& field, const MonitorCapture& m) -> IpcAnswer {
                        // A rectangle that is too small or out of bounds is refused while the
                        // session is still open, so the page can send another one.
                        auto valid = validate_capture_selection(m.frame_width, m.frame_height, x, y, width, height);
                        if (!valid.ok()) return fail_with(valid);
                        ScreenSelection sel{ScreenSelection::Kind::Capture, monitor_index, x, y, width, height};
                        auto done = complete_screen_selection(field, sel);
                        if (!done.ok()) return fail_with(done);
                        return JsonValue::make_null();
                      });
}

IpcAnswer screen_overlay_cancel(ScreenState& state, uint64_t session_id) {
  // Cancelling needs only the session id: it works in either mode and does not depend on frames or
  // a monitor. The boolean from the state is passed on as the answer.
  auto taken = state.take_selection(session_id);
  if (!taken.ok()) return fail_with(taken);
  return JsonValue::make_bool(taken.value());
}

void screen_pick_color_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto copy = read_copy_option("screen_pick_color", args.optional_record(0), "struct PickColorOptions");
  // Malformed options are answered here, before any session starts or an overlay appears.
  if (!copy.ok()) return call.responder.fail(std::move(copy).error());
  call.responder.respond(screen_pick_color(screen_services(), copy.value()));
}

void screen_capture_area_command(CommandEnv&, ArgList& args, CommandCall& call) {
  auto copy = read_copy_option("screen_capture_area", args.optional_record(0), "struct CaptureAreaOptions");
  if (!copy.ok()) return call.responder.fail(std::move(copy).error());
  call.responder.respond(screen_capture_area(screen_services(), copy.value()));
}

void screen_overlay_sample_command(CommandEnv&, ArgList& args, CommandCall& call) {
  // The page's point is used as sent, without the pointer note that picking applies.
  call.responder.respond(
      screen_overlay_sample(screen_services().state, args.u64(0), args.u64(1), args.u32(2), args.u32(3)));
}

IpcAnswer screen_overlay_pick_from(ScreenServices& services, std::string_view calling_label, uint64_t session_id,
                                   uint64_t monitor_index, uint32_t x, uint32_t y) {
  // At scale 2, a page point with x 100 and a noted release at 101 both lie in CSS pixel 50, so
  // 101 is picked. A release at 102 lies in CSS pixel 51, and the page's point is kept. Both axes
  // must agree.
  const OverlayPoint p =
      exact_pick_point({x, y}, calling_overlay_note(services.overlays, calling_label, session_id, monitor_index));
  return screen_overlay_pick(services.state, session_id, monitor_index, p.x, p.y);
}

IpcAnswer screen_overlay_capture_from(ScreenServices& services, std::string_view calling_label, uint64_t session_id,
                                      uint64_t monitor_index, uint32_t x, uint32_t y, uint32_t width,
                                      uint32_t height) {
  // At scale 2, a page rectangle with x 100 and width 50 has edges 100 and 150. A press at 101 and
  // a release at 151 lie in the same CSS pixels, 50 and 75, so the capture starts at 101 with
  // width 50. If either axis disagrees, the page's whole rectangle is used.
  const OverlayRect r = exact_capture_rect(
      {x, y, width, height}, calling_overlay_note(services.overlays, calling_label, session_id, monitor_index));
  return screen_overlay_capture(services.state, session_id, monitor_index, r.x, r.y, r.width, r.height);
}

void screen_overlay_pick_command(CommandEnv&, ArgList& args, CommandCall& call) {
  // The label is taken from the window the call arrived through, not from the arguments, so it
  // cannot be chosen by the page. A call without a window has an empty label.
  const std::string label = call.window ? call.window->label() : std::string();
  call.responder.respond(
      screen_overlay_pick_from(screen_services(), label, args.u64(0), args.u64(1), args.u32(2), args.u32(3)));
}

void screen_overlay_capture_command(CommandEnv&, ArgList& args, CommandCall& call) {
  const std::string label = call.window ? call.window->label() : std::string();
  call.responder.respond(screen_overlay_capture_from(screen_services(), label, args.u64(0), args.u64(1),
                                                     args.u32(2), args.u32(3), args.u32(4), args.u32(5)));
}

void screen_overlay_cancel_command(CommandEnv&, ArgList& args, CommandCall& call) {
  call.responder.respond(screen_overlay_cancel(screen_services().state, args.u64(0)));
}

}  // namespace qx
