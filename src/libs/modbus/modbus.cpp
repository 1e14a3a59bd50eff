// The modbus module object: request frames built from a configuration object,
// received frames decoded into objects, and the CRC of the serial framing.
#include "libs/modbus/modbus.h"

#include <array>
#include <string>

#include "vm/bytes_codec.h"
#include "vm/library.h"

namespace qx {
namespace {

using Method = Result<Value> (*)(std::span<const Value> args);

Result<Value> method_rtu_request(std::span<const Value> args);
Result<Value> method_tcp_request(std::span<const Value> args);
Result<Value> method_parse_rtu(std::span<const Value> args);
Result<Value> method_parse_tcp(std::span<const Value> args);
Result<Value> method_crc16(std::span<const Value> args);

// A row of the dispatch table that modbus_call_method searches by exact name.
struct MethodEntry {
  std::string_view name;
  Method call;
};
constexpr MethodEntry kMethods[] = {
    {"rtu_request", method_rtu_request}, {"tcp_request", method_tcp_request}, {"parse_rtu", method_parse_rtu},
    {"parse_tcp", method_parse_tcp},     {"crc16", method_crc16},
};

// Names a script may give instead of a numeric function code; function_code does the translation.
struct FunctionName {
  std::string_view name;
  uint8_t code;
};
constexpr FunctionName kFunctions[] = {
    {"read_coils", 1},         {"read_discrete_inputs", 2},  {"read_holding_registers", 3},
    {"read_input_registers", 4}, {"write_single_coil", 5},    {"write_single_register", 6},
    {"write_multiple_coils", 15}, {"write_multiple_registers", 16},
};

// Entry i is the byte i after eight right shifts, with 0xA001 (the polynomial 0x8005 bit-reversed)
// XORed in whenever a 1 falls out. Entry 1 ends as 0xC0C1. This lets modbus_crc16 handle a byte
// per step instead of a bit.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

// ---- configuration fields ----------------------------------------------------

const Value* config_field(const Value& config, std::string_view key) {
  // A missing key and a config that is not an object both give null, which most readers turn into
  // their default. The pointer borrows from `config`.
  if (!config.is_object()) return nullptr;
  return config.as_object().find(key);
}

[[gnu::cold]] std::string invalid_field(std::string_view operation, std::string_view key, int64_t read) {
  return std::string(operation) + ": invalid `" + std::string(key) + "` value `" + std::to_string(read) + "`";
}

Result<uint16_t> read_number(const Value* field, std::string_view key, uint16_t fallback, int64_t max,
                             std::string_view operation) {
  if (!field) return fallback;
  // The range is checked on the 64-bit number before narrowing, so 65536 is refused rather than
  // wrapped to 0. `max` must not exceed 0xFFFF, or the cast would lose bits. The fallback is
  // returned unchecked.
  const int64_t n = field->to_i64();
  if (n < 0 || n > max) return err(invalid_field(operation, key, n));
  return static_cast<uint16_t>(n);
}

Result<uint16_t> config_u16(const Value& config, std::string_view key, uint16_t fallback,
                            std::string_view operation) {
  return read_number(config_field(config, key), key, fallback, 0xFFFF, operation);
}

Result<uint8_t> config_u8(const Value& config, std::string_view key, uint8_t fallback, std::string_view operation) {
  QX_TRY(n, read_number(config_field(config, key), key, fallback, 0xFF, operation));
  return static_cast<uint8_t>(n);
}

Result<uint16_t> check_quantity(const Value& config, uint16_t maximum, std::string_view operation) {
  // A missing quantity counts as 1, while an explicit 0 is an error.
  QX_TRY(quantity, config_u16(config, "quantity", 1, operation));
  if (quantity < 1 || quantity > maximum)
    return err(std::string(operation) + ": quantity must be in 1..=" + std::to_string(maximum) + ", current " +
               std::to_string(quantity));
  return quantity;
}

std::span<const Value> config_values(const Value& config) {
  const Value* values = config_field(config, "values");
  // Missing and non-array values both become an empty span, which the PDU builder rejects. The
  // span points into the config's own array.
  if (!values || !values->is_array()) return {};
  return values->as_array().items;
}

Result<const Value*> require_config(const Value* config, std::string_view operation) {
  // Covers the null pointer passed for a call without arguments; after success the callers
  // dereference the result freely.
  if (!config || !config->is_object()) return err(std::string(operation) + " requires a configuration object");
  return config;
}

// High byte first, the order of the PDU and MBAP fields: 0x1234 is appended as 12 34. The CRC of a
// serial frame is the exception and does not go through here.
void push_u16_be(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The caller must have checked that two bytes are readable at `p`.
uint16_t read_u16_be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Out of 0..=255 the code is refused under the key "value": the reading goes
// through the same one-byte field reader as every other number.
Result<uint8_t> function_code(const Value& config, std::string_view operation) {
  // `function_code` wins when both keys are present.
  const Value* field = config_field(config, "function_code");
  if (!field) field = config_field(config, "function");
  if (!field) return err(std::string(operation) + ": missing required field `function_code`");
  // A string is matched only as a name, so "3" in quotes is refused although the number 3 is
  // accepted.
  if (field->is_string()) {
    const std::string_view name = field->as_string();
    for (const FunctionName& f : kFunctions)
      if (f.name == name) return f.code;
    return err(std::string(operation) + ": unsupported function `" + std::string(name) + "`");
  }
  QX_TRY(code, read_number(field, "value", 0, 0xFF, operation));
  return static_cast<uint8_t>(code);
}

// ---- decoding ------------------------------------------------------------------

// Borrows the argument's storage for the call when it is a String or Bytes value.
Result<ByteView> require_data(std::span<const Value> args, std::string_view operation) {
  if (args.empty()) return err(std::string(operation) + " requires a data argument");
  return value_to_bytes(args[0], operation);
}

Result<void> put_bytes(ObjectMap& out, std::string_view key, std::span<const uint8_t> data) {
  // The bytes are copied, so the decoded object does not depend on the received frame's storage.
  Result<Value> v = bytes_to_value(std::vector<uint8_t>(data.begin(), data.end()));
  if (!v) return err(std::move(v).error());
  out.insert(key, std::move(v).value());
  return {};
}

// ---- methods ---------------------------------------------------------------------

Result<Value> method_rtu_request(std::span<const Value> args) {
  return modbus_rtu_request(args.empty() ? nullptr : &args[0]);
}

Result<Value> method_tcp_request(std::span<const Value> args) {
  return modbus_tcp_request(args.empty() ? nullptr : &args[0]);
}

Result<Value> method_parse_rtu(std::span<const Value> args) {
  QX_TRY(data, require_data(args, "modbus.parse_rtu"));
  return modbus_parse_rtu_frame(data.bytes());
}

Result<Value> method_parse_tcp(std::span<const Value> args) {
  QX_TRY(data, require_data(args, "modbus.parse_tcp"));
  return modbus_parse_tcp_frame(data.bytes());
}

Result<Value, VmError> modbus_entry(const LibraryCall& call) {
  // The module's functions report plain text errors; this adapts them to the dispatcher's VmError,
  // using the call for context.
  return lift_library_result(call, modbus_call_method(call.name, call.args));
}

Result<Value> method_crc16(std::span<const Value> args) {
  QX_TRY(data, require_data(args, "modbus.crc16"));
  return Value::integer(modbus_crc16(data.bytes()));
}

}  // namespace

uint16_t modbus_crc16(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  // The low byte of the running value, combined with the data byte, picks the table entry. Empty
  // input returns the start value 0xFFFF.
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

Result<std::vector<uint8_t>> modbus_build_pdu(const Value& config, std::string_view operation) {
  // A ready-made PDU bypasses every other field: the function code, address and limits are not
  // looked at, only emptiness is refused.
  if (const Value* ready = config_field(config, "pdu")) {
    QX_TRY(pdu, value_to_bytes_or_error(*ready, operation));
    if (pdu.empty()) return err(std::string(operation) + ": pdu cannot be empty");
    return pdu;
  }
  QX_TRY(code, function_code(config, operation));
  std::vector<uint8_t> pdu;
  pdu.reserve(8);
  pdu.push_back(code);
  // Must agree with kFunctions and the branches below. A code admitted here without its own branch
  // would be built as a multiple-register write, the last case.
  const bool known = (code >= 1 && code <= 6) || code == 15 || code == 16;
  if (!known) {
    const Value* data = config_field(config, "data");
    if (!data)
      return err(std::string(operation) + ": unsupported function_code `" + std::to_string(code) + "` needs data");
    // For other codes the caller supplies everything after the function code, and no address is
    // added.
    QX_TRY(bytes, value_to_bytes(*data, operation));
    pdu.insert(pdu.end(), bytes.bytes().begin(), bytes.bytes().end());
    return pdu;
  }
  // Every function of the table starts with the address.
  QX_TRY(address, config_u16(config, "address", 0, operation));
  push_u16_be(pdu, address);
  if (code <= 4) {
    // Both limits keep the reply's one-byte count in range: 2000 coils pack into 250 bytes, and
    // 125 registers also take 250.
    QX_TRY(quantity, check_quantity(config, code <= 2 ? 2000 : 125, operation));
    push_u16_be(pdu, quantity);
    return pdu;
  }
  if (code == 5) {
    const Value* value = config_field(config, "value");
    // A single coil is sent as a whole word, FF00 for on and 0000 for off. Any truthy value counts
    // as on, and a missing one as off.
    push_u16_be(pdu, value && value->is_truthy() ? 0xFF00 : 0x0000);
    return pdu;
  }
  if (code == 6) {
    QX_TRY(value, config_u16(config, "value", 0, operation));
    push_u16_be(pdu, value);
    return pdu;
  }
  const std::span<const Value> values = config_values(config);
  if (values.empty()) return err(std::string(operation) + ": values cannot be empty");
  if (code == 15) {
    if (values.size() > 1968) return err(std::string(operation) + ": coil values length cannot exceed 1968");
    // Rounds up to whole bytes: 10 coils need (10 + 7) / 8 = 2. At the limit of 1968 this is 246,
    // which still fits the count byte.
    const size_t byte_count = (values.size() + 7) / 8;
    push_u16_be(pdu, static_cast<uint16_t>(values.size()));
    pdu.push_back(static_cast<uint8_t>(byte_count));
    const size_t start = pdu.size();
    // The zero fill matters, since the loop only sets bits. The first coil goes to the lowest bit:
    // on, off, on gives 0x05, and the ninth value starts the second byte.
    pdu.resize(start + byte_count, 0);
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i].is_truthy()) pdu[start + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return pdu;
  }
  if (values.size() > 123) return err(std::string(operation) + ": register values length cannot exceed 123");
  push_u16_be(pdu, static_cast<uint16_t>(values.size()));
  // The limit of 123 registers keeps this at 246 or less, so the cast loses nothing.
  pdu.push_back(static_cast<uint8_t>(2 * values.size()));
  for (const Value& v : values) {
    // One value out of range fails the whole request; no partial PDU is returned.
    QX_TRY(reg, read_number(&v, "values", 0, 0xFFFF, operation));
    push_u16_be(pdu, reg);
  }
  return pdu;
}

Result<Value> modbus_rtu_request(const Value* config_arg) {
  constexpr std::string_view op = "modbus.rtu_request";
  QX_TRY(config, require_config(config_arg, op));
  QX_TRY(unit, config_u8(*config, "unit_id", 1, op));
  QX_TRY(pdu, modbus_build_pdu(*config, op));
  // The 3 extra bytes are the unit id and the two CRC bytes. The limit is checked before the frame
  // is allocated.
  QX_TRY_VOID(check_bytes_limit(op, pdu.size() + 3));
  std::vector<uint8_t> frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  // Taken over the unit id and PDU, so it must be computed before its own bytes are appended. It
  // goes out low byte first, unlike the other 16-bit fields.
  const uint16_t crc = modbus_crc16(frame);
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return bytes_to_value(std::move(frame));
}

Result<Value> modbus_tcp_request(const Value* config_arg) {
  constexpr std::string_view op = "modbus.tcp_request";
  QX_TRY(config, require_config(config_arg, op));
  QX_TRY(transaction, config_u16(*config, "transaction_id", 1, op));
  QX_TRY(protocol, config_u16(*config, "protocol_id", 0, op));
  QX_TRY(unit, config_u8(*config, "unit_id", 1, op));
  QX_TRY(pdu, modbus_build_pdu(*config, op));
  // The MBAP length counts the unit id too and is 16 bits wide.
  if (pdu.size() >= 0xFFFF) return err(std::string(op) + ": PDU too large");
  // The 7 extra bytes are the header: transaction, protocol and length at two bytes each, then the
  // unit id.
  QX_TRY_VOID(check_bytes_limit(op, pdu.size() + 7));
  std::vector<uint8_t> frame;
  frame.reserve(pdu.size() + 7);
  push_u16_be(frame, transaction);
  push_u16_be(frame, protocol);
  // A read of one holding register with the defaults has a 5-byte PDU, so the length is 6 and the
  // frame is 00 01 00 00 00 06 01 03 00 00 00 01.
  push_u16_be(frame, static_cast<uint16_t>(pdu.size() + 1));
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return bytes_to_value(std::move(frame));
}

Result<void> modbus_parse_pdu(std::span<const uint8_t> pdu, ObjectMap& out) {
  // Adds to an object that already holds the framing fields. Only an empty PDU is refused here;
  // one too short for its function code still succeeds, with raw `data` but without the decoded
  // fields.
  if (pdu.empty()) return err(std::string("modbus parse: PDU cannot be empty"));
  const uint8_t code = pdu[0];
  // The top bit marks an exception reply: 0x83 answers function 3. `function_code` keeps that bit,
  // so a script sees 131.
  const bool exception = (code & 0x80) != 0;
  out.insert("function_code", Value::integer(code));
  out.insert("exception", Value::boolean(exception));
  if (exception) out.insert("exception_code", pdu.size() > 1 ? Value::integer(pdu[1]) : Value::empty());
  if (auto ok = put_bytes(out, "data", pdu.subspan(1)); !ok) return ok;
  if (exception) return {};
  switch (code) {
    case 5:
    case 6:
    case 15:
    case 16:
      // Code, address and one word make 5 bytes. For codes 15 and 16 that word is the number of
      // items written, yet it is stored under `value` too.
      if (pdu.size() >= 5) {
        out.insert("address", Value::integer(read_u16_be(&pdu[1])));
        out.insert("value", Value::integer(read_u16_be(&pdu[3])));
      }
      return {};
    case 1:
    case 2:
    case 3:
    case 4: {
      if (pdu.size() < 2) return {};
      const size_t byte_count = pdu[1];
      // A reply cut short of its own byte count gets no `byte_count` or items.
      if (pdu.size() < byte_count + 2) return {};
      // Bytes past byte_count are not part of the answer.
      const std::span<const uint8_t> data = pdu.subspan(2, byte_count);
      out.insert("byte_count", Value::integer(static_cast<int64_t>(byte_count)));
      std::vector<Value> items;
      if (code <= 2) {
        items.reserve(byte_count * 8);
        // Lowest bit first, matching the order the request builder packs. Padding bits cannot be
        // told from coils here, so a reply to a read of 10 coils yields 16 booleans.
        for (uint8_t b : data)
          for (int bit = 0; bit < 8; ++bit) items.push_back(Value::boolean((b >> bit) & 1));
        out.insert("coils", Value::array(std::move(items)));
      } else {
        items.reserve(byte_count / 2);
        // The `i + 1` bound leaves out a last odd byte instead of reading past the end.
        for (size_t i = 0; i + 1 < data.size(); i += 2) items.push_back(Value::integer(read_u16_be(&data[i])));
        out.insert("registers", Value::array(std::move(items)));
      }
      return {};
    }
    default:
      return {};
  }
}

Result<Value> modbus_parse_rtu_frame(std::span<const uint8_t> frame) {
  // The smallest case is an exception reply: unit id, function code, exception code and two CRC
  // bytes.
  if (frame.size() < 5) return err(std::string("modbus.parse_rtu: RTU frame must contain at least 5 bytes"));
  const size_t n = frame.size();
  // The CRC travels low byte first, so the last byte is the high half.
  const uint16_t carried = static_cast<uint16_t>(frame[n - 1] << 8 | frame[n - 2]);
  const uint16_t expected = modbus_crc16(frame.first(n - 2));
  ObjectMap out;
  out.reserve(12);
  out.insert("protocol", Value::string("rtu"));
  out.insert("unit_id", Value::integer(frame[0]));
  out.insert("crc", Value::integer(carried));
  out.insert("crc_expected", Value::integer(expected));
  // A mismatch is reported, not raised: the frame is decoded all the same, and the script has to
  // look at this field.
  out.insert("valid_crc", Value::boolean(carried == expected));
  // Leaves out the unit id in front and the CRC behind. With at least 5 bytes the PDU has 2 or
  // more, so it is never empty here.
  if (auto ok = modbus_parse_pdu(frame.subspan(1, n - 3), out); !ok) return err(std::move(ok).error());
  return Value::object_from_map(std::move(out));
}

Result<Value> modbus_parse_tcp_frame(std::span<const uint8_t> frame) {
  if (frame.size() < 8) return err(std::string("modbus.parse_tcp: TCP frame must contain at least 8 bytes"));
  const uint16_t length = read_u16_be(&frame[4]);
  if (length == 0) return err(std::string("modbus.parse_tcp: MBAP length must be greater than 0"));
  // The length counts from the unit id at offset 6, so a length of 6 ends the frame at byte 12.
  const size_t end = 6 + static_cast<size_t>(length);
  if (frame.size() < end)
    return err("modbus.parse_tcp: frame length " + std::to_string(frame.size()) + " is smaller than MBAP length " +
               std::to_string(end));
  ObjectMap out;
  out.reserve(13);
  out.insert("protocol", Value::string("tcp"));
  out.insert("transaction_id", Value::integer(read_u16_be(&frame[0])));
  out.insert("protocol_id", Value::integer(read_u16_be(&frame[2])));
  out.insert("length", Value::integer(length));
  // False when bytes follow the announced end; they are ignored rather than refused, while a frame
  // that is too short has already failed.
  out.insert("valid_length", Value::boolean(frame.size() == end));
  out.insert("unit_id", Value::integer(frame[6]));
  // A length of 1 covers the unit id alone, which leaves an empty PDU and so the parser's error.
  if (auto ok = modbus_parse_pdu(frame.subspan(7, end - 7), out); !ok) return err(std::move(ok).error());
  return Value::object_from_map(std::move(out));
}

Result<Value> modbus_call_method(std::string_view name, std::span<const Value> args) {
  for (const MethodEntry& m : kMethods)
    if (m.name == name) return m.call(args);
  return err("modbus has no method `" + std::string(name) + "`");
}

// Scripts reach the module through modbus_entry, which wraps the lookup by name above.
void register_modbus_module() { register_library_method(Kind::Modbus, &modbus_entry); }

}  // namespace qx
