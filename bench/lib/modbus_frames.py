# modbus_frames: the work of modbus_frames.qx in plain python3, with a table CRC.
import sys

def _table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        t.append(c)
    return t

TABLE = _table()
FUNCTIONS = {"read_coils": 1, "read_discrete_inputs": 2, "read_holding_registers": 3, "read_input_registers": 4,
             "write_single_coil": 5, "write_single_register": 6, "write_multiple_coils": 15,
             "write_multiple_registers": 16}


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ TABLE[(crc ^ b) & 0xFF]
    return crc


def u16(config, key, default, op):
    v = config.get(key, default)
    if not 0 <= v <= 0xFFFF:
        raise ValueError(f"{op}: invalid `{key}` value `{v}`")
    return v


def build_pdu(config, op):
    if "pdu" in config:
        return bytes(config["pdu"])
    f = config.get("function_code", config.get("function"))
    code = FUNCTIONS[f] if isinstance(f, str) else f
    pdu = bytearray([code])
    if code in (1, 2, 3, 4):
        address = u16(config, "address", 0, op)
        quantity = u16(config, "quantity", 1, op)
        if not 1 <= quantity <= (2000 if code <= 2 else 125):
            raise ValueError(f"{op}: quantity must be in range")
        pdu += address.to_bytes(2, "big") + quantity.to_bytes(2, "big")
    elif code == 6:
        pdu += u16(config, "address", 0, op).to_bytes(2, "big") + u16(config, "value", 0, op).to_bytes(2, "big")
    else:
        raise ValueError("not in this benchmark")
    return bytes(pdu)


def rtu_request(config):
    unit = config.get("unit_id", 1)
    frame = bytearray([unit]) + build_pdu(config, "modbus.rtu_request")
    crc = crc16(frame)
    frame += bytes([crc & 0xFF, crc >> 8])
    return bytes(frame)


def tcp_request(config):
    t = u16(config, "transaction_id", 1, "modbus.tcp_request")
    p = u16(config, "protocol_id", 0, "modbus.tcp_request")
    unit = config.get("unit_id", 1)
    pdu = build_pdu(config, "modbus.tcp_request")
    return t.to_bytes(2, "big") + p.to_bytes(2, "big") + (len(pdu) + 1).to_bytes(2, "big") + bytes([unit]) + pdu


def parse_pdu(pdu, out):
    code = pdu[0]
    out["function_code"] = code
    out["exception"] = bool(code & 0x80)
    out["data"] = pdu[1:]
    if code & 0x80:
        return out
    if code in (5, 6, 15, 16) and len(pdu) >= 5:
        out["address"] = int.from_bytes(pdu[1:3], "big")
        out["value"] = int.from_bytes(pdu[3:5], "big")
    elif code in (1, 2, 3, 4) and len(pdu) >= 2 and len(pdu) >= pdu[1] + 2:
        n = pdu[1]
        out["byte_count"] = n
        data = pdu[2:2 + n]
        if code <= 2:
            out["coils"] = [bool(b >> i & 1) for b in data for i in range(8)]
        else:
            out["registers"] = [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data) - 1, 2)]
    return out


def parse_rtu(frame):
    crc = frame[-1] * 256 + frame[-2]
    expected = crc16(frame[:-2])
    out = {"protocol": "rtu", "unit_id": frame[0], "crc": crc, "crc_expected": expected, "valid_crc": crc == expected}
    return parse_pdu(frame[1:-2], out)


def parse_tcp(frame):
    length = int.from_bytes(frame[4:6], "big")
    out = {"protocol": "tcp", "transaction_id": int.from_bytes(frame[0:2], "big"),
           "protocol_id": int.from_bytes(frame[2:4], "big"), "length": length,
           "valid_length": len(frame) == 6 + length, "unit_id": frame[6]}
    return parse_pdu(frame[7:6 + length], out)


def run(n):
    total = 0
    for i in range(n):
        rtu = rtu_request({"unit_id": 1 + i % 247, "function": "read_holding_registers", "address": i % 65536,
                           "quantity": 1 + i % 125})
        tcp = tcp_request({"transaction_id": i % 65536, "unit_id": 1, "function": "write_single_register",
                           "address": (i * 3) % 65536, "value": (i * 7) % 65536})
        a = parse_rtu(rtu)
        b = parse_tcp(tcp)
        total = (total + a["crc"] + a["unit_id"] + len(a["data"]) + b["transaction_id"] + b["value"] + b["address"]) % 1000000007
    return "modbus_frames " + str(total)


print(run(int(sys.argv[1]) if len(sys.argv) > 1 else 100000))
