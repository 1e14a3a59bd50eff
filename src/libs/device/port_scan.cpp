/*
 * Finds serial ports by asking libudev for the devices of the tty subsystem. The facts about each
 * tty are first copied into a plain record, which a classifier that makes no udev calls then turns
 * into a port or rejects. The library is loaded at run time by the first scan, and the table of
 * its functions, or the failure to load it, is kept for later scans. With QX_DEVICE_NO_DLOPEN
 * defined, the classifier remains but a scan returns an error.
 */
#include "libs/device/port_scan.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "value/os_error.h"

#ifndef QX_DEVICE_NO_DLOPEN
#include <dlfcn.h>
#endif

namespace qx {

// Walks the parent chain from the nearest device outwards and stops at the first bus it knows. A
// USB adapter behind a PCI host controller, with the chain `usb-serial`, `usb`, `pci`, is
// therefore `usb`. An 8250 port whose type could not be read is kept, since an empty serial_type
// does not equal PORT_UNKNOWN.
std::optional<ScannedSerialPort> classify_serial_port(const TtyRecord& tty) {
  // Virtual terminals, ptys and the console have no device behind them.
  if (!tty.has_parent || tty.devnode.empty()) return std::nullopt;
  // The 8250 driver registers its ports whether or not a UART answers
  // (the phantom ttyS0-31 of virtual machines and containers).
  if (tty.parent_driver == "serial8250" && tty.serial_type == PORT_UNKNOWN) return std::nullopt;
  ScannedSerialPort port;
  port.port = tty.devnode;
  port.name = tty.devnode;
  port.kind = "unknown";
  for (const std::string& subsystem : tty.subsystems) {
    // A `usb` parent without usable ids is passed over and the walk goes on, so such a port may
    // end as `pci` or stay `unknown`.
    if (subsystem == "usb" && tty.has_usb_device) {
      port.kind = "usb";
      port.vid = tty.vid;
      port.pid = tty.pid;
      port.serial_number = tty.serial_number;
      port.manufacturer = tty.manufacturer;
      port.product = tty.product;
      // The product text is the preferred name, then the manufacturer; with neither, the device
      // node set above remains.
      if (tty.product) port.name = *tty.product;
      else if (tty.manufacturer) port.name = *tty.manufacturer;
      break;
    }
    if (subsystem == "pci" || subsystem == "bluetooth") {
      port.kind = subsystem;
      break;
    }
  }
  return port;
}

#ifdef QX_DEVICE_NO_DLOPEN

Result<std::vector<ScannedSerialPort>> scan_serial_ports() {
  return err(std::string("libudev cannot be loaded by this statically linked build"));
}

#else

namespace {

// Opaque types used only through pointers, so the build needs no libudev header.
struct udev;
struct udev_device;
struct udev_enumerate;
struct udev_list_entry;

// The few libudev calls the scan makes, looked up once.
struct Udev {
  // Each signature must match the C function that is bound to it, because dlsym returns an untyped
  // address and the compiler cannot check it.
  udev* (*new_context)();
  udev* (*unref)(udev*);
  udev_enumerate* (*enumerate_new)(udev*);
  udev_enumerate* (*enumerate_unref)(udev_enumerate*);
  int (*enumerate_add_match_subsystem)(udev_enumerate*, const char*);
  int (*enumerate_scan_devices)(udev_enumerate*);
  udev_list_entry* (*enumerate_get_list_entry)(udev_enumerate*);
  udev_list_entry* (*list_entry_get_next)(udev_list_entry*);
  const char* (*list_entry_get_name)(udev_list_entry*);
  udev_device* (*device_new_from_syspath)(udev*, const char*);
  udev_device* (*device_unref)(udev_device*);
  udev_device* (*device_get_parent)(udev_device*);
  udev_device* (*device_get_parent_with_subsystem_devtype)(udev_device*, const char*, const char*);
  const char* (*device_get_devnode)(udev_device*);
  const char* (*device_get_subsystem)(udev_device*);
  const char* (*device_get_driver)(udev_device*);
  const char* (*device_get_sysattr_value)(udev_device*, const char*);
};

// Only the first missing name is kept, so load_udev can bind everything in a row and test
// `missing` once at the end.
template <class F>
bool bind(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}

// The library stays loaded for the life of the process once found.
const Result<Udev>& load_udev() {
  // The static initialiser runs once even when threads race for it. A failure is kept too, so
  // later scans report the same error without trying again.
  static const Result<Udev> loaded = []() -> Result<Udev> {
    void* lib = ::dlopen("libudev.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return err("cannot load libudev.so.1: " + std::string(why ? why : "unknown error"));
    }
    Udev u{};
    std::string missing;
    bind(lib, "udev_new", u.new_context, missing);
    bind(lib, "udev_unref", u.unref, missing);
    bind(lib, "udev_enumerate_new", u.enumerate_new, missing);
    bind(lib, "udev_enumerate_unref", u.enumerate_unref, missing);
    bind(lib, "udev_enumerate_add_match_subsystem", u.enumerate_add_match_subsystem, missing);
    bind(lib, "udev_enumerate_scan_devices", u.enumerate_scan_devices, missing);
    bind(lib, "udev_enumerate_get_list_entry", u.enumerate_get_list_entry, missing);
    bind(lib, "udev_list_entry_get_next", u.list_entry_get_next, missing);
    bind(lib, "udev_list_entry_get_name", u.list_entry_get_name, missing);
    bind(lib, "udev_device_new_from_syspath", u.device_new_from_syspath, missing);
    bind(lib, "udev_device_unref", u.device_unref, missing);
    bind(lib, "udev_device_get_parent", u.device_get_parent, missing);
    bind(lib, "udev_device_get_parent_with_subsystem_devtype", u.device_get_parent_with_subsystem_devtype,
         missing);
    bind(lib, "udev_device_get_devnode", u.device_get_devnode, missing);
    bind(lib, "udev_device_get_subsystem", u.device_get_subsystem, missing);
    bind(lib, "udev_device_get_driver", u.device_get_driver, missing);
    bind(lib, "udev_device_get_sysattr_value", u.device_get_sysattr_value, missing);
    if (!missing.empty()) return err("libudev.so.1 lacks `" + missing + "`");
    return u;
  }();
  return loaded;
}

// An empty attribute counts as absent; otherwise an empty product text would replace the device
// node as the port's name.
std::optional<std::string> text(const char* s) {
  if (!s || !*s) return std::nullopt;
  return std::string(s);
}

// Reads hexadecimal digits without a prefix: `0403` gives 1027. A value above 0xFFFF or a text
// that starts with no digit gives nothing.
std::optional<uint16_t> hex16(const char* s) {
  if (!s) return std::nullopt;
  const std::string_view t(s);
  uint16_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (ec != std::errc() || end == t.data()) return std::nullopt;
  return v;
}

// The type the driver reports; opening without waiting for carrier.
std::optional<int> serial_type(const std::string& devnode) {
  // O_NOCTTY keeps the port from becoming the controlling terminal of this process. If the open
  // fails, for lack of permission for instance, the type stays unknown and the port is still
  // listed.
  const int fd = ::open(devnode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  serial_struct info{};
  const int r = ::ioctl(fd, TIOCGSERIAL, &info);
  ::close(fd);
  if (r < 0) return std::nullopt;
  return info.type;
}

// Copies every string, since libudev's belong to the device and go with it. The parents are
// borrowed from `dev` as well and must not be released here.
TtyRecord read_tty(const Udev& u, udev_device* dev) {
  TtyRecord tty;
  if (const char* node = u.device_get_devnode(dev)) tty.devnode = node;
  udev_device* parent = u.device_get_parent(dev);
  tty.has_parent = parent != nullptr;
  if (!parent) return tty;
  if (const char* driver = u.device_get_driver(parent)) tty.parent_driver = driver;
  for (udev_device* p = parent; p; p = u.device_get_parent(p))
    if (const char* subsystem = u.device_get_subsystem(p)) tty.subsystems.emplace_back(subsystem);
  if (udev_device* usb = u.device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
    const auto vid = hex16(u.device_get_sysattr_value(usb, "idVendor"));
    const auto pid = hex16(u.device_get_sysattr_value(usb, "idProduct"));
    // Both ids are required, so has_usb_device guarantees that vid and pid are real values and not
    // the zero defaults.
    if (vid && pid) {
      tty.has_usb_device = true;
      tty.vid = *vid;
      tty.pid = *pid;
      tty.serial_number = text(u.device_get_sysattr_value(usb, "serial"));
      tty.manufacturer = text(u.device_get_sysattr_value(usb, "manufacturer"));
      tty.product = text(u.device_get_sysattr_value(usb, "product"));
    }
  }
  // Only 8250 ports are opened to ask for their type, as the classifier uses it for no other
  // driver; a scan leaves the rest unopened.
  if (tty.parent_driver == "serial8250" && !tty.devnode.empty()) tty.serial_type = serial_type(tty.devnode);
  return tty;
}

}  // namespace

Result<std::vector<ScannedSerialPort>> scan_serial_ports() {
  const Result<Udev>& loaded = load_udev();
  if (!loaded) return err(loaded.error());
  const Udev& u = *loaded;
  udev* context = u.new_context();
  if (!context) return err(std::string("udev_new failed"));
  udev_enumerate* en = u.enumerate_new(context);
  if (!en) {
    u.unref(context);
    return err(std::string("udev_enumerate_new failed"));
  }
  std::vector<ScannedSerialPort> ports;
  int r = u.enumerate_add_match_subsystem(en, "tty");
  // libudev returns a negative errno on failure; `r` keeps the first one, and the later steps are
  // skipped.
  if (r >= 0) r = u.enumerate_scan_devices(en);
  if (r >= 0) {
    for (udev_list_entry* e = u.enumerate_get_list_entry(en); e; e = u.list_entry_get_next(e)) {
      const char* path = u.list_entry_get_name(e);
      udev_device* dev = path ? u.device_new_from_syspath(context, path) : nullptr;
      // A device can disappear between the listing and this lookup; it is left out and the scan
      // goes on.
      if (!dev) continue;
      if (auto port = classify_serial_port(read_tty(u, dev))) ports.push_back(std::move(*port));
      u.device_unref(dev);
    }
  }
  u.enumerate_unref(en);
  u.unref(context);
  // Tested only after both objects are released, so the failing path frees them as well; the sign
  // is turned back to a plain errno for the text.
  if (r < 0) return err("enumerating ttys failed: " + os_error_text(-r));
  return ports;
}

#endif

}  // namespace qx
