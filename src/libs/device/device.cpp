// The device module object (open, scan, list, exists) and the methods of an
// opened device (read, read_bytes, read_text, write, flush, close).
#include "libs/device/device.h"

#include <cstdint>
#include <string>

#include "libs/device/device_handle.h"
#include "libs/device/port_scan.h"
#include "libs/device/serial_port.h"
#include "value/utf8.h"
#include "vm/bytes_codec.h"
#include "vm/library.h"

namespace qx {
namespace {

using ModuleMethod = Result<Value> (*)(std::span<const Value> args);
using DeviceMethod = Result<Value> (*)(OpenDevice& device, std::span<const Value> args);

// Declared ahead of their definitions so that the two method tables below can point at them.
Result<Value> module_open(std::span<const Value> args);
Result<Value> module_scan(std::span<const Value> args);
Result<Value> module_list(std::span<const Value> args);
Result<Value> module_exists(std::span<const Value> args);

Result<Value> device_read(OpenDevice& device, std::span<const Value> args);
Result<Value> device_read_bytes(OpenDevice& device, std::span<const Value> args);
Result<Value> device_read_text(OpenDevice& device, std::span<const Value> args);
Result<Value> device_write(OpenDevice& device, std::span<const Value> args);
Result<Value> device_flush(OpenDevice& device, std::span<const Value> args);
Result<Value> device_close(OpenDevice& device, std::span<const Value> args);

// One row of a method table; F is the function pointer type, so both tables share this layout
// while their signatures differ. The names view string literals, which last for the whole process.
template <class F>
struct Entry {
  std::string_view name;
  F call;
};
// Two tables, because a module method gets only the arguments while a device method also needs the
// opened record. A new method needs a row here as well as its function, or the lookup in
// device_call_method will not find it.
constexpr Entry<ModuleMethod> kModuleMethods[] = {
    {"open", module_open}, {"scan", module_scan}, {"list", module_list}, {"exists", module_exists}};
constexpr Entry<DeviceMethod> kDeviceMethods[] = {
    {"read", device_read},   {"read_bytes", device_read_bytes}, {"read_text", device_read_text},
    {"write", device_write}, {"flush", device_flush},           {"close", device_close}};

// ---- open: the configuration ------------------------------------------------------

const Value* field(const Value& config, std::string_view key) {
  // A configuration that is not an object reads as one without fields, so open then fails on the
  // missing `port` and not on the type of the value.
  return config.is_object() ? config.as_object().find(key) : nullptr;
}

// The display text; an empty text counts as absent.
std::string text_field(const Value& config, std::string_view key) {
  const Value* v = field(config, key);
  return v ? v->to_string() : std::string();
}

// The bounds are inclusive and apply only to a value that is present; the fallback is returned
// unchecked, so it must itself lie within them.
Result<int64_t> number_field(const Value& config, std::string_view key, int64_t fallback, int64_t min, int64_t max) {
  const Value* v = field(config, key);
  if (!v) return fallback;
  const int64_t n = v->to_i64();
  if (n < min || n > max)
    return err("device.open: invalid `" + std::string(key) + "` value `" + std::to_string(n) + "`");
  return n;
}

// Changes only the bytes A to Z, whatever the locale, so other bytes of a UTF-8 text stay as they
// are. For example `Even` becomes `even`.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Builds the complete line settings before any port is touched, so a bad configuration has no side
// effect. The first failing check decides the message.
Result<SerialLine> read_open_config(const Value& config) {
  const std::string type = text_field(config, "type");
  // A missing or empty type means serial; the comparison is exact, so `Serial` is refused.
  if (!type.empty() && type != "serial")
    return err("device.open: unsupported device type `" + type + "`, currently only `serial` is supported");
  SerialLine line;
  line.port = text_field(config, "port");
  if (line.port.empty()) return err(std::string("device.open: missing required field `port`"));
  QX_TRY(baud, number_field(config, "baud_rate", 9600, 1, UINT32_MAX));
  // The range here is only what fits a uint8_t; the check further down narrows it to what a serial
  // line supports. So 300 is reported as an invalid value, while 9 passes here and is reported as
  // unsupported data_bits.
  QX_TRY(data_bits, number_field(config, "data_bits", 8, 1, 255));
  QX_TRY(stop_bits, number_field(config, "stop_bits", 1, 1, 255));
  const std::string parity = text_field(config, "parity");
  // Zero is refused, so each read has at least one millisecond to wait.
  QX_TRY(timeout, number_field(config, "timeout", 1000, 1, INT64_MAX));
  if (data_bits < 5 || data_bits > 8)
    return err("device.open: unsupported serial data_bits `" + std::to_string(data_bits) + "`");
  if (stop_bits != 1 && stop_bits != 2)
    return err("device.open: unsupported serial stop_bits `" + std::to_string(stop_bits) + "`");
  // Only the comparison uses the lowered copy; the error message quotes the text as the caller
  // wrote it.
  const std::string word = ascii_lower(parity);
  if (word.empty() || word == "none") line.parity = SerialParity::None;
  else if (word == "odd") line.parity = SerialParity::Odd;
  else if (word == "even") line.parity = SerialParity::Even;
  else return err("device.open: unsupported serial parity `" + parity + "`");
  // These casts lose nothing, because the ranges were checked above: the rate is at most
  // UINT32_MAX, the two counts fit a byte and the time-out is positive.
  line.baud_rate = static_cast<uint32_t>(baud);
  line.data_bits = static_cast<uint8_t>(data_bits);
  line.stop_bits = static_cast<uint8_t>(stop_bits);
  line.timeout_ms = static_cast<uint64_t>(timeout);
  return line;
}

// ---- module methods -------------------------------------------------------------------

Result<Value> module_open(std::span<const Value> args) {
  if (args.empty()) return err(std::string("device.open() requires the configuration object"));
  QX_TRY(line, read_open_config(args[0]));
  Result<std::unique_ptr<SerialPortHandle>> port = SerialPortHandle::open(line);
  if (!port) return err("device.open: failed to open serial port `" + line.port + "`: " + port.error());
  // The id is taken here, after the port has opened, so a failed open uses none up. The record
  // becomes the owner of the port handle.
  auto device = make_rc<OpenDevice>(line.port, "serial", std::move(port).value(), next_device_id(), line.baud_rate);
  // Must come before the move below, which empties `device`. The registry keeps only a weak token,
  // so being listed does not keep the port open.
  OpenDeviceRegistry::add(*device);
  return Value::device(std::move(device));
}

// Gives the type name to report: a missing, empty or `serial` argument all yield `serial`, and
// anything else is an error that starts with the operation's name.
Result<std::string> device_type_argument(std::span<const Value> args, std::string_view operation) {
  std::string type = args.empty() ? std::string() : args[0].to_string();
  if (type.empty() || type == "serial") return std::string("serial");
  return err(std::string(operation) + ": unsupported device type `" + type + "`, currently only `serial` is supported");
}

Result<Value> module_scan(std::span<const Value> args) {
  QX_TRY(type, device_type_argument(args, "device.scan"));
  Result<std::vector<ScannedSerialPort>> ports = scan_serial_ports();
  if (!ports) return err("device.scan: failed to scan serial ports: " + ports.error());
  std::vector<Value> out;
  out.reserve(ports->size());
  for (const ScannedSerialPort& p : *ports) {
    ObjectMap m;
    m.insert("type", Value::string(type));
    m.insert("port", Value::string(p.port));
    m.insert("name", Value::string(p.name));
    m.insert("kind", Value::string(p.kind));
    // The USB ids are left out when unknown, whereas the text fields below are present as empty
    // strings. A PCI port therefore has no `vid` key but has `serial_number` set to an empty text.
    if (p.vid) m.insert("vid", Value::integer(*p.vid));
    if (p.pid) m.insert("pid", Value::integer(*p.pid));
    m.insert("serial_number", Value::string(p.serial_number.value_or("")));
    m.insert("manufacturer", Value::string(p.manufacturer.value_or("")));
    m.insert("product", Value::string(p.product.value_or("")));
    out.push_back(Value::object_from_map(std::move(m)));
  }
  return Value::array(std::move(out));
}

Result<Value> module_list(std::span<const Value>) {
  std::vector<Value> out;
  // Lists what this thread opened. The returned references keep each record alive during the loop.
  // A closed device still appears, with `closed` true, as long as some value refers to it.
  for (const Rc<OpenDevice>& d : OpenDeviceRegistry::live()) {
    ObjectMap m;
    m.insert("type", Value::string(d->device_type));
    m.insert("port", Value::string(d->port));
    m.insert("baud_rate", Value::integer(d->baud_rate));
    m.insert("closed", Value::boolean(d->handle->is_closed()));
    out.push_back(Value::object_from_map(std::move(m)));
  }
  return Value::array(std::move(out));
}

Result<Value> module_exists(std::span<const Value> args) {
  const std::string port = args.empty() ? std::string() : args[0].to_string();
  // Without a name the answer is false straight away, so this case cannot fail on a scan error.
  if (port.empty()) return Value::boolean(false);
  Result<std::vector<ScannedSerialPort>> ports = scan_serial_ports();
  if (!ports) return err("device.exists: failed to scan serial ports: " + ports.error());
  // The name is compared exactly with the device node the scan reports, such as `/dev/ttyUSB0`;
  // links are not resolved.
  for (const ScannedSerialPort& p : *ports)
    if (p.port == port) return Value::boolean(true);
  return Value::boolean(false);
}

// ---- methods of an opened device ------------------------------------------------------

std::string_view as_text(const std::vector<uint8_t>& data) {
  // A view into the vector's own storage: it has no terminator and is valid only while `data`
  // lives unchanged.
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// The type of the result depends on the bytes received. The bytes 0x4F 0x4B give the text `OK`,
// while 0xFF 0x01 is not valid UTF-8 and gives the array [255, 1].
Result<Value> device_read(OpenDevice& device, std::span<const Value>) {
  QX_TRY(data, device.handle->read());
  if (utf8_valid(as_text(data))) return Value::string(as_text(data));
  std::vector<Value> items;
  items.reserve(data.size());
  for (uint8_t b : data) items.push_back(Value::integer(b));
  return Value::array(std::move(items));
}

// Skips the UTF-8 test, so the kind of result does not vary with what the line sent, as it does
// for `read`.
Result<Value> device_read_bytes(OpenDevice& device, std::span<const Value>) {
  QX_TRY(data, device.handle->read());
  return bytes_to_value(std::move(data));
}

Result<Value> device_read_text(OpenDevice& device, std::span<const Value>) {
  QX_TRY(data, device.handle->read());
  if (utf8_valid(as_text(data))) return Value::string(as_text(data));
  // Null means that bytes arrived but are not UTF-8; a time-out yields an empty text instead. The
  // bytes have already been taken from the port, so another read does not return them.
  return Value::null();
}

Result<Value> device_write(OpenDevice& device, std::span<const Value> args) {
  if (args.empty()) return err(std::string("serial.write: missing data"));
  QX_TRY(data, value_to_bytes(args[0], "serial.write"));
  // The result is the number of bytes accepted, which can be less than was given; nothing here
  // sends the rest.
  QX_TRY(written, device.handle->write(data.bytes()));
  return Value::integer(static_cast<int64_t>(written));
}

Result<Value> device_flush(OpenDevice& device, std::span<const Value>) {
  if (auto ok = device.handle->flush(); !ok) return err(std::move(ok).error());
  return Value::boolean(true);
}

Result<Value> device_close(OpenDevice& device, std::span<const Value>) {
  // The handle is released but the record stays, so later calls reach the handle and get its error
  // about a closed port. Closing twice also returns true.
  device.handle->close();
  return Value::boolean(true);
}

// The dispatcher has checked the device capability.
Result<Value, VmError> device_entry(const LibraryCall& call) {
  // Turns the module's plain error into the VmError that the library call interface expects; the
  // method lookup itself is in device_call_method.
  return lift_library_result(call, device_call_method(call.receiver, call.name, call.args));
}

}  // namespace

// The receiver's record decides which table is searched: without one the receiver is the module
// object, with one it is an opened device. So `open` on an opened device ends in the error for an
// unknown method.
Result<Value> device_call_method(const Value& receiver, std::string_view name, std::span<const Value> args) {
  if (RcObject* record = receiver.device_handle()) {
    // Only this module makes Device values with a record.
    OpenDevice& device = *static_cast<OpenDevice*>(record);
    for (const auto& m : kDeviceMethods)
      if (m.name == name) return m.call(device, args);
    return err("serial device has no method `" + std::string(name) + "`");
  }
  for (const auto& m : kModuleMethods)
    if (m.name == name) return m.call(args);
  return err("device has no method `" + std::string(name) + "`");
}

// One entry serves the whole Device kind; device_call_method tells the module object from opened
// devices.
void register_device_module() { register_library_method(Kind::Device, &device_entry); }

}  // namespace qx
