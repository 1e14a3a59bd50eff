// Modbus frames: the expected bytes were computed apart from this code (the
// CRCs with a bitwise CRC-16/MODBUS), several from published examples.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libs/modbus/modbus.h"
#include "vm/bytes_codec.h"

namespace qx {
namespace {

// The fields are the function's own copy, which is why the values can be moved out of the list
// into the map.
Value obj(std::vector<std::pair<std::string, Value>> fields) {
  ObjectMap m;
  for (auto& [k, v] : fields) m.insert(k, std::move(v));
  return Value::object_from_map(std::move(m));
}

Value ints(std::vector<int64_t> xs) {
  std::vector<Value> items;
  for (int64_t x : xs) items.push_back(Value::integer(x));
  return Value::array(std::move(items));
}

// The elements of a vector<bool> are proxies, not bools in memory, so the loop takes each one by
// value.
Value bools(std::vector<bool> xs) {
  std::vector<Value> items;
  for (bool x : xs) items.push_back(Value::boolean(x));
  return Value::array(std::move(items));
}

// Reads two digits per byte, so "0300000001" becomes five bytes. The loop bound drops an odd last
// digit silently, and std::stoi throws on a pair that does not start with a hex digit, so the
// tables must hold well-formed hex.
Value hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return Value::bytes(std::move(out));
}

Value S(const char* s) { return Value::string(s); }
Value I(int64_t i) { return Value::integer(i); }

// The frame as hex, or "error: " and the message.
std::string outcome(const Result<Value>& r) {
  if (!r) return "error: " + r.error();
  // A result of another kind becomes readable text here, so the comparison fails with a useful
  // message before as_bytes is called on something that is not Bytes.
  if (!r->is_bytes()) return "not bytes: " + r->to_string();
  return bytes_to_hex(r->as_bytes(), "");
}

// One configuration and its expected outcome; both request tests use this type.
struct RequestCase {
  const char* what;
  Value config;
  std::string rtu;  // hex frame, or "error: ..." (the tcp form of the message is derived)
};

// Besides the frames, the rows fix the order of the checks by breaking two fields at once: unit_id
// is refused before the function name, and address before quantity. Limits are tested one past
// their end, such as 2001 coils to read or 124 registers to write.
TEST(ModbusRequest, RtuFramesAndRefusals) {
  // Coils are packed lowest bit first: 1,0,1,1,0,0,1,1 is 1 + 4 + 8 + 64 + 128 = 0xcd, and the
  // remaining 1,0 gives 0x01, hence "02cd01" with its byte count in front. The CRC follows low
  // byte first, so 0xCDC5 ends the first frame as "c5cd". A quantity of 70000 gets a different
  // message from 2001 because it does not even fit in 16 bits.
  const RequestCase cases[] = {
      {"holding registers", obj({{"unit_id", I(1)}, {"function", S("read_holding_registers")}, {"address", I(0)}, {"quantity", I(10)}}), "01030000000ac5cd"},
      {"coils, unit 17", obj({{"unit_id", I(17)}, {"function", S("read_coils")}, {"address", I(0x13)}, {"quantity", I(0x25)}}), "1101001300250e84"},
      {"defaults: unit 1, address 0, quantity 1", obj({{"function", S("read_holding_registers")}}), "010300000001840a"},
      {"function_code wins over function", obj({{"function_code", I(3)}, {"function", S("read_coils")}}), "010300000001840a"},
      {"a float code is truncated", obj({{"function_code", Value::floating(3.9)}}), "010300000001840a"},
      {"single coil on", obj({{"function", S("write_single_coil")}, {"address", I(0xAC)}, {"value", Value::boolean(true)}}), "010500acff004c1b"},
      {"single coil, value absent", obj({{"function", S("write_single_coil")}, {"address", I(0xAC)}}), "010500ac00000deb"},
      {"single coil, falsy value", obj({{"function", S("write_single_coil")}, {"address", I(0xAC)}, {"value", I(0)}}), "010500ac00000deb"},
      {"single register", obj({{"unit_id", I(17)}, {"function", S("write_single_register")}, {"address", I(1)}, {"value", I(3)}}), "1106000100039a9b"},
      {"ten true coils", obj({{"function", S("write_multiple_coils")}, {"values", bools({1, 1, 1, 1, 1, 1, 1, 1, 1, 1})}}), "010f0000000a02ff03e4c9"},
      {"coil pattern", obj({{"unit_id", I(17)}, {"function", S("write_multiple_coils")}, {"address", I(0x13)}, {"values", bools({1, 0, 1, 1, 0, 0, 1, 1, 1, 0})}}), "110f0013000a02cd01bf0b"},
      {"registers", obj({{"unit_id", I(17)}, {"function", S("write_multiple_registers")}, {"address", I(1)}, {"values", ints({10, 258})}}), "11100001000204000a0102c6f0"},
      {"other code with data", obj({{"function_code", I(8)}, {"data", ints({0, 0, 0xA5, 0x37})}}), "01080000a537da8d"},
      {"a ready pdu", obj({{"pdu", hex("0300000001")}, {"function", S("nonsense")}}), "010300000001840a"},
      {"unit 255", obj({{"unit_id", I(255)}, {"function_code", I(3)}, {"address", I(10)}}), "ff03000a0001b1d6"},

      {"no object", Value::string("x"), "error: modbus.rtu_request requires a configuration object"},
      {"no function", obj({{"address", I(1)}}), "error: modbus.rtu_request: missing required field `function_code`"},
      {"unknown name", obj({{"function", S("read_everything")}}), "error: modbus.rtu_request: unsupported function `read_everything`"},
      {"a number in a string is no name", obj({{"function", S("3")}}), "error: modbus.rtu_request: unsupported function `3`"},
      {"code 300", obj({{"function_code", I(300)}}), "error: modbus.rtu_request: invalid `value` value `300`"},
      {"code -1", obj({{"function_code", I(-1)}}), "error: modbus.rtu_request: invalid `value` value `-1`"},
      {"code 8 without data", obj({{"function_code", I(8)}}), "error: modbus.rtu_request: unsupported function_code `8` needs data"},
      {"quantity 0", obj({{"function", S("read_coils")}, {"quantity", I(0)}}), "error: modbus.rtu_request: quantity must be in 1..=2000, current 0"},
      {"quantity 2001", obj({{"function", S("read_discrete_inputs")}, {"quantity", I(2001)}}), "error: modbus.rtu_request: quantity must be in 1..=2000, current 2001"},
      {"quantity 126 of registers", obj({{"function", S("read_input_registers")}, {"quantity", I(126)}}), "error: modbus.rtu_request: quantity must be in 1..=125, current 126"},
      {"quantity 70000", obj({{"function", S("read_coils")}, {"quantity", I(70000)}}), "error: modbus.rtu_request: invalid `quantity` value `70000`"},
      {"address first", obj({{"function", S("read_coils")}, {"address", I(65536)}, {"quantity", I(0)}}), "error: modbus.rtu_request: invalid `address` value `65536`"},
      {"unit id before the pdu", obj({{"unit_id", I(256)}, {"function", S("nonsense")}}), "error: modbus.rtu_request: invalid `unit_id` value `256`"},
      {"register value", obj({{"function", S("write_single_register")}, {"value", I(70000)}}), "error: modbus.rtu_request: invalid `value` value `70000`"},
      {"empty pdu", obj({{"pdu", Value::null()}}), "error: modbus.rtu_request: pdu cannot be empty"},
      {"bad pdu byte", obj({{"pdu", ints({3, 256})}}), "error: modbus.rtu_request: invalid byte `256`"},
      {"no coils", obj({{"function", S("write_multiple_coils")}, {"values", S("not an array")}}), "error: modbus.rtu_request: values cannot be empty"},
      {"no registers", obj({{"function", S("write_multiple_registers")}}), "error: modbus.rtu_request: values cannot be empty"},
      {"1969 coils", obj({{"function", S("write_multiple_coils")}, {"values", bools(std::vector<bool>(1969, true))}}), "error: modbus.rtu_request: coil values length cannot exceed 1968"},
      {"124 registers", obj({{"function", S("write_multiple_registers")}, {"values", ints(std::vector<int64_t>(124, 1))}}), "error: modbus.rtu_request: register values length cannot exceed 123"},
      {"first bad register", obj({{"function", S("write_multiple_registers")}, {"values", ints({1, 65536, -1})}}), "error: modbus.rtu_request: invalid `values` value `65536`"},
  };
  for (const RequestCase& c : cases) {
    EXPECT_EQ(outcome(modbus_rtu_request(&c.config)), c.rtu) << c.what;
    // The TCP request builds the same PDU behind its own header.
    const Result<Value> tcp = modbus_tcp_request(&c.config);
    if (c.rtu.starts_with("error: ")) {
      std::string expected = c.rtu;
      // Both names have 11 characters, and the rest of the message is the same for the two
      // requests. Each error row must contain "rtu_request", since find would otherwise give npos
      // and replace would throw.
      expected.replace(expected.find("rtu_request"), 11, "tcp_request");
      EXPECT_EQ(outcome(tcp), expected) << c.what;
    } else {
      const std::string rtu = c.rtu;
      // Drops the two digits of the unit id in front and the four of the CRC at the end. For
      // "010300000001840a" that takes 16 - 6 = 10 digits from offset 2 and leaves "0300000001".
      const std::string pdu = rtu.substr(2, rtu.size() - 6);
      // The length field counts the unit id as well as the PDU: five PDU bytes give 6, written as
      // "0006".
      const size_t n = pdu.size() / 2 + 1;
      const std::string length = bytes_to_hex(std::vector<uint8_t>{uint8_t(n >> 8), uint8_t(n)}, "");
      // "00010000" is the default header, transaction id 1 and protocol id 0, so no row of this
      // table may set either field. The complete frame for the example is "00010000", "0006",
      // "01", "0300000001".
      EXPECT_EQ(outcome(tcp), "00010000" + length + rtu.substr(0, 2) + pdu) << c.what;
    }
  }
  // A null pointer stands for a call without an argument and gets the same message as an argument
  // that is no object.
  EXPECT_EQ(outcome(modbus_rtu_request(nullptr)), "error: modbus.rtu_request requires a configuration object");
}

// Here the `rtu` field of each case holds the expected TCP outcome as it stands, with nothing
// derived. The error rows set two bad fields where they can, to show that the header is checked in
// the order transaction, protocol, unit.
TEST(ModbusRequest, TcpHeaderFields) {
  const RequestCase cases[] = {
      {"header fields", obj({{"transaction_id", I(0x1234)}, {"protocol_id", I(7)}, {"unit_id", I(0xFF)}, {"function_code", I(3)}, {"quantity", I(10)}}), "123400070006ff030000000a"},
      {"transaction first", obj({{"transaction_id", I(65536)}, {"protocol_id", I(-1)}}), "error: modbus.tcp_request: invalid `transaction_id` value `65536`"},
      {"then protocol", obj({{"protocol_id", I(-1)}, {"unit_id", I(300)}}), "error: modbus.tcp_request: invalid `protocol_id` value `-1`"},
      {"then unit", obj({{"unit_id", I(300)}}), "error: modbus.tcp_request: invalid `unit_id` value `300`"},
  };
  for (const RequestCase& c : cases) EXPECT_EQ(outcome(modbus_tcp_request(&c.config)), c.rtu) << c.what;

  // The MBAP length counts the unit id, so 65534 PDU bytes are the most.
  const Value largest = obj({{"pdu", Value::bytes(std::vector<uint8_t>(65534, 3))}});
  // 65534 PDU bytes and the unit id make 65535, the largest 16-bit length, which shows as "ffff"
  // in the header. The whole frame is the 7 header bytes plus the PDU, 65541 bytes.
  const Result<Value> frame = modbus_tcp_request(&largest);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->as_bytes().size(), 65541u);
  EXPECT_EQ(bytes_to_hex(std::span(frame->as_bytes()).first(7), ""), "00010000ffff01");
  const Value too_large = obj({{"pdu", Value::bytes(std::vector<uint8_t>(65535, 3))}});
  // One more PDU byte would need a length of 65536, which 16 bits cannot hold, so the request is
  // refused.
  EXPECT_EQ(outcome(modbus_tcp_request(&too_large)), "error: modbus.tcp_request: PDU too large");
}

TEST(ModbusCrc, MatchesTheReferenceValues) {
  // The digits 313233343536373839 are the ASCII text "123456789", whose CRC 0x4B37 is the usual
  // check value of CRC-16/MODBUS. The CRC 0x840E belongs to the frame of the "coils, unit 17"
  // request above, where it appears low byte first as "0e84".
  const std::pair<const char*, uint16_t> cases[] = {
      {"01030000000a", 52677}, {"", 0xFFFF}, {"313233343536373839", 0x4B37}, {"110100130025", 0x840E}};
  for (const auto& [h, crc] : cases) {
    const Value data = hex(h);
    EXPECT_EQ(modbus_crc16(data.as_bytes()), crc) << h;
    // The span covers the single value `data` as an argument list of one and does not own it, so
    // the value has to outlive the call.
    const Result<Value> r = modbus_call_method("crc16", std::span(&data, 1));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->as_int(), crc) << h;
  }
  // Texts are their UTF-8 bytes, as for every byte argument.
  const Value text = S("123456789");
  EXPECT_EQ(modbus_call_method("crc16", std::span(&text, 1))->as_int(), 0x4B37);
}

// The decoded object as "key=value" words in key order; Bytes as hex, Empty as <empty>.
std::string render(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Kind::Bytes:
      // The mark tells Bytes from plain text and numbers, and leaves a visible "#" when there are
      // no bytes at all.
      out += '#';
      out += bytes_to_hex(v.as_bytes(), "");
      return out;
    // A key that is present with an Empty value is thereby told apart from a key that is missing,
    // as in the exception row without a code.
    case Kind::Empty: return "<empty>";
    case Kind::Array:
      out += '[';
      for (const Value& e : v.as_array().items) {
        // The opening bracket is already in the string, so a size above 1 means that an element
        // has been written and a comma is due.
        if (out.size() > 1) out += ',';
        out += render(e);
      }
      out += ']';
      return out;
    case Kind::Object:
      for (const auto& e : v.as_object()) {
        if (!out.empty()) out += ' ';
        out += e.key;
        out += '=';
        out += render(e.value);
      }
      return out;
    default: return v.to_string();
  }
}

// Calls the method with one argument and puts a decoded object and an error into the same text
// form, so that both kinds of row fit one table.
std::string decoded(const char* method, const Value& data) {
  const Result<Value> r = modbus_call_method(method, std::span(&data, 1));
  return r ? render(*r) : "error: " + r.error();
}

// A wrong CRC is reported, not refused: the second row changes only the last byte, and the frame
// is decoded as before with valid_crc=false.
TEST(ModbusParse, RtuFrames) {
  // The CRC is read low byte first, so 5a 60 is 0x605A = 24666. Function code 131 is 0x83, whose
  // high bit marks an exception to function 3. Coil answers list every bit of the data bytes, 16
  // for two bytes, since the answer does not say how many were asked for. Function 43 has no
  // decoding of its own and gives only the data.
  const std::pair<const char*, std::string> cases[] = {
      {"010304000a01025a60", "protocol=rtu unit_id=1 crc=24666 crc_expected=24666 valid_crc=true function_code=3 "
                             "exception=false data=#04000a0102 byte_count=4 registers=[10,258]"},
      {"010304000a01025a61", "protocol=rtu unit_id=1 crc=24922 crc_expected=24666 valid_crc=false function_code=3 "
                             "exception=false data=#04000a0102 byte_count=4 registers=[10,258]"},
      // Exactly five bytes: a two-byte PDU, here an exception.
      {"018302c0f1", "protocol=rtu unit_id=1 crc=61888 crc_expected=61888 valid_crc=true function_code=131 "
                     "exception=true exception_code=2 data=#02"},
      {"010102cd012cac", "protocol=rtu unit_id=1 crc=44076 crc_expected=44076 valid_crc=true function_code=1 "
                         "exception=false data=#02cd01 byte_count=2 "
                         "coils=[true,false,true,true,false,false,true,true,true,false,false,false,false,false,false,false]"},
      // A byte past byte_count is not decoded.
      {"010101012f0000", "protocol=rtu unit_id=1 crc=0 crc_expected=45065 valid_crc=false function_code=1 "
                         "exception=false data=#01012f byte_count=1 coils=[true,false,false,false,false,false,false,false]"},
      // Fewer bytes than byte_count promises: no decoding, no error.
      {"01030400010000", "protocol=rtu unit_id=1 crc=0 crc_expected=34201 valid_crc=false function_code=3 "
                         "exception=false data=#040001"},
      // An odd last register byte is dropped.
      {"010303000102" "0000", "protocol=rtu unit_id=1 crc=0 crc_expected=57285 valid_crc=false function_code=3 "
                              "exception=false data=#03000102 byte_count=3 registers=[1]"},
      {"010600010003980b", "protocol=rtu unit_id=1 crc=2968 crc_expected=2968 valid_crc=true function_code=6 "
                           "exception=false data=#00010003 address=1 value=3"},
      {"012b0e01007077", "protocol=rtu unit_id=1 crc=30576 crc_expected=30576 valid_crc=true function_code=43 "
                         "exception=false data=#0e0100"},
  };
  for (const auto& [frame, expected] : cases) EXPECT_EQ(decoded("parse_rtu", hex(frame)), expected) << frame;
  EXPECT_EQ(decoded("parse_rtu", hex("01030000")), "error: modbus.parse_rtu: RTU frame must contain at least 5 bytes");
  // The list has five elements, the least a frame may have, so the refusal comes from 300 not
  // fitting in a byte.
  EXPECT_EQ(decoded("parse_rtu", ints({1, 300, 0, 0, 0})), "error: modbus.parse_rtu: invalid byte `300`");
  EXPECT_EQ(outcome(modbus_call_method("parse_rtu", {})), "error: modbus.parse_rtu requires a data argument");
}

// The length field decides how much is read, counted from the unit id on. A frame longer than that
// is accepted with valid_length=false, while a shorter one is an error.
TEST(ModbusParse, TcpFrames) {
  // Length 6 plus the 6 bytes before the unit id makes 12, the size of the second frame. With
  // length 5 the PDU "10000100" leaves three data bytes, too few for an address and a value, so
  // neither key appears. Length 1 covers the unit id alone and leaves no PDU. Payloads are read as
  // answers, so the request data 0000000a gives byte_count=0 from its first byte.
  const std::pair<const char*, std::string> cases[] = {
      {"000100000002018" "3", "protocol=tcp transaction_id=1 protocol_id=0 length=2 valid_length=true unit_id=1 "
                              "function_code=131 exception=true exception_code=<empty> data=#"},
      {"00010000000601030000000a", "protocol=tcp transaction_id=1 protocol_id=0 length=6 valid_length=true unit_id=1 "
                                   "function_code=3 exception=false data=#0000000a byte_count=0 registers=[]"},
      // Trailing bytes are ignored and show in valid_length.
      {"00010000000601030000000aaaaa", "protocol=tcp transaction_id=1 protocol_id=0 length=6 valid_length=false "
                                       "unit_id=1 function_code=3 exception=false data=#0000000a byte_count=0 registers=[]"},
      {"abcd0007000511100001000a", "protocol=tcp transaction_id=43981 protocol_id=7 length=5 valid_length=false "
                                   "unit_id=17 function_code=16 exception=false data=#000100"},
      {"abcd0007000611100001000a", "protocol=tcp transaction_id=43981 protocol_id=7 length=6 valid_length=true "
                                   "unit_id=17 function_code=16 exception=false data=#0001000a address=1 value=10"},
      {"00010000000101030000000a", "error: modbus parse: PDU cannot be empty"},
      {"00010000000001030000000a", "error: modbus.parse_tcp: MBAP length must be greater than 0"},
      {"0001000000090103", "error: modbus.parse_tcp: frame length 8 is smaller than MBAP length 15"},
      {"00010000000201", "error: modbus.parse_tcp: TCP frame must contain at least 8 bytes"},
  };
  for (const auto& [frame, expected] : cases) EXPECT_EQ(decoded("parse_tcp", hex(frame)), expected) << frame;
  EXPECT_EQ(outcome(modbus_call_method("parse_tcp", {})), "error: modbus.parse_tcp requires a data argument");
}

TEST(ModbusModule, UnknownMethod) {
  EXPECT_EQ(outcome(modbus_call_method("rtu", {})), "error: modbus has no method `rtu`");
  // A known method without arguments names what it lacks, so it cannot be mistaken for an unknown
  // method.
  EXPECT_EQ(outcome(modbus_call_method("crc16", {})), "error: modbus.crc16 requires a data argument");
}

}  // namespace
}  // namespace qx
