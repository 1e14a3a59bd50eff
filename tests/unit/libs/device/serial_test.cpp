// Serial devices over a pseudo-terminal pair: the module opens the slave, the
// test is the device on the master.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "compiler/compiler.h"
#include "libs/device/device.h"
#include "libs/device/device_handle.h"
#include "libs/device/port_scan.h"
#include "libs/device/serial_port.h"
#include "pty_pair.h"
#include "libs/libs.h"
#include "vm/bytes_codec.h"
#include "vm/vm.h"

namespace qx {
namespace {

using testing::PtyPair;

// Builds the configuration object that open takes. The fields are passed by value so that they can
// be moved into the map.
Value obj(std::vector<std::pair<std::string, Value>> fields) {
  ObjectMap m;
  for (auto& [k, v] : fields) m.insert(k, std::move(v));
  return Value::object_from_map(std::move(m));
}
Value S(std::string s) { return Value::string(s); }
Value I(int64_t i) { return Value::integer(i); }

// A device value without a handle stands for the module itself: open, list, scan and exists are
// called on it, while read, write, flush and close need a value that open returned.
const Value kModule = Value::device(nullptr);

// Calls a device method directly, without compiling a script, so errors come back as a Result.
Result<Value> call(const Value& receiver, std::string_view name, std::vector<Value> args = {}) {
  return device_call_method(receiver, name, args);
}

// The "ok: " prefix keeps a successful value from being mistaken for an error with the same text.
std::string message(const Result<Value>& r) { return r ? "ok: " + r->to_string() : r.error(); }

// A failure is recorded but does not end the test, since gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller then gets a default Value.
Value open_port(const std::string& path, std::vector<std::pair<std::string, Value>> extra = {}) {
  extra.emplace_back("port", S(path));
  Result<Value> d = call(kModule, "open", {obj(std::move(extra))});
  EXPECT_TRUE(d.ok()) << d.error();
  return d ? *d : Value();
}

// The cast is unchecked, so the value must come from a successful open; kModule holds a null
// handle.
uint64_t id_of(const Value& device) { return static_cast<OpenDevice*>(device.device_handle())->id; }

TEST(DeviceOpen, RefusesBadConfigurationsInReadingOrder) {
  // Rows with several bad fields show which error wins. The type is checked before the missing
  // port, as the row with just a type shows. 4294967296 and 256 are one past what 32 and 8 bits
  // hold and must be refused, not wrapped to 0. With data_bits 9 and timeout 0 the timeout is
  // reported, because 9 passes the range check and fails later. "EVEN" gets as far as opening the
  // port, so the case of the parity word does not matter.
  const std::pair<Value, std::string> cases[] = {
      {obj({}), "device.open: missing required field `port`"},
      {S("/dev/null"), "device.open: missing required field `port`"},
      {obj({{"port", S("")}}), "device.open: missing required field `port`"},
      {obj({{"type", S("Serial")}}), "device.open: unsupported device type `Serial`, currently only `serial` is supported"},
      {obj({{"port", S("p")}, {"type", S("usb")}}), "device.open: unsupported device type `usb`, currently only `serial` is supported"},
      {obj({{"port", S("p")}, {"baud_rate", I(0)}, {"data_bits", I(0)}}), "device.open: invalid `baud_rate` value `0`"},
      {obj({{"port", S("p")}, {"baud_rate", I(4294967296)}}), "device.open: invalid `baud_rate` value `4294967296`"},
      {obj({{"port", S("p")}, {"data_bits", I(0)}, {"timeout", I(0)}}), "device.open: invalid `data_bits` value `0`"},
      {obj({{"port", S("p")}, {"data_bits", I(256)}}), "device.open: invalid `data_bits` value `256`"},
      {obj({{"port", S("p")}, {"stop_bits", I(0)}}), "device.open: invalid `stop_bits` value `0`"},
      // The range checks come while reading, the word checks after all fields.
      {obj({{"port", S("p")}, {"data_bits", I(9)}, {"timeout", I(0)}}), "device.open: invalid `timeout` value `0`"},
      {obj({{"port", S("p")}, {"data_bits", I(9)}, {"stop_bits", I(3)}, {"parity", S("mark")}}), "device.open: unsupported serial data_bits `9`"},
      {obj({{"port", S("p")}, {"stop_bits", I(3)}, {"parity", S("mark")}}), "device.open: unsupported serial stop_bits `3`"},
      {obj({{"port", S("p")}, {"parity", S("Mark")}}), "device.open: unsupported serial parity `Mark`"},
      {obj({{"port", S("/nonexistent")}, {"parity", S("EVEN")}}), "device.open: failed to open serial port `/nonexistent`: not a character device"},
      // Not a terminal: the open itself works, the line settings do not.
      {obj({{"port", S("/dev/null")}}), "device.open: failed to open serial port `/dev/null`: Inappropriate ioctl for device (os error 25)"},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(message(call(kModule, "open", {config})), expected) << config.to_string();
  EXPECT_EQ(message(call(kModule, "open")), "device.open() requires the configuration object");
}

TEST(DeviceOpen, AFailedOpenTakesNoId) {
  PtyPair a, b;
  const Value first = open_port(a.slave_path());
  // The failed attempt sits between two good ones; had it used up an id, the difference below
  // would be 2.
  ASSERT_FALSE(call(kModule, "open", {obj({{"port", S("/nonexistent")}})}).ok());
  const Value second = open_port(b.slave_path());
  // Other tests may open ports on other threads, but not in this one's window.
  EXPECT_EQ(id_of(second), id_of(first) + 1);
}

// Reads the settings through a second descriptor, which works because they belong to the terminal
// and not to the descriptor that set them. O_NOCTTY keeps the terminal from becoming the test's
// controlling one, and O_NONBLOCK keeps the open from waiting for a carrier.
termios2 line_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios2 t{};
  EXPECT_EQ(::ioctl(fd, TCGETS2, &t), 0);
  ::close(fd);
  return t;
}

// The line flags as open computes them (a pty keeps only some: it forces CS8
// and no parity whatever it is asked).
TEST(DeviceOpen, LineFlagsForEachSetting) {
  // The expected bits are split by field, so each can be compared under its own mask and a failure
  // points to the setting that went wrong.
  struct Case {
    SerialLine line;
    tcflag_t size, parity, stop;
  };
  auto line = [](uint32_t baud, uint8_t bits, SerialParity parity, uint8_t stop) {
    SerialLine l;
    l.baud_rate = baud;
    l.data_bits = bits;
    l.parity = parity;
    l.stop_bits = stop;
    return l;
  };
  // The rates include 12345, which has no B constant, and both ends of the range, 1 and the
  // largest 32-bit value. Odd parity needs PARENB as well as PARODD, since PARODD alone does not
  // turn parity on.
  const Case cases[] = {
      {line(9600, 8, SerialParity::None, 1), CS8, 0, 0},
      {line(12345, 7, SerialParity::Even, 2), CS7, PARENB, CSTOPB},
      {line(4294967295u, 6, SerialParity::Odd, 1), CS6, PARENB | PARODD, 0},
      {line(1, 5, SerialParity::None, 2), CS5, 0, CSTOPB},
  };
  // A cooked line with flow control, at 38400, odd parity and two stop bits.
  SerialLineFlags cooked;
  // The starting flags are set on purpose: if they began as 0, the checks below would pass even if
  // serial_raw_flags cleared nothing.
  cooked.iflag = ICRNL | IXON | IXOFF | IXANY | BRKINT | ISTRIP | INLCR | IGNCR | PARMRK | IGNBRK;
  cooked.oflag = OPOST | ONLCR;
  cooked.lflag = ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
  // The input speed has its own bits in cflag, IBSHIFT above the output speed, so an old rate must
  // be replaced in both places.
  cooked.cflag = B38400 | (B38400 << IBSHIFT) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
  cooked.vmin = 1;
  cooked.vtime = 5;
  for (const Case& c : cases) {
    const SerialLineFlags f = serial_raw_flags(cooked, c.line);
    // BOTHER makes the kernel take the rate as a plain number from the speed fields instead of
    // from a B constant.
    EXPECT_EQ(f.cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ((f.cflag >> IBSHIFT) & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(f.ospeed, c.line.baud_rate);
    EXPECT_EQ(f.ispeed, c.line.baud_rate);
    EXPECT_EQ(f.cflag & CSIZE, c.size);
    EXPECT_EQ(f.cflag & (PARENB | PARODD), c.parity);
    EXPECT_EQ(f.cflag & CSTOPB, c.stop);
    // CRTSCTS is in the mask but not in the expected value, so hardware flow control must be gone.
    // HUPCL is carried over from the old line, while CLOCAL and CREAD are added.
    EXPECT_EQ(f.cflag & (CLOCAL | CREAD | CRTSCTS | HUPCL), static_cast<tcflag_t>(CLOCAL | CREAD | HUPCL));
    EXPECT_EQ(f.iflag, 0u);
    EXPECT_EQ(f.oflag, static_cast<tcflag_t>(ONLCR));  // inert without OPOST
    EXPECT_EQ(f.lflag, static_cast<tcflag_t>(ECHOE));  // inert without ICANON
    // With VMIN and VTIME both 0 a read on the terminal returns at once with whatever is there, so
    // the port's timeout cannot come from these two.
    EXPECT_EQ(f.vmin, 0);
    EXPECT_EQ(f.vtime, 0);
  }
}

// What the kernel keeps of it on a pty: the exact rates, raw mode, no flow control.
TEST(DeviceOpen, SetsRawModeAtTheExactRate) {
  for (int64_t speed : {int64_t{9600}, int64_t{12345}, int64_t{4294967295}}) {
    // A new pair for each rate, so that no setting left by the round before can satisfy the
    // checks.
    PtyPair pty;
    termios2 before = line_of(pty.slave_path());
    // Turns on what open has to clear, plus HUPCL, which it has to keep.
    before.c_iflag |= ICRNL | IXON | IXOFF;
    before.c_cflag |= CRTSCTS | HUPCL;
    {
      // This descriptor is closed again before the port is opened. The settings outlast it because
      // PtyPair holds the slave open.
      const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_EQ(::ioctl(fd, TCSETS2, &before), 0);
      ::close(fd);
    }
    // Two stop bits are asked for because a pty keeps CSTOPB, unlike the data bits and parity.
    const Value device = open_port(pty.slave_path(), {{"baud_rate", I(speed)}, {"stop_bits", I(2)}});
    const termios2 t = line_of(pty.slave_path());
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(speed));
    EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(speed));
    EXPECT_EQ(t.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | CRTSCTS | HUPCL), static_cast<tcflag_t>(CLOCAL | CREAD | HUPCL));
    // Just the bits set beforehand are checked here; the whole input word is covered by the flag
    // test above.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
  }
}

// As root a second open is allowed anyway, so the flag itself is checked.
TEST(DeviceOpen, TakesThePortForExclusiveUse) {
  PtyPair pty;
  const Value device = open_port(pty.slave_path());
  auto exclusive = [&] {
    const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Starts at -1 so that a failed ioctl cannot be read as either answer.
    int flag = -1;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &flag), 0);
    ::close(fd);
    return flag;
  };
  EXPECT_EQ(exclusive(), 1);
  ASSERT_TRUE(call(device, "close").ok());
  // PtyPair still has the slave open, so the terminal lives on and the flag does not vanish with
  // the device's descriptor; close has to give it up.
  EXPECT_EQ(exclusive(), 0);
}

TEST(DeviceIo, EchoesBytesUnchangedBothWays) {
  PtyPair pty;
  const Value device = open_port(pty.slave_path());
  // Line-discipline bytes: CR, LF, ^C, ^S, ^Q, ^D, DEL must pass as they are.
  const std::string special = "a\r\nb\x03\x13\x11\x04\x7f";
  // Everything is written before the read, so one read can return it whole. These bytes are valid
  // UTF-8, which is why read gives a string here and not an array.
  pty.write_master("ping" + special);
  EXPECT_EQ(message(call(device, "read")), "ok: ping" + special);

  Result<Value> n = call(device, "write", {S("pong" + special)});
  ASSERT_TRUE(n.ok()) << n.error();
  // Counts bytes: 4 for "pong" and 9 special ones make 13.
  EXPECT_EQ(n->as_int(), static_cast<int64_t>(4 + special.size()));
  EXPECT_EQ(pty.read_master(4 + special.size()), "pong" + special);

  // Byte arrays and Bytes values are their bytes.
  EXPECT_EQ(call(device, "write", {Value::array({I(1), I(255)})})->as_int(), 2);
  // Draining the master after each write keeps these bytes out of the next comparison.
  EXPECT_EQ(pty.read_master(2), "\x01\xff");
  // 256 does not fit a byte and is refused by name instead of being cut down to 0.
  EXPECT_EQ(message(call(device, "write", {Value::array({I(256)})})), "serial.write: invalid byte `256`");
  EXPECT_EQ(message(call(device, "write")), "serial.write: missing data");
  EXPECT_EQ(message(call(device, "flush")), "ok: true");
}

TEST(DeviceIo, ReadKindsOfData) {
  PtyPair pty;
  // A short timeout, because three reads below wait it out in full.
  const Value device = open_port(pty.slave_path(), {{"timeout", I(30)}});
  // Nothing arrives: every read form is empty, none fails.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(message(call(device, "read")), "ok: ");
  // The bound is a little under the 30 ms timeout to allow for rounding in the wait. It shows that
  // read did wait and did not return at once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  Result<Value> none = call(device, "read_bytes");
  ASSERT_TRUE(none.ok());
  // Empty data keeps the type of the method called, so a script need not treat a quiet line as a
  // special case.
  EXPECT_TRUE(none->is_bytes() && none->as_bytes().empty());
  Result<Value> empty_text = call(device, "read_text");
  ASSERT_TRUE(empty_text.ok());
  EXPECT_TRUE(empty_text->is_string() && empty_text->as_string().empty());

  // Neither byte can occur in UTF-8, so read falls back from a string to an array of numbers.
  pty.write_master("\xff\xfe");
  Result<Value> raw = call(device, "read");
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw->is_array());
  EXPECT_EQ(raw->to_json(), "[255,254]");
  // 0xC3 begins a two-byte UTF-8 sequence whose second byte is missing. read_text answers null,
  // which a script can tell from the empty string of a quiet line.
  pty.write_master("\xc3");
  Result<Value> text = call(device, "read_text");
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->is_null());
  // The length is given because a string_view made from the bare literal would end at the leading
  // zero byte and be empty.
  pty.write_master(std::string_view("\x00\x01", 2));
  Result<Value> bytes = call(device, "read_bytes");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes_to_hex(bytes->as_bytes(), ""), "0001");
}

// More than one read's worth waiting: each read takes at most 65536 bytes, none is lost.
TEST(DeviceIo, LargeInputComesInBoundedReads) {
  PtyPair pty;
  const Value device = open_port(pty.slave_path(), {{"timeout", I(200)}});
  std::string sent(3000, 'x');
  // A repeating a to z instead of a single letter, so that most lost or reordered pieces change
  // the text.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  // Writing to the master can block when the terminal's buffer is full, so it runs on its own
  // thread while this one reads.
  std::thread writer([&] { pty.write_master(sent); });
  std::string got;
  // The pieces may arrive split in any way, so reads are joined until all 3000 bytes are there.
  // The limit of 50 ends the loop if bytes go missing, after about 10 seconds of 200 ms timeouts
  // at worst.
  for (int i = 0; i < 50 && got.size() < sent.size(); ++i) {
    Result<Value> r = call(device, "read_bytes");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LE(r->as_bytes().size(), 65536u);
    got.append(r->as_bytes().begin(), r->as_bytes().end());
  }
  // The writer uses sent and pty by reference, so it must finish before they go out of scope.
  writer.join();
  EXPECT_EQ(got, sent);
}

// An unplugged adapter must fail the read at once, not look like a quiet line.
TEST(DeviceIo, AHungUpPortFailsTheRead) {
  PtyPair pty;
  // The timeout is far above the 2 second limit below, so a read that merely waited it out would
  // fail the test.
  const Value device = open_port(pty.slave_path(), {{"timeout", I(5000)}});
  // Closing the master hangs the slave up (what unplugging does to a USB adapter's tty).
  pty.close_master();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string failure = message(call(device, "read"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Just the start is compared, as the reason after the colon comes from the failing read and may
  // vary.
  EXPECT_TRUE(failure.starts_with("serial.read: failed to read from `" + pty.slave_path() + "`: ")) << failure;
}

TEST(DeviceIo, AClosedDeviceRefusesItsOperations) {
  PtyPair pty;
  const Value device = open_port(pty.slave_path());
  EXPECT_EQ(message(call(device, "close")), "ok: true");
  const std::string port = pty.slave_path();
  EXPECT_EQ(message(call(device, "read")), "serial.read: serial port `" + port + "` is already closed");
  // read_bytes reports itself as serial.read, sharing the prefix of read.
  EXPECT_EQ(message(call(device, "read_bytes")), "serial.read: serial port `" + port + "` is already closed");
  EXPECT_EQ(message(call(device, "write", {S("x")})), "serial.write: serial port `" + port + "` is already closed");
  EXPECT_EQ(message(call(device, "flush")), "serial.flush: serial port `" + port + "` is already closed");
  // Closing twice succeeds, so a script may close without first asking whether it already has.
  EXPECT_EQ(message(call(device, "close")), "ok: true");
  // An unknown method is reported as such even on a closed device, with wording that differs from
  // the module's on the next line.
  EXPECT_EQ(message(call(device, "reopen")), "serial device has no method `reopen`");
  EXPECT_EQ(message(call(kModule, "read")), "device has no method `read`");
}

// Returns the error text in place of the list, so a failing list call shows up in the comparison.
std::string listed() {
  Result<Value> r = call(kModule, "list");
  return r ? r->to_json() : r.error();
}

// A script on the slave side, the test as the device on the master.
TEST(DeviceScript, ReadsPingAndAnswersPong) {
  // Comes before compiling and running, since the script calls the device library.
  register_library_modules();
  PtyPair pty;
  // Waits in the slave's input until the script reads it.
  pty.write_master("ping");
  // The script prints three things: the text read, the count from write, and the list. d is still
  // held when list runs, so the closed port is still shown.
  const std::string source = "let d = device().open({port: \"" + pty.slave_path() + "\", baud_rate: 115200})\n"
                             "let got = d.read()\n"
                             "println got\n"
                             "println d.write(got == \"ping\" ? \"pong\" : \"what?\")\n"
                             "d.flush()\n"
                             "d.close()\n"
                             "println device().list()\n";
  auto chunk = compile_source_text("pty.qx", ".", source);
  ASSERT_TRUE(chunk.ok()) << chunk.error();
  Vm vm;
  auto out = vm.run_top_level(*chunk);
  ASSERT_TRUE(out.ok()) << out.error().fmt();
  // The 4 is the number of bytes in "pong", which also shows that the script compared the input as
  // a string equal to "ping".
  EXPECT_EQ(*out, "ping\n4\n[{\"type\":\"serial\",\"port\":\"" + pty.slave_path() +
                      "\",\"baud_rate\":115200,\"closed\":true}]\n");
  // The script has closed its end by now, but what it wrote is still waiting on the master.
  EXPECT_EQ(pty.read_master(4), "pong");
}

TEST(DeviceList, ShowsThisThreadsLiveDevices) {
  // Devices of earlier tests are gone with their values.
  EXPECT_EQ(listed(), "[]");
  PtyPair a, b;
  Value first = open_port(a.slave_path());
  Value second = open_port(b.slave_path(), {{"baud_rate", I(115200)}});
  // Copies share one device: closing through the copy marks the entry of first as closed. The list
  // keeps the order of opening, and a closed device stays in it.
  const Value copy = first;
  ASSERT_TRUE(call(copy, "close").ok());
  EXPECT_EQ(listed(), "[{\"type\":\"serial\",\"port\":\"" + a.slave_path() + "\",\"baud_rate\":9600,\"closed\":true}," +
                          "{\"type\":\"serial\",\"port\":\"" + b.slave_path() + "\",\"baud_rate\":115200,\"closed\":false}]");
  std::string other_thread;
  // Joined at once, so other_thread is complete before it is read. The empty list shows that the
  // records belong to the thread that opened the ports.
  std::thread([&] { other_thread = listed(); }).join();
  EXPECT_EQ(other_thread, "[]");
  // A copy keeps the record alive; the last value going drops it.
  first = Value();
  EXPECT_NE(listed().find(a.slave_path()), std::string::npos);
  // This device was not closed first; losing its last value is enough to take it off the list.
  second = Value();
  EXPECT_EQ(listed().find(b.slave_path()), std::string::npos);
}

TEST(DeviceScan, ArgumentsAndShape) {
  EXPECT_EQ(message(call(kModule, "scan", {S("usb")})),
            "device.scan: unsupported device type `usb`, currently only `serial` is supported");
  EXPECT_EQ(message(call(kModule, "exists", {S("")})), "ok: false");
  // A missing argument answers false, unlike open, which treats it as an error.
  EXPECT_EQ(message(call(kModule, "exists")), "ok: false");
  Result<Value> ports = call(kModule, "scan", {S("serial")});
  if (!ports) {
    // Only a build that cannot load libudev may fail here, and it says why.
    EXPECT_TRUE(ports.error().starts_with("device.scan: failed to scan serial ports: ")) << ports.error();
    return;
  }
  ASSERT_TRUE(ports->is_array());
  for (const Value& p : ports->as_array().items) {
    ASSERT_TRUE(p.is_object());
    // Joining the keys into one string checks their names, their number and their order in a
    // single comparison.
    std::string keys;
    for (const auto& e : p.as_object()) keys += e.key + " ";
    const std::string kind = p.as_object().find("kind")->to_string();
    // vid and pid are left out for other kinds, while the three text fields stay present.
    if (kind == "usb") EXPECT_EQ(keys, "type port name kind vid pid serial_number manufacturer product ");
    else EXPECT_EQ(keys, "type port name kind serial_number manufacturer product ");
    const std::string port = p.as_object().find("port")->to_string();
    // scan and exists must agree: what one lists, the other must find.
    EXPECT_EQ(message(call(kModule, "exists", {S(port)})), "ok: true");
  }
  // A pty is no serial port of the machine.
  PtyPair pty;
  // The path is there and can be opened, so exists has to mean more than the presence of a device
  // file.
  EXPECT_EQ(message(call(kModule, "exists", {S(pty.slave_path())})), "ok: false");
}

TEST(DeviceScan, ClassifiesByTheParentChain) {
  // A complete USB adapter, with the two texts left open because they decide the display name. The
  // ids print in decimal: 0x0403 is 1027 and 0x6001 is 24577.
  auto usb = [](std::optional<std::string> manufacturer, std::optional<std::string> product) {
    TtyRecord t;
    t.devnode = "/dev/ttyUSB0";
    t.has_parent = true;
    t.parent_driver = "ftdi_sio";
    // Runs from the nearest parent outwards; the classification depends on this order.
    t.subsystems = {"usb-serial", "usb", "usb", "pci"};
    t.has_usb_device = true;
    t.vid = 0x0403;
    t.pid = 0x6001;
    t.serial_number = "A50285BI";
    t.manufacturer = std::move(manufacturer);
    t.product = std::move(product);
    return t;
  };
  // A port without USB data. type stays empty when the driver could not be asked, which is not the
  // same as an answer of 0.
  auto plain = [](std::string node, std::string driver, std::vector<std::string> chain, std::optional<int> type) {
    TtyRecord t;
    t.devnode = std::move(node);
    t.has_parent = true;
    t.parent_driver = std::move(driver);
    t.subsystems = std::move(chain);
    t.serial_type = type;
    return t;
  };
  TtyRecord console;
  console.devnode = "/dev/tty1";
  TtyRecord usb_without_ids = usb("FTDI", "FT232R");
  // The ids and texts stay filled in, yet the expected row shows none of them: without a USB
  // device they are ignored, and the chain is searched on to pci.
  usb_without_ids.has_usb_device = false;

  struct Case {
    const char* what;
    TtyRecord tty;
    std::string expected;  // "port|name|kind|vid:pid|serial|manufacturer|product", or "-" when dropped
  };
  // The name falls back from product to manufacturer to the device path. For bluetooth the nearest
  // match wins, although usb and pci follow in its chain. A port is dropped when it has no parent,
  // or when the serial8250 driver reports type 0; the same 0 from another driver, or no answer
  // from serial8250, keeps it with kind unknown.
  const Case cases[] = {
      {"usb, product names it", usb("FTDI", "FT232R USB UART"), "/dev/ttyUSB0|FT232R USB UART|usb|1027:24577|A50285BI|FTDI|FT232R USB UART"},
      {"usb, manufacturer names it", usb("FTDI", std::nullopt), "/dev/ttyUSB0|FTDI|usb|1027:24577|A50285BI|FTDI|"},
      {"usb, nothing names it", usb(std::nullopt, std::nullopt), "/dev/ttyUSB0|/dev/ttyUSB0|usb|1027:24577|A50285BI||"},
      {"usb chain without a usb device", usb_without_ids, "/dev/ttyUSB0|/dev/ttyUSB0|pci|-|||"},
      {"pci uart", plain("/dev/ttyS4", "serial", {"pci"}, std::nullopt), "/dev/ttyS4|/dev/ttyS4|pci|-|||"},
      {"bluetooth", plain("/dev/rfcomm0", "", {"bluetooth", "usb", "pci"}, std::nullopt), "/dev/rfcomm0|/dev/rfcomm0|bluetooth|-|||"},
      {"platform 8250 with a uart", plain("/dev/ttyS0", "serial8250", {"platform"}, 4), "/dev/ttyS0|/dev/ttyS0|unknown|-|||"},
      {"phantom 8250 port", plain("/dev/ttyS5", "serial8250", {"platform"}, 0), "-"},
      {"8250 that could not be asked", plain("/dev/ttyS6", "serial8250", {"platform"}, std::nullopt), "/dev/ttyS6|/dev/ttyS6|unknown|-|||"},
      {"port type 0 of another driver", plain("/dev/ttyAMA0", "uart-pl011", {"amba"}, 0), "/dev/ttyAMA0|/dev/ttyAMA0|unknown|-|||"},
      {"no parent device", console, "-"},
  };
  for (const Case& c : cases) {
    const std::optional<ScannedSerialPort> p = classify_serial_port(c.tty);
    // Stays "-" when the port is dropped, matching the table's mark for that.
    std::string got = "-";
    if (p) {
      // Missing texts become empty strings and missing ids a "-", so that one comparison covers
      // all the fields. pid is read whenever vid is set, so the two must come together.
      got = p->port + "|" + p->name + "|" + p->kind + "|" +
            (p->vid ? std::to_string(*p->vid) + ":" + std::to_string(*p->pid) : "-") + "|" + p->serial_number.value_or("") +
            "|" + p->manufacturer.value_or("") + "|" + p->product.value_or("");
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qx
