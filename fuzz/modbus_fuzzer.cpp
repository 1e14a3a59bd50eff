// Received Modbus frames are outside input: parses arbitrary bytes as an RTU
// frame, a TCP frame and a request PDU, checks what the decoders promise, and
// that a frame built around the bytes decodes back to them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "libs/modbus/modbus.h"

namespace {

const qx::Value* field(const qx::Value& object, std::string_view key) { return object.as_object().find(key); }

// Gives the field as an integer or ends the process: fail() does not return, so v is never null at
// the return.
int64_t int_field(const qx::Value& object, std::string_view key) {
  const qx::Value* v = field(object, key);
  if (!v || !v->is_int()) qx::fuzz::fail("decoded frame lacks an integer field");
  return v->as_int();
}

// The decoded PDU keys against the PDU they came from.
void check_pdu(const qx::Value& decoded, std::span<const uint8_t> pdu) {
  // Needs a PDU of at least one byte, since pdu[0] is read without a check; each caller tests a
  // length first that ensures it.
  if (int_field(decoded, "function_code") != pdu[0]) qx::fuzz::fail("function_code is not the first PDU byte");
  const qx::Value* data = field(decoded, "data");
  if (!data || !data->is_bytes()) qx::fuzz::fail("decoded PDU lacks its data");
  const std::vector<uint8_t>& bytes = data->as_bytes();
  // The size comparison has to stay in front: it stops std::equal from reading past the end of a
  // PDU shorter than the data.
  if (bytes.size() + 1 != pdu.size() || !std::equal(bytes.begin(), bytes.end(), pdu.begin() + 1))
    qx::fuzz::fail("data is not the PDU after its function code");
  if (const qx::Value* registers = field(decoded, "registers")) {
    // A register takes two bytes, so a byte_count of 5 allows two registers (4 bytes) but not
    // three (6). Fewer than the count allows is accepted.
    if (registers->as_array().size() * 2 > static_cast<size_t>(int_field(decoded, "byte_count")))
      qx::fuzz::fail("more registers than the byte count holds");
  }
  if (const qx::Value* coils = field(decoded, "coils")) {
    // Here the count must match exactly, unused bits of the last byte included: a byte_count of 2
    // means 16 coils.
    if (coils->as_array().size() != static_cast<size_t>(int_field(decoded, "byte_count")) * 8)
      qx::fuzz::fail("coils are not eight per counted byte");
  }
}

qx::Value object(std::initializer_list<std::pair<const char*, qx::Value>> fields) {
  qx::ObjectMap m;
  for (const auto& [k, v] : fields) m.insert(k, v);
  return qx::Value::object_from_map(std::move(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> in(data, size);

  auto rtu = qx::modbus_parse_rtu_frame(in);
  // Acceptance depends on length alone. Five bytes are the unit byte, the function code, one data
  // byte and two CRC bytes.
  if (rtu.ok() != (size >= 5)) qx::fuzz::fail("RTU frames of 5 bytes and more decode, shorter ones fail");
  if (rtu.ok()) {
    // The CRC covers all but the last two bytes. A wrong one does not make the decoder fail; it
    // must show up as valid_crc being false.
    const int64_t expected = qx::modbus_crc16(in.first(size - 2));
    if (int_field(*rtu, "crc_expected") != expected) qx::fuzz::fail("crc_expected is not the CRC of the frame");
    const bool valid = int_field(*rtu, "crc") == expected;
    if (field(*rtu, "valid_crc")->as_bool() != valid) qx::fuzz::fail("valid_crc disagrees with the CRCs");
    // Drops the leading unit byte and the two CRC bytes: an 8-byte frame leaves the 5 bytes at
    // offsets 1 to 5.
    check_pdu(*rtu, in.subspan(1, size - 3));
  }

  auto tcp = qx::modbus_parse_tcp_frame(in);
  if (tcp.ok()) {
    // The length field counts what follows the first six bytes, unit byte included. A length of 6
    // gives end 12 and a PDU of 5 bytes at offsets 7 to 11; bytes beyond end are allowed but must
    // clear valid_length.
    const size_t end = 6 + static_cast<size_t>(int_field(*tcp, "length"));
    if (end < 8 || end > size) qx::fuzz::fail("a TCP frame decoded past its bytes");
    if (field(*tcp, "valid_length")->as_bool() != (end == size)) qx::fuzz::fail("valid_length is wrong");
    check_pdu(*tcp, in.subspan(7, end - 7));
  } else if (size >= 8 && (in[4] << 8 | in[5]) > 1 && 6 + static_cast<size_t>(in[4] << 8 | in[5]) <= size) {
    // Bytes 4 and 5 hold the length, high byte first. Bytes 0 to 3 take no part in the condition,
    // so the decoder must accept the frame whatever they hold.
    qx::fuzz::fail("a complete TCP frame was refused");
  }

  // The bytes as a ready PDU: both framings must decode back to them.
  if (size > 0 && size < 0xFFFF) {
    // The size bound above keeps the TCP length within 16 bits: the largest PDU, 65534 bytes, plus
    // the unit byte makes 65535.
    const qx::Value config = object({{"pdu", qx::Value::bytes(std::vector<uint8_t>(in.begin(), in.end()))},
                                     {"unit_id", qx::Value::integer(in[0])}});
    auto frame = qx::modbus_rtu_request(&config);
    if (!frame) qx::fuzz::fail("an RTU request around a ready PDU failed");
    // A one-byte PDU makes a 4-byte frame, shorter than the decoder takes.
    if (size >= 2) {
      auto back = qx::modbus_parse_rtu_frame(frame->as_bytes());
      if (!back || !field(*back, "valid_crc")->as_bool()) qx::fuzz::fail("a built RTU frame does not decode");
      check_pdu(*back, in);
    }
    auto framed = qx::modbus_tcp_request(&config);
    if (!framed) qx::fuzz::fail("a TCP request around a ready PDU failed");
    auto again = qx::modbus_parse_tcp_frame(framed->as_bytes());
    if (!again || !field(*again, "valid_length")->as_bool()) qx::fuzz::fail("a built TCP frame does not decode");
    check_pdu(*again, in);
  }

  // The bytes as request fields: any outcome but a crash, and a built frame decodes.
  if (size >= 7) {
    std::vector<qx::Value> values;
    // The first seven bytes supply the scalar fields, so an input of exactly seven leaves values
    // and data empty. Scaling by in[1] + 1 reaches past one byte, up to 255 * 256 = 65280: a byte
    // of 200 with in[1] = 1 becomes 400.
    for (size_t i = 7; i < size; ++i) values.push_back(qx::Value::integer(static_cast<int64_t>(in[i]) * (in[1] + 1)));
    // All fields are given whatever the function code is, so one config can drive any request kind
    // the builder knows.
    const qx::Value config = object({{"function_code", qx::Value::integer(in[0])},
                                     {"address", qx::Value::integer(in[1] << 8 | in[2])},
                                     {"quantity", qx::Value::integer(in[3] << 8 | in[4])},
                                     {"value", qx::Value::integer(in[5] << 8 | in[6])},
                                     {"values", qx::Value::array(std::move(values))},
                                     {"data", qx::Value::bytes(std::vector<uint8_t>(in.begin() + 7, in.end()))}});
    auto frame = qx::modbus_rtu_request(&config);
    // A refused request is a fine outcome here, unlike for the ready PDU above. The length test
    // keeps out frames too short for the decoder.
    if (frame && frame->as_bytes().size() >= 5) {
      auto back = qx::modbus_parse_rtu_frame(frame->as_bytes());
      if (!back || int_field(*back, "function_code") != in[0]) qx::fuzz::fail("a built request does not decode");
    }
  }
  return 0;
}
