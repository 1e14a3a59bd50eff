/*
 * Checks that the operands of a chunk's instructions stay inside the chunk's tables, so that an
 * interpreter can index them without testing each one. Checker tests one instruction at a time and
 * remembers the first problem as text. The two entry points share it: code_is_well_formed gives a
 * plain yes or no for one chunk, while verify_chunk also checks spans, descends into nested
 * functions and returns the message. A new opcode needs a case in Checker::check, or chunks that
 * use it are rejected as unknown.
 */
#include "bytecode/verify.h"

#include <string>

namespace qx {

namespace {

// Holds the state of one pass over the code. The caller moves index along with the instruction it
// passes to check, because the error text takes the position and opcode from index.
struct Checker {
  const Chunk& c;
  size_t index = 0;
  std::string problem;

  // Returns false in every case, so a test can be written as "condition || fail(...)". Only the
  // first message is kept; later calls leave it alone.
  bool fail(const std::string& what) {
    if (problem.empty()) {
      problem = "instruction @" + std::to_string(index) + " (" + std::string(opcode_name(c.code[index].op)) +
                "): " + what;
    }
    return false;
  }
  bool reg(uint32_t r) { return r < c.register_count || fail("register r" + std::to_string(r) + " out of range"); }
  // The registers an instruction empties: `count` from `first`.
  bool released(uint32_t first, uint32_t count) {
    // The sum is taken in 64 bits because a 32-bit one could wrap: first 4294967295 with count 1
    // would give 0 and pass. A count of zero passes even when first equals register_count.
    return uint64_t{first} + count <= c.register_count || fail("released registers out of range");
  }
  bool sym(uint32_t s) { return c.symbols.contains(s) || fail("symbol " + std::to_string(s) + " out of range"); }
  // A target equal to the code size is refused too, since a jump there would leave no instruction
  // to run.
  bool target(uint32_t t) { return t < c.code.size() || fail("target @" + std::to_string(t) + " out of range"); }
  bool list(const Instr& in, uint32_t words_per_item) {
    // Widened to 64 bits before multiplying, so a huge item count cannot wrap round to a small end
    // position.
    uint64_t end = uint64_t{in.a} + uint64_t{in.b} * words_per_item;
    return end <= c.lists.size() || fail("operand list out of range");
  }

  // Tests run from left to right and stop at the first failure. Where an operand list is involved,
  // its range is checked before list_of is used to read it.
  bool check(const Instr& in) {
    switch (in.op) {
      case Opcode::LoadConst:
        return reg(in.a) && (in.b < c.constants.size() || fail("constant out of range"));
      case Opcode::RenderTemplate:
      case Opcode::Move:
      case Opcode::Not:
      case Opcode::BitNot:
      case Opcode::IterInit:
        return reg(in.a) && reg(in.b);
      case Opcode::LoadVar:
        return reg(in.a) && sym(in.b);
      case Opcode::StoreVar:
      case Opcode::DefineConst:
        return sym(in.a) && reg(in.b) && released(in.c, in.d);
      case Opcode::Destructure: {
        if (!list(in, 2) || !reg(in.c)) return false;
        auto w = c.list_of(in);
        // Symbols fill the first half of the list and their constant flags the second half, so the
        // flag of item i lies in.b words further on.
        for (uint32_t i = 0; i < in.b; ++i) {
          if (!sym(w[i])) return false;
          if (w[in.b + i] > 1) return fail("destructuring flag is not 0 or 1");
        }
        return true;
      }
      case Opcode::Binary:
        return reg(in.a) && reg(in.b) && reg(in.c);
      case Opcode::IncDec:
        // The compiler emits steps of one up or down; another delta is treated as a malformed
        // instruction.
        return reg(in.a) && reg(in.b) && ((in.delta() == 1 || in.delta() == -1) || fail("delta is not +1 or -1"));
      case Opcode::NewArray:
      case Opcode::Call: {
        if (!list(in, 1) || !reg(in.c)) return false;
        if (in.op == Opcode::Call) {
          if (!reg(in.d)) return false;
          if (in.x > Instr::kCallDropsResult) return fail("call flag is not 0 or 1");
        }
        for (uint32_t r : c.list_of(in)) {
          if (!reg(r)) return false;
        }
        return true;
      }
      case Opcode::NewObject: {
        if (!list(in, 2) || !reg(in.c)) return false;
        auto w = c.list_of(in);
        for (size_t i = 0; i + 1 < w.size(); i += 2) {
          if (!sym(w[i]) || !reg(w[i + 1])) return false;
        }
        return true;
      }
      case Opcode::GetMember:
      case Opcode::SetMember:
        return reg(in.a) && reg(in.b) && reg(in.c);
      case Opcode::LoadFunction:
        return reg(in.a) && (in.b < c.functions.size() || fail("function out of range"));
      case Opcode::MakeClass: {
        if (!list(in, 3) || !reg(in.c) || !sym(in.d)) return false;
        auto w = c.list_of(in);
        for (size_t i = 0; i + 2 < w.size(); i += 3) {
          if (!sym(w[i]) || !reg(w[i + 1])) return false;
          if (w[i + 2] > 1) return fail("member visibility is not 0 or 1");
        }
        return true;
      }
      case Opcode::CountIterInit:
        // The first register is checked only when the flag says it is present, since an absent
        // operand may hold any number.
        return (!in.x || reg(in.a)) && reg(in.b) && reg(in.c);
      case Opcode::RangeIterInit:
        return (!in.x || reg(in.a)) && reg(in.b) && reg(in.c) && reg(in.d);
      case Opcode::IterNext:
        return (!in.x || sym(in.a)) && (!in.y || sym(in.b)) && reg(in.c) && target(in.d);
      case Opcode::IterNextDestructure:
      case Opcode::Import: {
        if (!list(in, 1) || !reg(in.c)) return false;
        if (in.op == Opcode::IterNextDestructure && !target(in.d)) return false;
        // Import's release ends at its module register.
        if (in.op == Opcode::Import) {
          // The released run ends at the module register, so its count can be at most that
          // register's number plus one. With module register 2, a count of 3 covers r0 to r2 and a
          // count of 4 would make the subtraction below wrap.
          if (in.d > uint64_t{in.c} + 1) return fail("released registers out of range");
          if (!released(in.c + 1 - in.d, in.d)) return false;
        }
        for (uint32_t s : c.list_of(in)) {
          if (!sym(s)) return false;
        }
        return true;
      }
      case Opcode::Jump:
        return target(in.a);
      case Opcode::JumpIfFalse:
        return reg(in.a) && target(in.b) && released(in.c, in.d);
      case Opcode::JumpIfTrue:
      case Opcode::JumpIfNullish:
        return reg(in.a) && target(in.b);
      case Opcode::TryBegin:
        return target(in.a) && sym(in.b) && released(in.c, in.d);
      case Opcode::Discard:
        return released(in.a, in.b);
      case Opcode::Print:
        return reg(in.a) && released(in.b, in.c);
      case Opcode::Return:
      case Opcode::Throw:
        return reg(in.a);
      case Opcode::TryEnd:
      case Opcode::ReturnEmpty:
        return true;
    }
    // Reached when the opcode value matches none of the cases, which can happen if the instruction
    // was not built by the compiler.
    return fail("unknown opcode");
  }
};

}  // namespace

bool code_is_well_formed(const Chunk& chunk) {
  // The empty test comes first because back() needs an element. Ending in ReturnEmpty, together
  // with the target checks, keeps execution from running off the end of the code.
  if (chunk.code.empty() || chunk.code.back().op != Opcode::ReturnEmpty) return false;
  Checker checker{chunk, 0, {}};
  for (; checker.index < chunk.code.size(); ++checker.index) {
    if (!checker.check(chunk.code[checker.index])) return false;
  }
  return true;
}

Result<void> verify_chunk(const Chunk& chunk) {
  // Spans are matched to instructions by index, so both arrays must have the same length.
  if (chunk.spans.size() != chunk.code.size()) {
    return err("span count " + std::to_string(chunk.spans.size()) + " differs from instruction count " +
               std::to_string(chunk.code.size()));
  }
  if (chunk.code.empty() || chunk.code.back().op != Opcode::ReturnEmpty) {
    return err(std::string("the last instruction is not ReturnEmpty"));
  }
  for (const SpanRef& s : chunk.spans) {
    // A file number equal to the size is accepted: with two span files, 0, 1 and 2 all pass.
    if (s.file > chunk.span_files.size()) return err(std::string("span file out of range"));
  }
  Checker checker{chunk, 0, {}};
  for (; checker.index < chunk.code.size(); ++checker.index) {
    if (!checker.check(chunk.code[checker.index])) return err(checker.problem);
  }
  for (size_t f = 0; f < chunk.functions.size(); ++f) {
    const FunctionEntry& fe = chunk.functions[f];
    // Must come before the parameter loop and the recursion, which both dereference the nested
    // chunk.
    if (!fe.chunk) return err("function " + std::to_string(f) + " has no chunk");
    for (const Param& p : fe.params) {
      if (!fe.chunk->symbols.contains(p.symbol)) return err("function " + std::to_string(f) + ": parameter symbol out of range");
    }
    auto nested = verify_chunk(*fe.chunk);
    // Each level puts its own function number in front, so an error two levels down reads
    // "function 0: function 2: instruction @5 ...".
    if (!nested.ok()) return err("function " + std::to_string(f) + ": " + nested.error());
  }
  return {};
}

}  // namespace qx
