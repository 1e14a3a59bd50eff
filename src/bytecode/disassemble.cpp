/*
 * Turns a chunk into text, one instruction per line, and recurses into the chunks of nested
 * functions with deeper indentation. The helpers append to one output string passed along by
 * reference, and the switch in disassemble_instr picks the operand layout by opcode, so it has to
 * agree with how the compiler fills each instruction. Symbol, constant and operand list positions
 * are tested before their contents are read; a bad one shows as a bare number or an empty list.
 * The header, the spans and the nested functions can each be switched on or off through the
 * options.
 */
#include "bytecode/disassemble.h"

#include <string_view>

#include "lexer/token.h"

namespace qx {

namespace {

void reg(std::string& out, uint32_t r) {
  out += 'r';
  out += std::to_string(r);
}

// The registers an instruction empties: "r3" for one, "r3, 4" for four from
// r3, "r3, 0" for none.
void released(std::string& out, uint32_t first, uint32_t count) {
  // A count of one is left implicit, so a count of zero has to be printed or it would read as one
  // register.
  reg(out, first);
  if (count != 1) out += ", " + std::to_string(count);
}

// The same after a statement's last instruction that does the work, when it
// has any: ", discard r3, 4".
void also_released(std::string& out, uint32_t first, uint32_t count) {
  if (count == 0) return;
  out += ", discard ";
  released(out, first, count);
}

void sym(std::string& out, const Chunk& chunk, uint32_t s) {
  // An index outside the symbol table prints as "?sym7" instead of being looked up, so the listing
  // still shows the raw operand.
  if (chunk.symbols.contains(s)) {
    out += chunk.symbols.name(s);
  } else {
    out += "?sym";
    out += std::to_string(s);
  }
}

void target(std::string& out, uint32_t t) {
  out += '@';
  out += std::to_string(t);
}

// Keeps the kinds apart in the text: the string "1" prints with quotes, the float 1 as 1.0 and the
// integer 1 as plain 1.
void constant_text(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Empty:
      out += "empty";
      break;
    case Kind::String:
      out += '"';
      for (char ch : v.to_string()) {
        // A raw newline would split the one line each instruction gets. Quotes and backslashes are
        // escaped so that the closing quote can be told from one inside the string.
        if (ch == '\n') {
          out += "\\n";
        } else if (ch == '"' || ch == '\\') {
          out += '\\';
          out += ch;
        } else {
          out += ch;
        }
      }
      out += '"';
      break;
    case Kind::Float: {
      std::string t = v.to_string();
      out += t;
      // Text made only of digits and minus signs would look like an integer, so 3 becomes 3.0. A
      // text such as 2.5, or one with an exponent or letters, contains another character and stays
      // as it is.
      if (t.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
      break;
    }
    default:
      out += v.to_string();
      break;
  }
}

void sep(std::string& out, bool& first) {
  if (!first) out += ", ";
  first = false;
}

}  // namespace

// Writes the opcode name, one space and then the operands. The list words fetched here are read
// further down only after list_in_range has returned true.
std::string disassemble_instr(const Chunk& chunk, const Instr& in) {
  std::string out(opcode_name(in.op));
  auto words = chunk.list_of(in);
  auto list_in_range = [&] {
    // Words per list item: two for objects (symbol, register) and destructuring (symbol, flag),
    // three for class members, otherwise one. An object list that starts at word 4 with 3 entries
    // ends at 4 + 3 * 2 = 10, so the chunk needs at least 10 list words.
    size_t per = in.op == Opcode::NewObject || in.op == Opcode::Destructure ? 2
                 : in.op == Opcode::MakeClass                               ? 3
                                                                            : 1;
    return static_cast<size_t>(in.a) + static_cast<size_t>(in.b) * per <= chunk.lists.size();
  };
  out += ' ';
  switch (in.op) {
    case Opcode::LoadConst:
      reg(out, in.a);
      out += ", #";
      out += std::to_string(in.b);
      // The index is already written, so an index past the constant table still shows, just
      // without a value in parentheses.
      if (in.b < chunk.constants.size()) {
        out += '(';
        constant_text(out, chunk.constants[in.b]);
        out += ')';
      }
      break;
    case Opcode::RenderTemplate:
    case Opcode::Move:
    case Opcode::Not:
    case Opcode::BitNot:
    case Opcode::IterInit:
      reg(out, in.a);
      out += ", ";
      reg(out, in.b);
      break;
    case Opcode::LoadVar:
      reg(out, in.a);
      out += ", ";
      sym(out, chunk, in.b);
      break;
    case Opcode::StoreVar:
    case Opcode::DefineConst:
      sym(out, chunk, in.a);
      out += ", ";
      reg(out, in.b);
      also_released(out, in.c, in.d);
      break;
    case Opcode::Destructure: {
      out += '[';
      if (list_in_range()) {
        uint32_t n = in.b;
        // The list holds n symbols first and then n flags, not pairs. For two names x and y with y
        // constant the words are x, y, 0, 1, printed as "[x, const y]".
        for (uint32_t i = 0; i < n; ++i) {
          if (i) out += ", ";
          if (words[n + i]) out += "const ";
          sym(out, chunk, words[i]);
        }
      }
      out += "], ";
      reg(out, in.c);
      break;
    }
    case Opcode::Binary:
      reg(out, in.a);
      out += ", ";
      reg(out, in.b);
      out += ", ";
      reg(out, in.c);
      out += ", ";
      out += token_kind_name(static_cast<TokenKind>(in.x));
      break;
    case Opcode::IncDec:
      reg(out, in.a);
      out += ", ";
      reg(out, in.b);
      // std::to_string writes the minus sign of a negative delta itself, so only the plus sign has
      // to be added.
      out += in.delta() >= 0 ? ", +" : ", ";
      out += std::to_string(in.delta());
      break;
    case Opcode::NewArray:
    case Opcode::Call: {
      out += '[';
      bool first = true;
      if (list_in_range()) {
        for (uint32_t w : words) {
          sep(out, first);
          reg(out, w);
        }
      }
      out += "], ";
      reg(out, in.c);
      if (in.op == Opcode::Call) {
        out += ", ";
        reg(out, in.d);
        if (in.x == Instr::kCallDropsResult) out += ", drops";
      }
      break;
    }
    case Opcode::NewObject: {
      out += '{';
      if (list_in_range()) {
        // Words come in pairs of key symbol and value register, so the index moves by two.
        for (size_t i = 0; i + 1 < words.size(); i += 2) {
          if (i) out += ", ";
          sym(out, chunk, words[i]);
          out += ": ";
          reg(out, words[i + 1]);
        }
      }
      out += "}, ";
      reg(out, in.c);
      break;
    }
    case Opcode::GetMember:
    case Opcode::SetMember:
      reg(out, in.a);
      out += ", ";
      reg(out, in.b);
      out += ", ";
      reg(out, in.c);
      break;
    case Opcode::LoadFunction:
      reg(out, in.a);
      out += ", f";
      out += std::to_string(in.b);
      break;
    case Opcode::MakeClass: {
      out += '[';
      if (list_in_range()) {
        // Words come in threes: member symbol, value register and a visibility flag, where nonzero
        // means public.
        for (size_t i = 0; i + 2 < words.size(); i += 3) {
          if (i) out += ", ";
          sym(out, chunk, words[i]);
          out += ": ";
          reg(out, words[i + 1]);
          out += words[i + 2] ? " pub" : " priv";
        }
      }
      out += "], ";
      reg(out, in.c);
      out += ", ";
      sym(out, chunk, in.d);
      break;
    }
    case Opcode::CountIterInit:
      // The flag tells whether the first register operand is present. A dash takes its place when
      // it is not, so the operands after it keep their positions.
      if (in.x) {
        reg(out, in.a);
      } else {
        out += '-';
      }
      out += ", ";
      reg(out, in.b);
      out += ", ";
      reg(out, in.c);
      break;
    case Opcode::RangeIterInit:
      if (in.x) {
        reg(out, in.a);
      } else {
        out += '-';
      }
      out += ", ";
      reg(out, in.b);
      out += ", ";
      reg(out, in.c);
      out += ", ";
      reg(out, in.d);
      break;
    case Opcode::IterNext:
      // Each of the two loop variables has its own flag, so either one can be a dash while the
      // other is named.
      if (in.x) {
        sym(out, chunk, in.a);
      } else {
        out += '-';
      }
      out += ", ";
      if (in.y) {
        sym(out, chunk, in.b);
      } else {
        out += '-';
      }
      out += ", ";
      reg(out, in.c);
      out += ", ";
      target(out, in.d);
      break;
    case Opcode::IterNextDestructure:
    case Opcode::Import: {
      out += '[';
      bool first = true;
      if (list_in_range()) {
        for (uint32_t w : words) {
          sep(out, first);
          sym(out, chunk, w);
        }
      }
      out += "], ";
      reg(out, in.c);
      if (in.op == Opcode::IterNextDestructure) {
        out += ", ";
        target(out, in.d);
      } else if (in.d <= uint64_t{in.c} + 1) {
        // Import stores just a count, and the released run ends at its module register. With
        // module register 5 and count 2 the run starts at 5 + 1 - 2 = 4 and prints "r4, 2". The
        // condition above keeps the subtraction from wrapping below zero.
        also_released(out, in.c + 1 - in.d, in.d);
      }
      break;
    }
    case Opcode::Jump:
      target(out, in.a);
      break;
    case Opcode::JumpIfFalse:
    case Opcode::JumpIfTrue:
    case Opcode::JumpIfNullish:
      reg(out, in.a);
      out += ", ";
      target(out, in.b);
      // Of the three conditional jumps, this is the one whose remaining operands describe released
      // registers.
      if (in.op == Opcode::JumpIfFalse) also_released(out, in.c, in.d);
      break;
    case Opcode::TryBegin:
      target(out, in.a);
      out += ", ";
      sym(out, chunk, in.b);
      also_released(out, in.c, in.d);
      break;
    case Opcode::Print:
      reg(out, in.a);
      out += in.x ? ", 1" : ", 0";
      also_released(out, in.b, in.c);
      break;
    case Opcode::Discard:
      released(out, in.a, in.b);
      break;
    case Opcode::Return:
    case Opcode::Throw:
      reg(out, in.a);
      break;
    case Opcode::TryEnd:
    case Opcode::ReturnEmpty:
      // Without operands the space added before the switch would be left at the end of the line.
      out.pop_back();
      break;
  }
  return out;
}

namespace {

// Lists one chunk and calls itself for nested functions. The options are handed down unchanged, so
// a setting applies to the nested chunks as well.
void disassemble_into(std::string& out, const Chunk& chunk, const DisassembleOptions& opt,
                      const std::string& indent) {
  if (opt.header) {
    out += indent + "registers " + std::to_string(chunk.register_count) + "\n";
    if (!chunk.constants.empty()) {
      out += indent + "constants";
      for (size_t i = 0; i < chunk.constants.size(); ++i) {
        out += ' ';
        out += '#';
        out += std::to_string(i);
        out += '=';
        constant_text(out, chunk.constants[i]);
      }
      out += '\n';
    }
    if (chunk.symbols.size() != 0) {
      out += indent + "symbols";
      for (uint32_t i = 0; i < chunk.symbols.size(); ++i) {
        out += ' ';
        out += chunk.symbols.name(i);
        // The star marks symbols that the chunk records as declared.
        if (chunk.is_declared(i)) out += '*';
      }
      out += '\n';
    }
  }
  for (size_t i = 0; i < chunk.code.size(); ++i) {
    out += indent;
    out += std::to_string(i);
    out += ' ';
    out += disassemble_instr(chunk, chunk.code[i]);
    // The size test lets a chunk with fewer spans than instructions be listed; the instructions
    // past the end simply get no position.
    if (opt.spans && i < chunk.spans.size() && chunk.spans[i].present()) {
      out += "  ; ";
      const std::string& file = chunk.span_file(chunk.spans[i]);
      if (file != chunk.source_path) {
        out += file;
        out += ':';
      }
      out += std::to_string(chunk.spans[i].line);
      out += ':';
      out += std::to_string(chunk.spans[i].column);
    }
    out += '\n';
  }
  if (!opt.functions) return;
  for (size_t f = 0; f < chunk.functions.size(); ++f) {
    const FunctionEntry& fe = chunk.functions[f];
    out += indent + "function " + std::to_string(f) + ' ' + fe.name + '(';
    for (size_t p = 0; p < fe.params.size(); ++p) {
      if (p) out += ", ";
      const Param& param = fe.params[p];
      // Parameter symbols index the function's own symbol table, not that of the enclosing chunk.
      // With no chunk there is no table to ask, so the number is printed.
      if (fe.chunk && fe.chunk->symbols.contains(param.symbol)) {
        out += fe.chunk->symbols.name(param.symbol);
      } else {
        out += "?sym" + std::to_string(param.symbol);
      }
      if (param.default_) {
        out += '=';
        constant_text(out, *param.default_);
      }
    }
    out += ")\n";
    // An entry without a chunk gets its heading line and no body.
    if (fe.chunk) disassemble_into(out, *fe.chunk, opt, indent + "  ");
  }
}

}  // namespace

std::string disassemble(const Chunk& chunk, const DisassembleOptions& options) {
  std::string out;
  disassemble_into(out, chunk, options, "");
  return out;
}

}  // namespace qx
