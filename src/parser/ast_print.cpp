/*
 * Turns syntax tree nodes into bracketed text in which the nesting can be read off and two trees
 * can be compared as strings. The to_sexpr() overloads set up a fresh Printer, walk the tree
 * through its expr() and stmt() methods and hand back the text gathered in out. Those two methods
 * call each other, since function bodies sit inside expressions and expressions sit inside
 * statements. Text is appended strictly from left to right, so the order of calls is the order of
 * the output.
 */
#include "parser/ast_print.h"

#include <charconv>
#include <cmath>

namespace qx {

namespace {

// Gives the source spelling of two-operand and compound assignment operators. A kind without a
// case falls back to token_kind_name(), so a new operator prints under its token name until it
// gets a line here.
std::string_view operator_text(TokenKind k) {
  switch (k) {
    case TokenKind::Plus: return "+";
    case TokenKind::Minus: return "-";
    case TokenKind::Multiply: return "*";
    case TokenKind::Divide: return "/";
    case TokenKind::Modulo: return "%";
    case TokenKind::Power: return "**";
    case TokenKind::Xor: return "^";
    case TokenKind::BitAnd: return "&";
    case TokenKind::BitOr: return "|";
    case TokenKind::ShiftLeft: return "<<";
    case TokenKind::ShiftRight: return ">>";
    case TokenKind::Less: return "<";
    case TokenKind::LessEqual: return "<=";
    case TokenKind::Greater: return ">";
    case TokenKind::GreaterEqual: return ">=";
    case TokenKind::Equal: return "==";
    case TokenKind::StrictEqual: return "===";
    case TokenKind::NotEqual: return "!=";
    case TokenKind::StrictNotEqual: return "!==";
    case TokenKind::And: return "&&";
    case TokenKind::Or: return "||";
    case TokenKind::Coalesce: return "??";
    case TokenKind::PlusAssign: return "+=";
    case TokenKind::MinusAssign: return "-=";
    case TokenKind::MultiplyAssign: return "*=";
    case TokenKind::DivideAssign: return "/=";
    case TokenKind::ModuloAssign: return "%=";
    case TokenKind::ShiftLeftAssign: return "<<=";
    case TokenKind::ShiftRightAssign: return ">>=";
    case TokenKind::BitAndAssign: return "&=";
    case TokenKind::BitXorAssign: return "^=";
    case TokenKind::BitOrAssign: return "|=";
    default: return token_kind_name(k);
  }
}

// Gathers the text for one call of to_sexpr(). Nothing clears out between trees, so a second tree
// printed with the same object would be appended to the first.
class Printer {
 public:
  explicit Printer(SexprOptions o) : opt_(o) {}

  std::string out;

  // Wraps s in the quote character q and escapes what would blur its limits. Just the quote in use
  // gets a backslash, so a double quote inside a template stays as it is. Backslashes are doubled,
  // which keeps a real line break (\n) distinct from a backslash followed by an n (\\n). Other
  // control characters pass through unchanged.
  void quoted(std::string_view s, char q) {
    out.push_back(q);
    for (char c : s) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c == q) out.push_back('\\');
          out.push_back(c);
      }
    }
    out.push_back(q);
  }

  // The blank comes before each statement, so an empty body gives (do). Callers write nothing for
  // an absent body, which keeps the two apart.
  void list(const StmtList& stmts) {
    out += "(do";
    for (const Stmt& s : stmts) {
      out.push_back(' ');
      stmt(s);
    }
    out.push_back(')');
  }

  // A default is tied to its name by `=` without blanks, so (a b=1) reads as two parameters. A
  // null default_ means that none was given.
  void params(const std::vector<ParamDecl>& ps) {
    out.push_back('(');
    bool first = true;
    for (const ParamDecl& p : ps) {
      if (!first) out.push_back(' ');
      first = false;
      out += p.name;
      if (p.default_) {
        out.push_back('=');
        expr(*p.default_);
      }
    }
    out.push_back(')');
  }

  // Puts a blank in front of each element, so callers write their opening word without a trailing
  // blank and an empty list adds nothing.
  void items(const ExprList& es) {
    for (const Expr& e : es) {
      out.push_back(' ');
      expr(e);
    }
  }

  // An empty string stands for no label. Otherwise `outer` becomes :outer after a blank, and the
  // colon keeps it apart from the variable names that may follow in a for loop.
  void label(const std::string& l) {
    if (!l.empty()) out += " :" + l;
  }

  // Writes a named optional part such as `step 2`, or nothing when the pointer is null. The word
  // in front matters where several parts may be missing: without it, a range with just a start and
  // one with just an end would look alike.
  void opt_expr(const char* word, const ExprPtr& e) {
    if (!e) return;
    out.push_back(' ');
    out += word;
    out.push_back(' ');
    expr(*e);
  }

  // Appends one expression and, by recursion, its children in order. The switch has no default, so
  // a kind added to ExprKind prints no text of its own until it gets a case here. Children such as
  // left, right and value are dereferenced without a test and must not be null; the pattern of a
  // match arm may be null and is tested.
  void expr(const Expr& e) {
    switch (e.kind()) {
      case ExprKind::Int: out += std::to_string(e.as<IntExpr>().value); break;
      case ExprKind::Float: {
        double v = e.as<FloatExpr>().value;
        char buf[64];
        // Without a format or precision, std::to_chars writes the shortest digits that read back
        // as the same double, and these fit within 64 characters. It adds no terminating zero, so
        // r.ptr is what marks the end.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        std::string s(buf, r.ptr);
        // A whole number comes out as bare digits: 5.0 gives `5` and needs `.0` to differ from the
        // integer 5. In 1e+20 the `e` already marks a float, and inf and nan are caught by their
        // `n`, so these get no suffix.
        if (s.find_first_of(".en") == std::string::npos) s += ".0";
        out += s;
        break;
      }
      case ExprKind::String: quoted(e.as<StringExpr>().value, '"'); break;
      case ExprKind::TemplateString: quoted(e.as<TemplateStringExpr>().text, '`'); break;
      case ExprKind::Variable: out += e.as<VariableExpr>().name; break;
      case ExprKind::Bool: out += e.as<BoolExpr>().value ? "true" : "false"; break;
      case ExprKind::Null: out += "null"; break;
      case ExprKind::Empty: out += "empty"; break;
      case ExprKind::ExpressionList:
        out += "(list";
        items(e.as<ExpressionListExpr>().items);
        out.push_back(')');
        break;
      case ExprKind::Destructure:
        out += "(destructure";
        for (const auto& n : e.as<DestructureExpr>().names) out += " " + n;
        out.push_back(')');
        break;
      case ExprKind::Binary: {
        const auto& b = e.as<BinaryExpr>();
        out.push_back('(');
        out += operator_text(b.operator_.kind);
        out.push_back(' ');
        expr(*b.left);
        out.push_back(' ');
        expr(*b.right);
        out.push_back(')');
        break;
      }
      case ExprKind::Not:
        out += "(! ";
        expr(*e.as<NotExpr>().operand);
        out.push_back(')');
        break;
      case ExprKind::BitNot:
        out += "(~ ";
        expr(*e.as<BitNotExpr>().operand);
        out.push_back(')');
        break;
      case ExprKind::Assign: {
        const auto& a = e.as<AssignExpr>();
        out += "(= ";
        expr(*a.target);
        out.push_back(' ');
        expr(*a.value);
        out.push_back(')');
        break;
      }
      case ExprKind::Fn: {
        // The name is quoted because it may be empty, as it is for arrow functions. The body
        // statements follow directly, without the (do ...) that stmt() puts around the body of a
        // declared function.
        const auto& f = e.as<FnExpr>();
        out += "(fn ";
        quoted(f.name, '"');
        out.push_back(' ');
        params(f.params);
        for (const Stmt& s : f.body) {
          out.push_back(' ');
          stmt(s);
        }
        out.push_back(')');
        break;
      }
      case ExprKind::Call: {
        const auto& c = e.as<CallExpr>();
        out += "(call ";
        expr(*c.callee);
        items(c.args);
        out.push_back(')');
        break;
      }
      case ExprKind::New: {
        // The constructor name stands bare between the class and the arguments: (new Point make 1
        // 2).
        const auto& n = e.as<NewExpr>();
        out += "(new ";
        expr(*n.class_);
        out += " " + n.constructor;
        items(n.args);
        out.push_back(')');
        break;
      }
      case ExprKind::Regex: {
        const auto& r = e.as<RegexExpr>();
        out += "(regex " + r.source;
        if (!r.flags.empty()) out += " " + r.flags;
        out.push_back(')');
        break;
      }
      case ExprKind::Array:
        out += "[";
        {
          bool first = true;
          for (const Expr& i : e.as<ArrayExpr>().items) {
            if (!first) out.push_back(' ');
            first = false;
            expr(i);
          }
        }
        out += "]";
        break;
      case ExprKind::Object: {
        out += "{";
        bool first = true;
        for (const ObjectEntry& en : e.as<ObjectExpr>().entries) {
          if (!first) out.push_back(' ');
          first = false;
          quoted(en.key, '"');
          out += ": ";
          expr(*en.value);
        }
        out += "}";
        break;
      }
      // The path starts with the base expression itself, so the first element after the dot is the
      // object and the rest are keys.
      case ExprKind::Property:
        out += "(.";
        items(e.as<PropertyExpr>().path);
        out.push_back(')');
        break;
      // The parser also builds conditionals this way: `a ? b : c` prints as (stmt (if a (do b) (do
      // c))).
      case ExprKind::Statement: {
        out += "(stmt";
        for (const Stmt& s : e.as<StatementExpr>().stmts) {
          out.push_back(' ');
          stmt(s);
        }
        out.push_back(')');
        break;
      }
      case ExprKind::PostfixIncrement:
        out += "(post++ ";
        expr(*e.as<PostfixIncrementExpr>().target);
        out.push_back(')');
        break;
      case ExprKind::PostfixDecrement:
        out += "(post-- ";
        expr(*e.as<PostfixDecrementExpr>().target);
        out.push_back(')');
        break;
      case ExprKind::PrefixIncrement:
        out += "(pre++ ";
        expr(*e.as<PrefixIncrementExpr>().target);
        out.push_back(')');
        break;
      case ExprKind::PrefixDecrement:
        out += "(pre-- ";
        expr(*e.as<PrefixDecrementExpr>().target);
        out.push_back(')');
        break;
      case ExprKind::PlusAssign:
      case ExprKind::MinusAssign:
      case ExprKind::MultiplyAssign:
      case ExprKind::DivideAssign:
      case ExprKind::ModuloAssign:
      case ExprKind::ShiftLeftAssign:
      case ExprKind::ShiftRightAssign:
      case ExprKind::BitAndAssign:
      case ExprKind::BitXorAssign:
      case ExprKind::BitOrAssign: {
        // The view gives the compound kinds above one common shape, so they share this code: `x +=
        // 1` becomes (+= x 1).
        CompoundAssignView c = e.compound_assign();
        out.push_back('(');
        out += operator_text(c.operator_);
        out.push_back(' ');
        expr(c.target);
        out.push_back(' ');
        expr(c.value);
        out.push_back(')');
        break;
      }
      case ExprKind::Match: {
        const auto& m = e.as<MatchExpr>();
        out += "(match ";
        expr(*m.subject);
        for (const MatchArm& a : m.arms) {
          out += " (";
          // A null pattern is the catch-all arm, as in (match x (1 => a) (_ => b)).
          if (a.pattern) {
            expr(*a.pattern);
          } else {
            out += "_";
          }
          out += " => ";
          expr(*a.result);
          out.push_back(')');
        }
        out.push_back(')');
        break;
      }
    }
    // Added after the closing bracket, so a position belongs to the text directly on its left and
    // those of the children come before that of the parent. Statements have no suffix of their own
    // and show positions through the expressions inside them.
    if (opt_.positions) {
      out.push_back('@');
      out += std::to_string(e.line);
      out.push_back(':');
      out += std::to_string(e.column);
    }
  }

  // Appends one statement, opening with a word for its kind. An expression statement is the
  // exception: it prints as the bare expression. As in expr(), a kind without a case would add no
  // text.
  void stmt(const Stmt& s) {
    switch (s.kind()) {
      case StmtKind::Empty: out += "(empty)"; break;
      case StmtKind::Expr: expr(*s.as<ExprStmt>().value); break;
      case StmtKind::Let: {
        const auto& l = s.as<LetStmt>();
        out += "(let " + l.name + " ";
        expr(*l.value);
        out.push_back(')');
        break;
      }
      case StmtKind::Use: {
        const auto& u = s.as<UseStmt>();
        out += "(use ";
        expr(*u.module);
        // names is optional: an import without a list prints as (use "m"), one with an empty list
        // as (use "m" {}).
        if (u.names) {
          out += " {";
          bool first = true;
          for (const auto& n : *u.names) {
            if (!first) out.push_back(' ');
            first = false;
            out += n;
          }
          out += "}";
        }
        out.push_back(')');
        break;
      }
      case StmtKind::Declare: {
        const auto& d = s.as<DeclareStmt>();
        out += "(declare";
        for (const auto& n : d.names) out += " " + n;
        // The parser fills value with an empty node placed at the first name. Its position is all
        // it tells, so it is left out when positions are off.
        if (opt_.positions) {
          out.push_back(' ');
          expr(*d.value);
        }
        out.push_back(')');
        break;
      }
      case StmtKind::Assign: {
        const auto& a = s.as<AssignStmt>();
        out += "(assign ";
        expr(*a.target);
        out.push_back(' ');
        expr(*a.value);
        out.push_back(')');
        break;
      }
      case StmtKind::Print:
        out += "(print ";
        expr(*s.as<PrintStmt>().value);
        out.push_back(')');
        break;
      case StmtKind::Println:
        out += "(println ";
        expr(*s.as<PrintlnStmt>().value);
        out.push_back(')');
        break;
      case StmtKind::If: {
        const auto& i = s.as<IfStmt>();
        out += "(if ";
        expr(*i.condition);
        out.push_back(' ');
        list(i.then_body);
        // A missing else leaves (if c (do)), while an empty one adds a second (do).
        if (i.else_body) {
          out.push_back(' ');
          list(*i.else_body);
        }
        out.push_back(')');
        break;
      }
      case StmtKind::Try: {
        const auto& t = s.as<TryStmt>();
        out += "(try ";
        // Here too an empty node serves as a place marker, this time for the `try` keyword.
        if (opt_.positions) {
          expr(*t.at);
          out.push_back(' ');
        }
        list(t.body);
        out += " " + t.catch_name + " ";
        list(t.catch_body);
        out.push_back(')');
        break;
      }
      case StmtKind::Throw:
        out += "(throw ";
        expr(*s.as<ThrowStmt>().value);
        out.push_back(')');
        break;
      case StmtKind::Fn: {
        const auto& f = s.as<FnStmt>();
        out += "(fn-decl " + f.name + " ";
        params(f.params);
        out.push_back(' ');
        list(f.body);
        out.push_back(')');
        break;
      }
      case StmtKind::Class: {
        const auto& c = s.as<ClassStmt>();
        out += "(class " + c.name;
        // The definition is itself a statement: a method comes out as a nested fn-decl, an
        // attribute as the bare expression of its value.
        for (const auto& entry : c.members) {
          out += entry.member.private_ ? " (priv " : " (pub ";
          out += entry.name + " ";
          stmt(*entry.member.definition);
          out.push_back(')');
        }
        out.push_back(')');
        break;
      }
      case StmtKind::For: {
        const auto& f = s.as<ForStmt>();
        out += "(for";
        label(f.label);
        // An empty key_name means that the loop names just the value: (for v in xs (do)) against
        // (for k v in xs (do)).
        if (!f.key_name.empty()) out += " " + f.key_name;
        out += " " + f.value_name + " in ";
        expr(*f.iterable);
        opt_expr("step", f.step);
        out.push_back(' ');
        list(f.body);
        out.push_back(')');
        break;
      }
      case StmtKind::ForCount: {
        const auto& f = s.as<ForCountStmt>();
        out += "(for-count";
        label(f.label);
        out.push_back(' ');
        expr(*f.count);
        opt_expr("step", f.step);
        out.push_back(' ');
        list(f.body);
        out.push_back(')');
        break;
      }
      case StmtKind::ForRange: {
        const auto& f = s.as<ForRangeStmt>();
        out += "(for-range";
        label(f.label);
        // A range may lack names, one of its boundaries and the step, so these are tested one by
        // one. A loop over i from 1 to 5 in steps of 2 gives (for-range i from 1 to 5 step 2
        // (do)); without name, end and step it shrinks to (for-range from 1 (do)).
        if (!f.key_name.empty()) out += " " + f.key_name;
        if (!f.value_name.empty()) out += " " + f.value_name;
        opt_expr("from", f.start);
        opt_expr("to", f.end);
        opt_expr("step", f.step);
        out.push_back(' ');
        list(f.body);
        out.push_back(')');
        break;
      }
      case StmtKind::ForDestructure: {
        const auto& f = s.as<ForDestructureStmt>();
        out += "(for-destructure";
        label(f.label);
        out += " (";
        bool first = true;
        for (const auto& n : f.names) {
          if (!first) out.push_back(' ');
          first = false;
          out += n;
        }
        out += ") in ";
        expr(*f.iterable);
        out.push_back(' ');
        list(f.body);
        out.push_back(')');
        break;
      }
      case StmtKind::While: {
        const auto& w = s.as<WhileStmt>();
        out += "(while";
        label(w.label);
        out.push_back(' ');
        expr(*w.condition);
        out.push_back(' ');
        list(w.body);
        out.push_back(')');
        break;
      }
      case StmtKind::Loop: {
        const auto& l = s.as<LoopStmt>();
        out += "(loop";
        label(l.label);
        out.push_back(' ');
        list(l.body);
        out.push_back(')');
        break;
      }
      case StmtKind::Return:
        out += "(return ";
        expr(*s.as<ReturnStmt>().value);
        out.push_back(')');
        break;
      case StmtKind::Break:
        out += "(break";
        label(s.as<BreakStmt>().label);
        out.push_back(')');
        break;
      case StmtKind::Continue:
        out += "(continue";
        label(s.as<ContinueStmt>().label);
        out.push_back(')');
        break;
    }
  }

 private:
  SexprOptions opt_;
};

}  // namespace

std::string to_sexpr(const Expr& expr, SexprOptions options) {
  Printer p(options);
  p.expr(expr);
  // out is a member and not a local variable, so a plain `return p.out` would copy the string; the
  // move hands its buffer over.
  return std::move(p.out);
}

std::string to_sexpr(const Stmt& stmt, SexprOptions options) {
  Printer p(options);
  p.stmt(stmt);
  return std::move(p.out);
}

std::string to_sexpr(const StmtList& program, SexprOptions options) {
  Printer p(options);
  // The statements stand side by side, without the (do ...) of a nested list. The flag keeps a
  // blank from leading the text, and an empty program gives an empty string.
  bool first = true;
  for (const Stmt& s : program) {
    if (!first) p.out.push_back(' ');
    first = false;
    p.stmt(s);
  }
  return std::move(p.out);
}

}  // namespace qx
