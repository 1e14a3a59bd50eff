/*
 * Connects the screen tools to the desktop shell, a table of C functions. Small adapters turn its
 * monitors, overlay windows and image clipboard into the interfaces the session code works with,
 * and wire_screen_tools puts them into the process's ScreenServices, which must happen before a
 * session can open overlays. Where a shell call can fail with a message, a nonzero return or a
 * null handle becomes an error Result holding the text from a local buffer. The adapters keep the
 * table's pointer without owning it, so the table must outlive them.
 */
#include "app/api/screen/shell_screen.h"

#include <cstdlib>

#include "app/api/clipboard.h"
#include "app/commands/bridge.h"
#include "app/api/screen/screen_commands.h"
#include "io/blocking_pool.h"

namespace qx {

namespace {

// Size of the buffer for one error text. The buffers start zeroed, so a call that writes nothing
// gives an empty message.
constexpr size_t kErrLen = 512;

// Logical units of one monitor: RandR's physical rectangle divided by the
// GDK scale (an integer on X11), rounded down.
class ShellMonitor final : public ScreenMonitor {
 public:
  // Borrows the capture handle, which ShellCaptureLib closes in its destructor, so a monitor must
  // not be used after its library object is gone.
  ShellMonitor(const QxShellApi* api, void* capture, QxShellMonitor m, int32_t scale)
      : api_(api), capture_(capture), m_(m), scale_(scale) {}
  Result<int32_t, std::string> x() override { return logical_of_physical(m_.x, scale_); }
  Result<int32_t, std::string> y() override { return logical_of_physical(m_.y, scale_); }
  // At scale 2 a monitor 2561 pixels wide reports 1280.
  Result<uint32_t, std::string> width() override { return uint32_t(logical_of_physical(int32_t(m_.width), scale_)); }
  Result<uint32_t, std::string> height() override { return uint32_t(logical_of_physical(int32_t(m_.height), scale_)); }
  Result<float, std::string> scale_factor() override { return float(scale_); }
  Result<bool, std::string> is_primary() override { return m_.primary != 0; }
  // The image keeps the physical size, so with a scale above 1 it is larger than width() and
  // height() say.
  Result<RgbaImage, std::string> capture() override {
    char e[kErrLen] = {};
    uint8_t* pixels = nullptr;
    if (api_->screen_capture_image(capture_, &m_, &pixels, e, sizeof e) != 0) return err(std::string(e));
    RgbaImage image;
    image.width = m_.width;
    image.height = m_.height;
    // The cast comes first so the whole product is computed as size_t; 3840 by 2160 needs 33177600
    // bytes. The pixels are copied because the buffer belongs to the shell and must go back
    // through its free_pixels.
    image.rgba.assign(pixels, pixels + size_t(m_.width) * m_.height * 4);
    api_->free_pixels(pixels);
    return image;
  }

 private:
  const QxShellApi* api_;
  void* capture_;
  QxShellMonitor m_;
  int32_t scale_;
};

// Owns the shell's capture handle. It is opened by the first monitors() call, reused by later ones
// and by the monitors handed out, and closed in the destructor if it was ever opened.
class ShellCaptureLib final : public ScreenCaptureLib {
 public:
  ShellCaptureLib(const QxShellApi* api, int32_t scale) : api_(api), scale_(scale) {}
  ~ShellCaptureLib() override {
    if (capture_ != nullptr) api_->screen_capture_close(capture_);
  }
  Result<std::vector<std::unique_ptr<ScreenMonitor>>, std::string> monitors() override {
    char e[kErrLen] = {};
    if (capture_ == nullptr) capture_ = api_->screen_capture_open(e, sizeof e);
    if (capture_ == nullptr) return err(std::string(e));
    // One more than the capture takes, so that too many are seen as such.
    QxShellMonitor found[kMaxCaptureMonitors + 1];
    size_t count = 0;
    if (api_->screen_capture_monitors(capture_, found, kMaxCaptureMonitors + 1, &count, e, sizeof e) != 0)
      return err(std::string(e));
    std::vector<std::unique_ptr<ScreenMonitor>> out;
    for (size_t i = 0; i < count; ++i) {
      // count may be larger than the array. The entries past its end are filled with empty
      // monitors, so the list keeps the reported length without reading beyond found.
      QxShellMonitor m = i < kMaxCaptureMonitors + 1 ? found[i] : QxShellMonitor{};
      out.push_back(std::make_unique<ShellMonitor>(api_, capture_, m, scale_));
    }
    return out;
  }

 private:
  const QxShellApi* api_;
  int32_t scale_;
  void* capture_ = nullptr;
};

// Passes each window call on to the shell under the window's label. It keeps no list of windows,
// so what exists is asked of the shell each time.
class ShellOverlayHost final : public ScreenOverlayHost {
 public:
  ShellOverlayHost(const QxShellApi* api, std::string relay) : api_(api), relay_(std::move(relay)) {}
  Result<void, std::string> build(OverlayWindowSpec spec) override {
    // These pointers, like the others put into the shell's spec, borrow from spec and relay_. They
    // hold only until build returns, so the strings must not change before overlay_create is done.
    std::vector<const char*> scripts;
    for (const std::string& s : spec.scripts) scripts.push_back(s.c_str());
    // The overlay page is local: only qx://app documents get the relay.
    static const char* const kHosts[] = {"qx://app/*"};
    // The callback goes on the heap because the window outlives this call. Once the window is
    // created, call_gone frees it; if creation fails it is deleted here, so the shell must not
    // call it after reporting a failure.
    auto* gone = new std::function<void()>(std::move(spec.on_gone));
    QxShellOverlaySpec c{spec.label.c_str(),
                         spec.title.c_str(),
                         spec.url.c_str(),
                         spec.data_dir ? spec.data_dir->c_str() : nullptr,
                         scripts.data(),
                         scripts.size(),
                         relay_.c_str(),
                         kHosts,
                         1,
                         &call_gone,
                         gone,
                         spec.deny_network ? 1 : 0,
                         {}};
    // The backdrop is passed only when the buffer holds exactly four bytes per pixel, since the
    // shell gets a bare pointer and the two sizes. Otherwise the field stays zeroed and the
    // overlay is created without one.
    if (const MonitorCapture* m = spec.backdrop;
        m != nullptr && m->frame.size() == size_t(m->frame_width) * m->frame_height * 4)
      c.backdrop = {m->frame_width, m->frame_height, m->frame.data()};
    char e[kErrLen] = {};
    if (api_->overlay_create(&c, e, sizeof e) != 0) {
      delete gone;
      return err(std::string(e));
    }
    return {};
  }
  Result<void, std::string> set_position(const std::string& label, int32_t x, int32_t y) override {
    char e[kErrLen] = {};
    if (api_->overlay_move(label.c_str(), x, y, e, sizeof e) != 0) return err(std::string(e));
    return {};
  }
  Result<void, std::string> set_size(const std::string& label, uint32_t w, uint32_t h) override {
    char e[kErrLen] = {};
    if (api_->overlay_resize(label.c_str(), w, h, e, sizeof e) != 0) return err(std::string(e));
    return {};
  }
  Result<void, std::string> show(const std::string& label) override {
    char e[kErrLen] = {};
    if (api_->overlay_show(label.c_str(), e, sizeof e) != 0) return err(std::string(e));
    return {};
  }
  void focus(const std::string& label) override { api_->overlay_focus(label.c_str()); }
  void close(const std::string& label) override { api_->overlay_close(label.c_str()); }
  std::optional<OverlayPointerNote> pointer_note(const std::string& label) override {
    QxShellOverlayPointer p{};
    // A scale below 1 counts as no note, which also keeps a negative number out of the unsigned
    // field.
    if (api_->overlay_pointer(label.c_str(), &p) != 0 || p.scale < 1) return std::nullopt;
    OverlayPointerNote note;
    note.scale = uint32_t(p.scale);
    note.width = p.width;
    note.height = p.height;
    // Press and release are copied separately, as a note may have the one without the other. A
    // missing one is left unset, not reported as point 0, 0.
    if (p.has_press) note.press = PhysicalPoint{p.press_x, p.press_y};
    if (p.has_release) note.release = PhysicalPoint{p.release_x, p.release_y};
    return note;
  }
  std::vector<std::string> window_labels() override {
    std::string buf(256, '\0');
    // The shell returns the size it needs. If that is 300 for the 256-byte buffer, the buffer
    // grows to 300 and the question is asked again, in a loop because windows may have appeared in
    // between.
    for (;;) {
      size_t need = api_->window_labels(buf.data(), buf.size());
      if (need <= buf.size()) {
        buf.resize(need);
        break;
      }
      buf.assign(need, '\0');
    }
    std::vector<std::string> out;
    // Labels are separated by newlines. "a\nb" gives two labels, a newline at the end adds no
    // empty one, and an empty buffer gives an empty list.
    for (size_t at = 0; at < buf.size();) {
      size_t end = buf.find('\n', at);
      if (end == std::string::npos) end = buf.size();
      out.push_back(buf.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

 private:
  // Receives the pointer allocated in build and frees it after the call, so the shell may call
  // this only once per window.
  static void call_gone(void* data) {
    auto* gone = static_cast<std::function<void()>*>(data);
    if (*gone) (*gone)();
    delete gone;
  }
  const QxShellApi* api_;
  std::string relay_;
};

class ShellClipboard final : public ScreenClipboard {
 public:
  explicit ShellClipboard(const QxShellApi* api) : api_(api) {}
  Result<void, std::string> write_text(const std::string& text) override { return write_clipboard_text(text); }
  Result<void, std::string> write_image(uint32_t w, uint32_t h, std::vector<uint8_t> rgba) override {
    // Held during the shell call so that the image write doesn't overlap with other clipboard
    // writes that take this mutex.
    std::lock_guard lock(clipboard_write_mutex());
    char e[kErrLen] = {};
    if (api_->clipboard_set_image(w, h, rgba.data(), e, sizeof e) != 0) return err(std::string(e));
    return {};
  }

 private:
  const QxShellApi* api_;
};

}  // namespace

// The library object lives for this one call, so the capture handle is closed on success and on
// error alike. The returned captures hold their own pixels and don't need it.
Result<std::vector<MonitorCapture>, std::string> capture_with_shell(const QxShellApi* api, int32_t scale) {
  ShellCaptureLib lib(api, scale);
  return capture_monitors_blocking(lib, [](const char* name) { return std::getenv(name); });
}

void wire_screen_tools(DesktopShell& shell, std::string overlay_relay) {
  ScreenServices& s = screen_services();
  const QxShellApi* api = shell.api;
  // Neither adapter is deleted: the services that point to them last until the process ends.
  s.overlays = new ShellOverlayHost(api, std::move(overlay_relay));
  s.clipboard = new ShellClipboard(api);
  s.overlay_scripts = {with_page_channel(screen_overlay_bridge_template())};
  // The shell is kept by address and asked again at each call, so it must outlive every session.
  DesktopShell* where = &shell;
  s.data_dir = [where] { return where->main_webview_data_dir(); };
  // The pool is looked up for each job. A missing pool and a refused job both come back as errors,
  // which capture_on_pool reports without waiting.
  s.offer_blocking = [](std::function<void()> job) -> Result<void, std::string> {
    auto pool = blocking_pool();
    if (!pool.ok()) return err(pool.error());
    if (auto offered = pool.value()->offer(std::move(job)); !offered.ok()) return err(offered.error());
    return {};
  };
  s.capture = [api]() -> Result<std::vector<MonitorCapture>, std::string> {
    // Refused before the display is touched, the scale query included.
    EnvReader env = [](const char* name) { return std::getenv(name); };
    if (native_wayland_session(env)) return err(std::string(kWaylandRefusal));
    int32_t scale = 1;
    char e[kErrLen] = {};
    if (api->screen_scale_factor(&scale, e, sizeof e) != 0) return err("Failed to read monitor scale factor: " + std::string(e));
    // The scale divides every monitor coordinate, so zero or a negative value is refused before it
    // gets there.
    if (scale < 1) return err(std::string("Monitor scale factor is invalid"));
    return capture_with_shell(api, scale);
  };
}

}  // namespace qx
