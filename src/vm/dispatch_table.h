#pragma once
// Pieces of the label tables of the two instruction loops (GNU computed goto).

// The 221 entries after the last opcode of a table indexed by the whole
// opcode byte, each `&&label`.
#define QX_TABLE_1(label) &&label,
#define QX_TABLE_4(label) QX_TABLE_1(label) QX_TABLE_1(label) QX_TABLE_1(label) QX_TABLE_1(label)
#define QX_TABLE_16(label) QX_TABLE_4(label) QX_TABLE_4(label) QX_TABLE_4(label) QX_TABLE_4(label)
#define QX_TABLE_64(label) QX_TABLE_16(label) QX_TABLE_16(label) QX_TABLE_16(label) QX_TABLE_16(label)
#define QX_TABLE_REST(label)                                                                              \
  QX_TABLE_64(label) QX_TABLE_64(label) QX_TABLE_64(label) QX_TABLE_16(label) QX_TABLE_4(label) QX_TABLE_4(label) \
      QX_TABLE_4(label) QX_TABLE_1(label)

// The Int operator cases of Binary by IntOp number; `other` for kIntOther.
#define QX_INT_TARGETS(other)                                                                              \
  &&other, &&int_plus, &&int_minus, &&int_mul, &&int_div, &&int_mod, &&int_lt, &&int_le, &&int_gt, &&int_ge, \
      &&int_eq, &&int_ne, &&int_seq, &&int_sne, &&int_and, &&int_or, &&int_xor, &&int_shl, &&int_shr,
