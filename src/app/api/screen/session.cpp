/*
 * Runs one screen selection from start to finish on the calling thread. The session slot is
 * claimed under the selector lock, the monitors are captured on the blocking pool, the frames are
 * stored in the session, and one overlay per monitor is built, then shown. The thread then waits
 * on a one-shot channel whose sender sits in the shared session, where a pick, a capture, a cancel
 * or a vanished window takes it out, so the first answer wins. Afterwards the overlays are closed
 * and the slot is cleared. The lock is held for short steps and not while capturing or waiting.
 */
#include "app/api/screen/session.h"

#include <exception>
#include <thread>

#include "url/url.h"
#include "vm/permissions.h"

namespace qx {

namespace {

constexpr std::chrono::milliseconds kSettle{30};
constexpr std::chrono::milliseconds kClosePoll{10};
// With the 10 ms pause, a window that doesn't go away holds the session back by about 200 ms of
// sleep.
constexpr int kClosePollRounds = 20;

std::string corrupted() { return std::string(kScreenStateCorrupted); }

// What the pool job sends back. A capture that returned, with frames or with its own error, fills
// result; one that threw leaves result empty and puts its text in crash.
struct CaptureJobEnd {
  std::optional<Result<std::vector<MonitorCapture>, std::string>> result;
  std::string crash;  // the job threw
};

// The capture on the blocking pool; this thread waits for it.
Result<std::vector<MonitorCapture>, std::string> capture_on_pool(ScreenSessionEnv& env) {
  auto [sender, receiver] = OneShot<CaptureJobEnd>::make();
  // std::function needs copyable captures, so the sender goes into a shared_ptr. This thread's
  // reference must be dropped before the wait: while it lives, a job destroyed without running
  // would not close the channel and the wait would not end.
  auto holder = std::make_shared<OneShot<CaptureJobEnd>::Sender>(std::move(sender));
  MonitorCaptureJob capture = env.capture;
  // The job owns copies of all it uses and refers to nothing on this stack. Exceptions are turned
  // into text here, so the waiting thread gets an answer in that case too.
  std::function<void()> job = [holder, capture] {
    CaptureJobEnd end;
    try {
      end.result.emplace(capture());
    } catch (const std::exception& e) {
      end.crash = e.what();
    } catch (...) {
      end.crash = "unknown exception";
    }
    holder->send(std::move(end));
  };
  auto offered = env.offer_blocking(std::move(job));
  holder.reset();  // a refused or dropped job closes the channel
  if (!offered.ok()) return err("Screen capture task ended unexpectedly: " + offered.error());
  std::optional<CaptureJobEnd> end = receiver.wait();
  if (!end) return err(std::string("Screen capture task ended unexpectedly: the job was dropped"));
  if (!end->result) return err("Screen capture task ended unexpectedly: " + end->crash);
  return std::move(*end->result);
}

// Must come before the first overlay is built, because captured_frame refuses while frames is
// null. The id check keeps frames out of a session that isn't theirs, and frames once installed
// are not replaced.
Result<void, std::string> install_frames(ScreenState& state, uint64_t id, ScreenFrames frames) {
  auto guard = state.lock_selector();
  if (!guard) return err(corrupted());
  auto& session = (*guard)->session;
  if (!session) return err(std::string("Screen-selection session has ended"));
  if (session->id != id) return err(std::string("Screen-selection session has expired"));
  if (session->frames) return err(std::string("Captured frames are already installed for the screen-selection session"));
  session->frames = std::move(frames);
  return {};
}

// Finds a session's windows by label instead of by a list kept here, so it also sees one that was
// built but not recorded. The prefix ends with a dash, so session 1 doesn't match the windows of
// session 12.
std::vector<std::string> overlays_of(ScreenOverlayHost& overlays, uint64_t id) {
  const std::string prefix = overlay_label_prefix(id);
  std::vector<std::string> out;
  for (std::string& label : overlays.window_labels())
    if (label.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(label));
  return out;
}

// Builds one hidden overlay and fits it to its monitor. The label is added to created only when
// everything worked. If placing or sizing fails, this window and the earlier ones are asked to
// close; waiting until they are gone is left to the caller.
Result<void, std::string> create_overlay(ScreenSessionEnv& env, uint64_t id, ScreenSelectionMode mode,
                                         const MonitorCapture& monitor, std::vector<std::string>& created) {
  OverlayWindowSpec spec;
  spec.label = overlay_label(id, monitor.index);
  spec.url = overlay_url(id, monitor.index, mode);
  if (auto parsed = parse_url(spec.url); !parsed.ok())
    return err("Failed to construct the screen-selector URL: " + parsed.error());
  spec.title = std::string(kOverlayTitle);
  spec.scripts = env.overlay_scripts;
  spec.data_dir = env.data_dir;
  // Points into the shared frames, which run_claimed keeps alive while the window is being built.
  spec.backdrop = &monitor;
  spec.deny_network = !require_capability(Capability::Http).ok();
  ScreenState* state = &env.state;
  // The window may outlast the session, since waiting for it to close has a limit. The callback
  // therefore holds the state's address and the id, not env, and the state must outlive the
  // windows. For a session already answered or cleared, the call has no effect.
  spec.on_gone = [state, id] { (void)state->take_selection(id); };
  // Copied first because spec is moved into build on the next line.
  const std::string label = spec.label;
  if (auto built = env.overlays.build(std::move(spec)); !built.ok())
    return err("Failed to create the screen-selection overlay: " + built.error());
  auto placed = env.overlays.set_position(label, monitor.x, monitor.y);
  std::optional<std::string> failure;
  if (!placed.ok()) {
    failure = "Failed to set the screen-selection overlay position: " + placed.error();
  } else if (auto sized = env.overlays.set_size(label, monitor.width, monitor.height); !sized.ok()) {
    failure = "Failed to set the screen-selection overlay size: " + sized.error();
  }
  if (failure) {
    env.overlays.close(label);
    for (const std::string& earlier : created) env.overlays.close(earlier);
    return err(std::move(*failure));
  }
  created.push_back(label);
  return {};
}

// The frames' monitor of an overlay: its label ends with "-" and the index.
const MonitorCapture* monitor_of_label(const std::vector<MonitorCapture>& frames, const std::string& label) {
  const size_t dash = label.rfind('-');
  if (dash == std::string::npos || dash + 1 == label.size()) return nullptr;
  uint64_t index = 0;
  for (size_t i = dash + 1; i < label.size(); ++i) {
    // The limit is tested before the multiplication so that index can't wrap: the largest value
    // let through, times 10 plus 9, still fits in 64 bits. For "qx-screen-overlay-7-2" the loop
    // reads 2.
    if (label[i] < '0' || label[i] > '9' || index > (UINT64_MAX - 9) / 10) return nullptr;
    index = index * 10 + uint64_t(label[i] - '0');
  }
  for (const MonitorCapture& m : frames)
    if (m.index == index) return &m;
  return nullptr;
}

// The part of a session after its slot is claimed. It doesn't clear the slot on any path;
// run_screen_session does so once this returns.
Result<ScreenSessionOutcome, std::string> run_claimed(ScreenSessionEnv& env, ScreenSelectionMode mode, uint64_t id,
                                                      OneShot<ScreenSelection>::Receiver& receiver) {
  QX_TRY(captured, capture_on_pool(env));
  // Shared and const, so overlay commands can read the pixels without a copy and without holding
  // the lock.
  ScreenFrames frames = std::make_shared<const std::vector<MonitorCapture>>(std::move(captured));
  QX_TRY_VOID(install_frames(env.state, id, frames));

  std::vector<std::string> created;
  for (const MonitorCapture& monitor : *frames) {
    if (auto made = create_overlay(env, id, mode, monitor, created); !made.ok()) {
      // Looks the windows up by prefix, because the one that failed is not in created.
      close_overlays_and_wait(env.overlays, overlays_of(env.overlays, id));
      return err(std::move(made).error());
    }
  }
  // Showing starts only when every overlay exists, so a failure while building leaves no monitor
  // covered.
  for (const std::string& label : created) {
    if (auto shown = env.overlays.show(label); !shown.ok()) {
      close_overlays_and_wait(env.overlays, created);
      return err("Failed to show the screen-selection overlay: " + shown.error());
    }
  }
  // The overlay of the primary monitor takes the keyboard; with none marked
  // primary the first one does: a window manager leaves the focus on the
  // main window otherwise, and Escape would never reach an overlay.
  std::string focus = created.empty() ? std::string() : created.front();
  for (const std::string& label : created) {
    const MonitorCapture* m = monitor_of_label(*frames, label);
    if (m != nullptr && m->primary) {
      focus = label;
      break;
    }
  }
  if (!focus.empty()) env.overlays.focus(focus);

  // A cancel arrives as a selection of kind Cancelled. Nothing arrives only when the sender was
  // destroyed without sending, which is reported as an error.
  std::optional<ScreenSelection> selection = receiver.wait();
  if (!selection) {
    close_overlays_and_wait(env.overlays, created);
    return err(std::string("Screen-selection session was interrupted unexpectedly"));
  }
  // The page's last paint and the pointer's release settle before the windows go.
  std::this_thread::sleep_for(kSettle);
  close_overlays_and_wait(env.overlays, created);
  // A cancelled session is a success here too, so the caller has to look at the selection's kind
  // before using its coordinates.
  return ScreenSessionOutcome{std::move(frames), *selection};
}

}  // namespace

// The word ends up in the overlay URL as its mode parameter.
std::string_view screen_mode_word(ScreenSelectionMode mode) {
  return mode == ScreenSelectionMode::CaptureArea ? "capture_area" : "pick_color";
}

// Cancels by sending a default selection, whose kind is Cancelled. The sender leaves the session
// under the lock, so a completion and a cancel can't both answer. The session itself stays in its
// slot until the waiting thread clears it.
Result<bool, std::string> ScreenState::take_selection(uint64_t session_id) {
  std::optional<OneShot<ScreenSelection>::Sender> sender;
  {
    auto guard = lock_selector();
    if (!guard) return err(corrupted());
    auto& session = (*guard)->session;
    if (!session || session->id != session_id) return false;
    sender = std::move(session->sender);
    session->sender.reset();
    if (sender) sender->send(ScreenSelection{});
  }
  return true;
}

// Tells a session that is over from one replaced by a newer id. The pointer leads into the
// optional, so it is good only while the lock is held.
Result<ScreenSession*, std::string> check_screen_session(std::optional<ScreenSession>& session, uint64_t id) {
  if (!session) return err(std::string("Screen-selection session has ended"));
  if (session->id != id) return err(std::string("Screen-selection session has expired"));
  return &*session;
}

// Doesn't compare ids, so check_screen_session has to come first under the same lock. Taking the
// sender out makes a second completion fail with the channel error.
Result<void, std::string> complete_screen_selection(std::optional<ScreenSession>& session,
                                                    ScreenSelection selection) {
  if (!session) return err(std::string("Screen-selection session has ended"));
  std::optional<OneShot<ScreenSelection>::Sender> sender = std::move(session->sender);
  // A moved-from optional still counts as holding a value, so it is emptied by hand.
  session->sender.reset();
  if (!sender) return err(std::string("Screen-selection completion channel is unavailable"));
  sender->send(selection);
  return {};
}

// Returns a shared owner: the caller can release the lock and go on reading even after the session
// is cleared.
Result<ScreenFrames, std::string> captured_frame(const ScreenSession& session) {
  if (!session.frames) return err(std::string("Screen capture is not complete"));
  return session.frames;
}

// Relies on each monitor's index being its position in the vector. The range test comes first, so
// an index from the page can't read past the end.
Result<const MonitorCapture*, std::string> monitor_by_index(const std::vector<MonitorCapture>& frames,
                                                            uint64_t index) {
  if (index >= frames.size() || frames[index].index != index) return err(std::string("Monitor index is invalid"));
  return &frames[index];
}

void clear_screen_session(ScreenState& state, uint64_t id) {
  // Declared before the guard and so destroyed after it: the session's sender and its share of the
  // frames are released once the lock is free.
  std::optional<ScreenSession> gone;
  auto guard = state.lock_selector();
  if (!guard) return;
  if ((*guard)->session && (*guard)->session->id == id) {
    gone = std::move((*guard)->session);
    (*guard)->session.reset();
  }
}

std::string overlay_label_prefix(uint64_t session_id) {
  return "qx-screen-overlay-" + std::to_string(session_id) + "-";
}

std::string overlay_label(uint64_t session_id, uint64_t monitor_index) {
  return overlay_label_prefix(session_id) + std::to_string(monitor_index);
}

std::string overlay_url(uint64_t session_id, uint64_t monitor_index, ScreenSelectionMode mode) {
  return "qx://app/" + std::string(kOverlayPagePath) + "#session_id=" + std::to_string(session_id) +
         "&monitor_index=" + std::to_string(monitor_index) + "&mode=" + std::string(screen_mode_word(mode));
}

// Gives up silently when the rounds run out. With no labels it returns in the first round without
// sleeping.
void close_overlays_and_wait(ScreenOverlayHost& overlays, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) overlays.close(label);
  for (int round = 0; round < kClosePollRounds; ++round) {
    bool any = false;
    for (const std::string& label : overlays.window_labels()) {
      for (const std::string& ours : labels) any = any || label == ours;
    }
    if (!any) return;
    std::this_thread::sleep_for(kClosePoll);
  }
}

Result<ScreenSessionOutcome, std::string> run_screen_session(ScreenSessionEnv& env, ScreenSelectionMode mode) {
  uint64_t id;
  std::optional<OneShot<ScreenSelection>::Receiver> receiver;
  {
    auto guard = env.state.lock_selector();
    if (!guard) return err(corrupted());
    ScreenSelectorFields& fields = **guard;
    if (fields.session) return err(std::string("A screen color-picker or capture session is already in progress"));
    // Id 0 is not handed out. After the largest 64-bit value, id + 1 wraps to 0 and 1 is stored
    // instead; normally 5 is used and 6 is stored.
    id = fields.next_session_id == 0 ? 1 : fields.next_session_id;
    fields.next_session_id = id + 1 == 0 ? 1 : id + 1;
    auto [sender, rx] = OneShot<ScreenSelection>::make();
    receiver.emplace(std::move(rx));
    ScreenSession session;
    session.sender.emplace(std::move(sender));
    session.id = id;
    session.mode = mode;
    fields.session.emplace(std::move(session));
  }
  // The lock must be free by now, since install_frames and the overlay commands take it.
  auto outcome = run_claimed(env, mode, id, *receiver);
  clear_screen_session(env.state, id);
  return outcome;
}

}  // namespace qx
