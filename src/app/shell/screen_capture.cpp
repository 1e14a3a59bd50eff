// The screen tools' capture: RandR 1.5 monitors and their images from the X
// server, on the blocking thread that asks, over a connection of its own
// (xcb connections are not the GUI loop's and need no lock of it).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "app/shell/screen_capture.h"

namespace {

// Serves monitor rectangles and RGBA pictures of the root window to callers that hold this struct
// as an opaque handle. Opening connects, picks the screen, checks its pixel layout and records
// which extensions answered; the later calls rely on those results without asking again. An image
// request takes a monitor rectangle and tries shared memory first, then plain GetImage. Failures
// return null or 1 with a text in the caller's buffer. Closing comes last, since it ends the
// connection and frees the struct.
struct Capture {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  bool randr15 = false;
  bool shm = false;
};

// A null or zero-length buffer drops the message; a longer text is cut to fit and still
// terminated.
void set_err(char* err, size_t len, const std::string& message) {
  if (err != nullptr && len > 0) std::snprintf(err, len, "%s", message.c_str());
}

// Code 0 means that no error came from the server, as when the connection broke before a reply.
std::string x_error(const xcb_generic_error_t* e, const char* what) {
  return std::string(what) + " failed with X error " + std::to_string(e ? e->error_code : 0);
}

// The root's pixels must be 32 bits: BGRX on little-endian servers.
bool root_is_32bpp(const Capture& c) {
  const xcb_setup_t* setup = xcb_get_setup(c.conn);
  // Depth and storage size differ: a root of depth 24 is usually stored in 32 bits per pixel, so
  // the format listed for the depth decides.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == c.screen->root_depth) return it.data->bits_per_pixel == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  return false;
}

// The fourth source byte may be mere padding, so alpha is set to opaque: 1, 2, 3, 0 becomes 3, 2,
// 1, 255.
void bgrx_to_rgba(const uint8_t* src, uint8_t* dst, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    dst[4 * i] = src[4 * i + 2];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 2] = src[4 * i];
    dst[4 * i + 3] = 255;
  }
}

// On false nothing has been written to out, and why may still be empty; the caller then falls back
// to image_by_get.
bool image_by_shm(Capture& c, const QxShellMonitor& m, uint8_t* out, std::string& why) {
  const size_t bytes = size_t(m.width) * m.height * 4;
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* mem = shmat(id, nullptr, SHM_RDONLY);
  // Marking the segment now means it can't outlive the processes using it. Linux still lets the
  // server attach by id below, as long as this side stays attached.
  shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
  if (mem == reinterpret_cast<void*>(-1)) return false;
  xcb_shm_seg_t seg = xcb_generate_id(c.conn);
  // Waits for the server's verdict, since an attach can be refused, for instance by a server on
  // another machine. The final 0 asks for write access: the server fills the segment while this
  // side only reads it.
  xcb_generic_error_t* e = xcb_request_check(c.conn, xcb_shm_attach_checked(c.conn, seg, uint32_t(id), 0));
  bool ok = e == nullptr;
  free(e);
  if (ok) {
    auto* reply = xcb_shm_get_image_reply(
        c.conn,
        xcb_shm_get_image(c.conn, c.screen->root, int16_t(m.x), int16_t(m.y), uint16_t(m.width), uint16_t(m.height),
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        &e);
    // The reply carries no pixels; its arrival tells that the server has filled the segment, so
    // mem must not be read earlier.
    ok = reply != nullptr;
    if (ok) bgrx_to_rgba(static_cast<const uint8_t*>(mem), out, size_t(m.width) * m.height);
    else why = x_error(e, "ShmGetImage");
    free(reply);
    free(e);
    xcb_shm_detach(c.conn, seg);
    // The detach has no reply to wait for and could linger in the output buffer, keeping the
    // segment's memory in use.
    xcb_flush(c.conn);
  }
  shmdt(mem);
  return ok;
}

// Plain GetImage, in bands: one reply stays well under the request limit.
bool image_by_get(Capture& c, const QxShellMonitor& m, uint8_t* out, std::string& why) {
  const uint32_t max_bytes = 4u << 20;
  // A width of 1920 takes 7680 bytes a row, so a band holds 546 rows and a height of 1080 needs
  // two requests, of 546 and 534 rows.
  const uint32_t band = m.width == 0 ? m.height : std::max<uint32_t>(1, max_bytes / (m.width * 4));
  for (uint32_t row = 0; row < m.height; row += band) {
    uint32_t rows = std::min(band, m.height - row);
    xcb_generic_error_t* e = nullptr;
    auto* reply = xcb_get_image_reply(
        c.conn,
        xcb_get_image(c.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c.screen->root, int16_t(m.x), int16_t(m.y + int32_t(row)),
                      uint16_t(m.width), uint16_t(rows), ~0u),
        &e);
    if (reply == nullptr) {
      why = x_error(e, "GetImage");
      free(e);
      return false;
    }
    size_t want = size_t(m.width) * rows * 4;
    // Checked before converting, which would otherwise read past the end of the reply.
    if (size_t(xcb_get_image_data_length(reply)) < want) {
      free(reply);
      why = "GetImage returned a short image";
      return false;
    }
    // Bands land one after another in out: with the width above, the second starts at byte
    // 4193280.
    bgrx_to_rgba(xcb_get_image_data(reply), out + size_t(row) * m.width * 4, size_t(m.width) * rows);
    free(reply);
  }
  return true;
}

}  // namespace

void* qx_screen_capture_open(char* err, size_t err_len) {
  int number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &number);
  // xcb_connect returns an object even on failure, and that object must be disconnected too.
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    const char* display = std::getenv("DISPLAY");
    set_err(err, err_len, std::string("cannot open display `") + (display ? display : "") + "`");
    return nullptr;
  }
  auto* c = new Capture;
  c->conn = conn;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // The display name selects the screen: ":0.1" gives number 1, so one step is taken.
  for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
  c->screen = it.data;
  if (c->screen == nullptr || !root_is_32bpp(*c)) {
    set_err(err, err_len, "the screen's pixel format is not 32-bit BGRX");
    // The struct owns the connection by now, so closing it releases both.
    qx_screen_capture_close(c);
    return nullptr;
  }
  // This reply belongs to the connection and must not be freed, unlike the version replies.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn, &xcb_randr_id);
  if (randr != nullptr && randr->present) {
    auto* v = xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr);
    // The monitors request came with RandR 1.5, so 1.4 or a missing reply selects the whole-screen
    // answer.
    c->randr15 = v != nullptr && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    free(v);
  }
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn, &xcb_shm_id);
  if (shm != nullptr && shm->present) {
    auto* v = xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr);
    c->shm = v != nullptr;
    free(v);
  }
  return c;
}

int qx_screen_capture_monitors(void* capture, QxShellMonitor* out, size_t capacity, size_t* count, char* err,
                               size_t err_len) {
  auto* c = static_cast<Capture*>(capture);
  *count = 0;
  if (!c->randr15) {
    // Without monitors the whole screen is the one monitor.
    if (capacity > 0) out[0] = {0, 0, c->screen->width_in_pixels, c->screen->height_in_pixels, 1};
    *count = 1;
    return 0;
  }
  xcb_generic_error_t* e = nullptr;
  auto* reply = xcb_randr_get_monitors_reply(c->conn, xcb_randr_get_monitors(c->conn, c->screen->root, 1), &e);
  if (reply == nullptr) {
    set_err(err, err_len, x_error(e, "RRGetMonitors"));
    free(e);
    return 1;
  }
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
    if (*count < capacity)
      out[*count] = {it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary ? 1 : 0};
    // Counts monitors beyond the capacity as well: with room for one and three present, one is
    // stored and count is 3, which tells the caller the size needed.
    ++*count;
  }
  free(reply);
  return 0;
}

int qx_screen_capture_image(void* capture, const QxShellMonitor* monitor, uint8_t** rgba, char* err,
                            size_t err_len) {
  auto* c = static_cast<Capture*>(capture);
  const QxShellMonitor& m = *monitor;
  // The limit keeps the later casts of width and height to 16 bits exact, and no request is made
  // for an empty image.
  if (m.width == 0 || m.height == 0 || m.width > 32767 || m.height > 32767) {
    set_err(err, err_len, "the monitor's size is out of range");
    return 1;
  }
  auto* out = static_cast<uint8_t*>(std::malloc(size_t(m.width) * m.height * 4));
  if (out == nullptr) {
    set_err(err, err_len, "out of memory");
    return 1;
  }
  std::string why;
  // GetImage runs when shared memory is absent or has failed, and its own error then replaces any
  // earlier text. On success the malloc'd buffer passes to the caller; on failure it is freed here
  // and *rgba stays untouched.
  bool ok = (c->shm && image_by_shm(*c, m, out, why)) || image_by_get(*c, m, out, why);
  if (!ok) {
    std::free(out);
    set_err(err, err_len, why.empty() ? "the image could not be read" : why);
    return 1;
  }
  *rgba = out;
  return 0;
}

// Accepts null; otherwise the handle is invalid afterwards.
void qx_screen_capture_close(void* capture) {
  auto* c = static_cast<Capture*>(capture);
  if (c == nullptr) return;
  xcb_disconnect(c->conn);
  delete c;
}
