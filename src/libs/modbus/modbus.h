#pragma once
// Modbus frames: request PDUs, RTU and TCP (MBAP) framing, CRC-16/MODBUS and
// the decoders of received frames. Pure: no I/O, no state between calls.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

uint16_t modbus_crc16(std::span<const uint8_t> data);

// The PDU of a request configuration; failures name `operation`.
Result<std::vector<uint8_t>> modbus_build_pdu(const Value& config, std::string_view operation);

// The decoded keys of a PDU, appended to `out`.
Result<void> modbus_parse_pdu(std::span<const uint8_t> pdu, ObjectMap& out);
Result<Value> modbus_parse_rtu_frame(std::span<const uint8_t> frame);
Result<Value> modbus_parse_tcp_frame(std::span<const uint8_t> frame);

// The methods of the modbus module object; a null `config`/`data` is an absent argument.
Result<Value> modbus_rtu_request(const Value* config);
Result<Value> modbus_tcp_request(const Value* config);
Result<Value> modbus_call_method(std::string_view name, std::span<const Value> args);

}  // namespace qx
