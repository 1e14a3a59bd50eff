# ffi_calls: n calls of the fixture's add(i, 1) through ctypes with argtypes
# and restype set (the reference of ffi_calls.qx); prints a checksum.
import ctypes, os

lib = ctypes.CDLL(os.environ["FFI_LIB"])
add = lib.add
add.argtypes = [ctypes.c_int, ctypes.c_int]
add.restype = ctypes.c_int
total = 0
for i in range(int(os.environ["FFI_CALLS"])):
    total += add(i, 1)
print("ffi_calls", total)
