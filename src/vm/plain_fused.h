#pragma once
// Loop bodies translated for the plain loop: an array of pre-decoded
// operations with operand offsets resolved, one handler per operation kind
// and operator, and the commonest sequences fused (a constant feeding a
// Binary, a Binary feeding an assignment). Whether the body's registers and
// locals hold scalars is checked once when a run starts, not per
// instruction: the body's own operations only ever write scalars.
#include <cstdint>
#include <utility>
#include <vector>

#include "bytecode/chunk.h"
#include "value/rc.h"

namespace qx {

struct CallFrame;
class Vm;

struct FusedOp {
  const void* handler = nullptr;  // set by the runner on the translation's first run
  const void* steady_handler = nullptr;  // the same without origin stores, when `steady`
  uint32_t pc = 0;   // the first original instruction of the operation, handed back on a stop
  uint32_t bpc = 0;  // the instruction that may stop inside a fused group (its Binary)
  uint32_t ra = 0;   // register byte offsets: destination, left and right operand
  uint32_t rb = 0;
  uint32_t rc = 0;
  uint32_t ls = 0;      // byte offset of the local read or written
  uint32_t lv = 0;      // byte offset of the local a fused LoadVar reads (a method read: its symbol)
  uint32_t oa = 0;      // origin-word byte offsets of the three registers
  uint32_t ob = 0;
  uint32_t oc = 0;
  uint32_t target = 0;  // operation index of a branch target
  uint8_t kind = 0;
  uint8_t tok = 0;    // a Binary's operator
  uint8_t flags = 0;  // kFusedStore, kFusedKey, kFusedValue, kFusedBackward
  int8_t delta = 0;
  bool steady = false;  // every origin word it stores is stored by it alone, always the same
  uint64_t w0 = 0;  // a constant's two words; a method call: the machine and the frame of the run
  uint64_t w1 = 0;
  uint64_t origin = 0;    // the origin word recorded for the destination
  uint64_t origin_b = 0;  // and for the register of a fused LoadVar; a method call: its FramelessSite
  uint64_t origin_c = 0;  // and for the register of a fused constant
  // IterNext: the counting state of the iterator, per run; a method read:
  // the field it found in this run; a method call: the chunk.
  void* count = nullptr;
};

struct FusedLoop {
  uint32_t head = 0;
  uint32_t edge = 0;
  std::vector<FusedOp> ops;
  std::vector<uint32_t> registers;  // byte offsets that must hold scalars on entry
  std::vector<uint32_t> locals;     // symbols that must be assigned and hold scalars on entry
  std::vector<uint32_t> iterators;  // operation indexes of the IterNexts
  std::vector<uint32_t> method_ops;  // operation indexes of the method reads and calls
  std::vector<Rc<RcObject>> sites;  // the method calls' FramelessSites, which their `origin_b` names
  std::vector<std::pair<uint32_t, uint64_t>> steady_origins;  // (byte offset, word) the steady operations store
  const void* const* threaded = nullptr;  // the handler table the operations were set from
};

// The translations of one chunk's loops, valid for the code they were made from.
struct FusedLoops final : RcObject {
  uint64_t code_word = 0;  // the chunk's check word when translated
  const Instr* code = nullptr;
  std::vector<FusedLoop> loops;
};

// The translation of the loop from `head` to its back edge `edge`, made on
// first need; null when the body cannot be translated.
FusedLoop* fused_loop_for(Rc<RcObject>& slot, const Chunk& chunk, uint64_t head, uint64_t edge);

// Runs a translation; answers the position of the first instruction left to
// the main loop, or kFusedGuardFailed (nothing done) when a register or local
// of the body does not hold a scalar on entry.
inline constexpr uint64_t kFusedGuardFailed = ~uint64_t{0};
template <bool kBudgeted>
uint64_t run_fused(Vm& vm, FusedLoop& loop, CallFrame& f);

}  // namespace qx
