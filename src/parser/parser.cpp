/*
 * Recursive descent parser that turns a token list into statements and expressions without
 * backtracking. Public parse_ methods wrap internal ones in finish(): a failing method stores its
 * error in error_ and returns a small marker, which travels up until finish() trades it for the
 * error. statement() picks a method by the first token, expression() climbs operator precedence
 * over the operands that primary() reads, and postfix() adds calls, keys and increments to them.
 * These methods share position_, the scratch stacks for unfinished lists, and the counters depth_
 * for open blocks and nesting_ for recursion.
 */
#include "parser/parser.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace qx {

using detail::ParseFailed;
using Failed = detail::ParseFailed;
// Result type of the internal methods. Its failure side is the bare marker ParseFailed; message
// and place wait in error_ until finish() collects them.
template <class T>
using Step = detail::ParseStep<T>;

// Counts one level of recursion for the life of a parse function.
class NestingGuard {
 public:
  // Counting comes before the test, so the level being entered is included: kMaxNesting levels are
  // accepted and the next one is refused. The destructor undoes the count on early error returns
  // too, so nesting_ has its old value again however the parse function ends.
  explicit NestingGuard(Parser& p) : p_(p) { ++p_.nesting_; }
  ~NestingGuard() { --p_.nesting_; }
  bool too_deep() const { return p_.nesting_ > Parser::kMaxNesting; }

 private:
  Parser& p_;
};

// Goes before the recursive calls of a method that can reach itself again, so that deeply nested
// input ends in a syntax error before it can exhaust the stack. It declares a local object and
// returns from the enclosing method, so it fits once per scope and needs a method with a Step
// result.
#define QX_NESTING_GUARD()                          \
  NestingGuard nesting_guard_(*this);               \
  if (nesting_guard_.too_deep()) return fail_nesting()

namespace {

// Minimum for the right operand of `**`, and must stay equal to the Power level in
// binary_precedence(). Being equal and not one higher, it lets the right side take the next `**`:
// `2 ** 3 ** 2` groups as (** 2 (** 3 2)).
constexpr std::uint8_t kPowerPrecedence = 24;

// Precedence of a two-operand operator, 0 for any other token.
std::uint8_t binary_precedence(TokenKind k) {
  switch (k) {
    case TokenKind::Power: return 24;
    case TokenKind::Multiply:
    case TokenKind::Divide:
    case TokenKind::Modulo: return 22;
    case TokenKind::Plus:
    case TokenKind::Minus: return 20;
    case TokenKind::ShiftLeft:
    case TokenKind::ShiftRight: return 18;
    case TokenKind::Less:
    case TokenKind::LessEqual:
    case TokenKind::Greater:
    case TokenKind::GreaterEqual: return 16;
    case TokenKind::Equal:
    case TokenKind::StrictEqual:
    case TokenKind::NotEqual:
    case TokenKind::StrictNotEqual: return 14;
    case TokenKind::BitAnd: return 12;
    case TokenKind::Xor: return 10;
    case TokenKind::BitOr: return 8;
    case TokenKind::And: return 6;
    case TokenKind::Or: return 4;
    case TokenKind::Coalesce: return 2;
    default: return 0;
  }
}
constexpr std::uint8_t kUnaryOperandPrecedence = 13;

// Relies on the order of the enumerators: the keywords must stand together in TokenKind from Use
// to Match. postfix() uses this to accept keywords as property names, so a keyword added outside
// that span would be refused after a dot.
bool is_keyword(TokenKind k) { return k >= TokenKind::Use && k <= TokenKind::Match; }

// Drops digit separators, because std::from_chars would stop at the first `_`: `1_000` becomes
// `1000`.
std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Replaces escapes in a single pass and uses up both characters of an escape together. Two
// backslashes followed by an n therefore give one backslash and an n, not a line break. An escape
// that is not listed keeps its backslash, so \d stays \d.
std::string resolve_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A lone backslash at the very end has no partner and is kept; without this test s[++i] would
    // read past the view.
    if (i + 1 >= s.size()) {
      out.push_back('\\');
      break;
    }
    char n = s[++i];
    switch (n) {
      case '"':
      case '\'':
      case '`':
      case '\\': out.push_back(n); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default:
        out.push_back('\\');
        out.push_back(n);
        break;
    }
  }
  return out;
}

// Lists are gathered on a scratch stack shared by all nesting levels and
// moved out at their exact size: no growth copies, no slack kept in the tree.
template <class T>
std::vector<T> take_from(std::vector<T>& scratch, std::size_t base) {
  // base is the stack size that the caller noted before pushing its own elements, so it must not
  // exceed the current size. With base 1 and the stack [1, 2, 3] the result is [2, 3], and [1] is
  // left for the enclosing list.
  std::vector<T> out;
  out.reserve(scratch.size() - base);
  for (std::size_t i = base; i < scratch.size(); ++i) out.push_back(std::move(scratch[i]));
  scratch.erase(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end());
  return out;
}

}  // namespace

std::string string_literal_text(std::string_view t) {
  if (t.size() >= 2 && (t.back() == '"' || t.back() == '\'')) t = t.substr(1, t.size() - 2);
  return resolve_escapes(t);
}

std::string template_literal_text(std::string_view t) {
  if (t.size() >= 2 && t.front() == '`' && t.back() == '`') t = t.substr(1, t.size() - 2);
  return resolve_escapes(t);
}

// ---------------------------------------------------------------------------
// Construction and primitives.

Parser::Parser(SourcePath path, std::string_view source, std::vector<Token> tokens)
    : path_(std::move(path)), tokens_(std::move(tokens)), source_(source) {}

Parser Parser::new_(std::string path, std::string_view source, std::vector<Token> tokens) {
  return Parser(SourcePath(std::move(path)), source, std::move(tokens));
}

Parser Parser::with_path(std::string_view path, std::string_view source,
                         std::vector<Token> tokens) {
  return Parser(SourcePath(std::string(path)), source, std::move(tokens));
}

// Packs a token's place and kind together with the path, the form in which a BinaryExpr keeps its
// operator.
ParserToken Parser::parser_token(const Token& t) const {
  return ParserToken{path_, t.start, t.end, t.line, t.column, t.kind};
}

SyntaxError Parser::error_at(const Token& t, std::string_view message) const {
  return SyntaxError::at_position(path_.str(), source_, t.line, t.column, std::string(message));
}

SyntaxError Parser::error_at_end(std::string_view message) const {
  return SyntaxError::at_end_of(path_.str(), source_, std::string(message));
}

// Points at the next unread token, or at the end of the source when none is left.
SyntaxError Parser::error_here(std::string_view message) const {
  if (const Token* t = current()) return error_at(*t, message);
  return error_at_end(message);
}

// Keeps the full error in error_ and returns the marker. The parse methods pass a failure straight
// up without trying another reading, so the first error stored is the one reported. The other
// fail_ methods work the same way and differ in the place they point at.
Err<Failed> Parser::fail_at(const Token& t, std::string_view message) {
  error_ = error_at(t, message);
  return err(Failed{});
}

Err<Failed> Parser::fail_at_end(std::string_view message) {
  error_ = error_at_end(message);
  return err(Failed{});
}

Err<Failed> Parser::fail_here(std::string_view message) {
  error_ = error_here(message);
  return err(Failed{});
}

Err<Failed> Parser::fail_nesting() {
  return fail_here("Nesting is too deep: more than " + std::to_string(kMaxNesting) +
                   " levels of brackets, blocks or operators");
}

// Closes a public call. A list that fails midway leaves its elements on the scratch stacks, so the
// error path empties them and clears error_ for the next call. On success the stacks need no care,
// because a finished list has taken its own elements off. The general message is a fallback for a
// failure that stored no error.
template <class T>
ParseResult<T> Parser::finish(Step<T> step) {
  if (step.ok()) return std::move(step).value();
  SyntaxError e = error_ ? std::move(*error_) : error_here("Syntax error");
  error_.reset();
  expr_scratch_.clear();
  stmt_scratch_.clear();
  start_scratch_.clear();
  return err(std::move(e));
}

// The public entry points. Apart from parse_program(), they stop where their construct ends and do
// not demand that the tokens are used up.
ParseResult<StmtList> Parser::parse_program() { return finish(program()); }
ParseResult<Stmt> Parser::parse_statement() { return finish(statement()); }
ParseResult<ExprPtr> Parser::parse_expression(std::uint8_t min_precedence) {
  return finish(expression(min_precedence));
}
ParseResult<ExprPtr> Parser::parse_primary() { return finish(primary()); }
ParseResult<ExprPtr> Parser::parse_postfix(ExprPtr expr) { return finish(postfix(std::move(expr))); }
ParseResult<ExprPtr> Parser::parse_match(const Token& keyword) { return finish(match_expr(keyword)); }

// Steps past the token before looking at its kind, so a mismatch is used up as well and the error
// points at it. That suits tokens that must be there; optional ones are tested with check() or
// eat(), as the callers here do.
Step<Token> Parser::expect(TokenKind kind, std::string_view message) {
  if (at_end()) return fail_at_end(message);
  const Token& t = advance();
  if (t.kind != kind) return fail_at(t, message);
  return t;
}

// Accepts the keyword `new` besides identifiers, so that a class can have a member of that name
// and `Point::new(1)` can call it.
Step<Token> Parser::expect_member_name(std::string_view message) {
  if (at_end()) return fail_at_end(message);
  const Token& t = advance();
  if (t.kind != TokenKind::Identifier && t.kind != TokenKind::New) {
    return fail_at(t, message);
  }
  return t;
}

// For words with a meaning in certain places only, such as `step` in a loop or `_` in a match.
// Elsewhere they remain ordinary identifiers.
bool Parser::current_is_word(std::string_view word) const {
  const Token* t = current();
  return t && t->kind == TokenKind::Identifier && text(*t) == word;
}

// Leaves commas alone, for places where a comma must still be seen: a leading comma in a list is
// refused, and the one between two `for` names is read by parse_for().
void Parser::tight_skip() {
  while (position_ < tokens_.size()) {
    TokenKind k = tokens_[position_].kind;
    if (k != TokenKind::Wrap && k != TokenKind::Semicolon) return;
    ++position_;
  }
}

// Passes over commas too, for places between complete elements or statements, where the separator
// carries no meaning.
void Parser::wide_skip() {
  while (position_ < tokens_.size()) {
    TokenKind k = tokens_[position_].kind;
    if (k != TokenKind::Wrap && k != TokenKind::Semicolon && k != TokenKind::Comma) return;
    ++position_;
  }
}

// Elements of a list may be separated by commas, line breaks, semicolons or
// nothing; the loops of the callers look for the closer themselves, so the
// rule comes down to passing over the separators.
void Parser::skip_separators() { wide_skip(); }

// Lets `return` and `throw` stand without a value. It has to be asked before expression(), which
// passes over line breaks and would read the next line as the value.
bool Parser::at_statement_end() const {
  const Token* t = current();
  if (!t) return true;
  return t->kind == TokenKind::Semicolon || t->kind == TokenKind::RightBrace ||
         t->kind == TokenKind::Wrap;
}

// ---------------------------------------------------------------------------
// Program, blocks, statements.

Step<StmtList> Parser::program() {
  // Separators are passed over before the first statement and after each one, so the loop ends
  // once just separators are left. A stray `}` is not skipped; statement() refuses it.
  StmtList program;
  wide_skip();
  while (!at_end()) {
    QX_TRY(stmt, statement());
    if (stmt.kind() != StmtKind::Empty) program.push_back(std::move(stmt));
    wide_skip();
  }
  return program;
}

// Reads `{`, the statements and `}`. depth_ goes up after the opening brace and tells
// parse_name_statement() that a lone name is a value here, not a declaration. Statements gather on
// stmt_scratch_ above base; inner blocks stack theirs higher and take them off before this loop
// goes on.
Step<StmtList> Parser::parse_block(std::string_view brace_message) {
  QX_TRY(open, expect(TokenKind::LeftBrace, brace_message));
  (void)open;
  ++depth_;
  const std::size_t base = stmt_scratch_.size();
  for (;;) {
    wide_skip();
    // This test must come before statement(), which gives an empty statement when no tokens are
    // left; the loop would then go round forever on an unclosed block.
    if (at_end()) {
      if (depth_ > 0) --depth_;
      return fail_at_end("code block lacks the ending `}`");
    }
    if (check(TokenKind::RightBrace)) {
      if (depth_ > 0) --depth_;
      ++position_;
      return take_from(stmt_scratch_, base);
    }
    QX_TRY(stmt, statement());
    if (stmt.kind() != StmtKind::Empty) stmt_scratch_.push_back(std::move(stmt));
  }
}

// Starts after the opening parenthesis and uses up the closing one. Separators between parameters
// are optional, so `(a, b = 1)` and `(a b = 1)` give the same two entries, but a leading comma is
// refused because tight_skip() leaves it for expect_name().
Step<std::vector<ParamDecl>> Parser::parse_params() {
  std::vector<ParamDecl> params;
  for (;;) {
    tight_skip();
    if (at_end()) return fail_at_end("Parameter list missing terminating `)`");
    if (check(TokenKind::RightParen)) break;
    QX_TRY(name, expect_name("Parameter requires name"));
    ParamDecl p;
    p.name = std::string(text(name));
    if (eat(TokenKind::Assign)) {
      QX_TRY(def, expression(0));
      p.default_ = std::move(def);
    }
    params.push_back(std::move(p));
    skip_separators();
  }
  QX_TRY(close, expect(TokenKind::RightParen, "Parameter list missing terminating `)`"));
  (void)close;
  return params;
}

// Reads the `:outer` that may follow a loop keyword directly. An empty string means that there was
// no label.
Step<std::string> Parser::parse_label() {
  if (!eat(TokenKind::Colon)) return std::string();
  QX_TRY(name, expect_name("Label is missing a name"));
  return std::string(text(name));
}

Step<Stmt> Parser::statement() {
  QX_NESTING_GUARD();
  wide_skip();
  // Trailing separators lead here. The empty statement tells the callers that nothing was read,
  // and program() and parse_block() do not store it.
  if (at_end()) return Stmt();
  // The reference stays valid while the chosen method moves position_, because the token vector is
  // not changed during parsing.
  const Token& kw = tokens_[position_];
  switch (kw.kind) {
    case TokenKind::RightBrace:
      return fail_here("Unexpected `}`: the current code block has already ended");
    case TokenKind::Use: return parse_use();
    case TokenKind::Let: return parse_let();
    case TokenKind::If: return parse_if();
    case TokenKind::Fn: return parse_fn_statement();
    case TokenKind::Class: return parse_class();
    case TokenKind::For: return parse_for();
    case TokenKind::Try: return parse_try();
    case TokenKind::Print:
    case TokenKind::Println:
    case TokenKind::Return:
    case TokenKind::Throw:
    case TokenKind::While:
    case TokenKind::Loop:
    case TokenKind::Break:
    case TokenKind::Continue: return parse_simple_statement(kw);
    default: return parse_name_statement();
  }
}

// print, println, return, throw, while, loop, break, continue.
Step<Stmt> Parser::parse_simple_statement(const Token& kw) {
  // statement() has looked at the keyword without taking it, so it is taken here. The default case
  // below covers `break` and `continue`, the kinds left over from the ones that statement() sends.
  advance();
  switch (kw.kind) {
    case TokenKind::Print: {
      QX_TRY(value, expression(0));
      return Stmt(PrintStmt{std::move(value)});
    }
    case TokenKind::Println: {
      QX_TRY(value, expression(0));
      return Stmt(PrintlnStmt{std::move(value)});
    }
    case TokenKind::Return:
    case TokenKind::Throw: {
      ExprPtr value;
      // A missing value becomes an empty node at the keyword instead of a null pointer, so code
      // that walks the tree can dereference value without a test.
      if (at_statement_end()) {
        value = empty_at(kw);
      } else {
        QX_TRY(v, expression(0));
        value = std::move(v);
      }
      if (kw.kind == TokenKind::Return) return Stmt(ReturnStmt{std::move(value)});
      return Stmt(ThrowStmt{std::move(value)});
    }
    case TokenKind::While: {
      QX_TRY(label, parse_label());
      QX_TRY(condition, expression(0));
      QX_TRY(body, parse_block("The while condition must be followed by `{`"));
      return Stmt(WhileStmt{std::move(label), std::move(condition), std::move(body)});
    }
    case TokenKind::Loop: {
      QX_TRY(label, parse_label());
      QX_TRY(body, parse_block("is required. `{`"));
      return Stmt(LoopStmt{std::move(label), std::move(body)});
    }
    default: {
      std::string label;
      if (eat(TokenKind::Colon)) {
        QX_TRY(name, expect_name("Loop jump label is missing a name"));
        label = std::string(text(name));
      }
      if (kw.kind == TokenKind::Break) return Stmt(BreakStmt{std::move(label)});
      return Stmt(ContinueStmt{std::move(label)});
    }
  }
}

Step<Stmt> Parser::parse_use() {
  advance();
  QX_TRY(module, expression(0));
  // nullopt means that no import list was written, which differs from the empty list left by `use
  // "m" {}`.
  UseStmt use{std::move(module), std::nullopt};
  if (check(TokenKind::LeftBrace)) {
    advance();
    std::vector<std::string> names;
    // A trailing comma is fine, since the loop looks for `}` again after it. A name without a
    // comma ends the loop, and expect() then insists on the brace.
    while (!check(TokenKind::RightBrace)) {
      QX_TRY(name, expect_name("use import list requires identifier"));
      names.emplace_back(text(name));
      if (!eat(TokenKind::Comma)) break;
    }
    QX_TRY(close, expect(TokenKind::RightBrace, "use import list missing terminating `}`"));
    (void)close;
    use.names = std::move(names);
  }
  return Stmt(std::move(use));
}

Step<Stmt> Parser::parse_let() {
  advance();
  QX_TRY(name, expect_name("Variable declaration requires a name"));
  ExprPtr value;
  if (eat(TokenKind::Assign)) {
    QX_TRY(v, expression(0));
    value = std::move(v);
  } else {
    // Without `=` the variable gets an empty node at its name, so value is filled in both cases.
    value = empty_at(name);
  }
  return Stmt(LetStmt{std::string(text(name)), std::move(value)});
}

// A statement that begins with `fn` must name its function; the nameless form is read by
// primary(), where an expression is expected.
Step<Stmt> Parser::parse_fn_statement() {
  const Token kw = advance();
  QX_TRY(name, expect_name("`fn` must be followed by a function name"));
  if (text(name).empty()) return fail_at(kw, "The function name cannot be empty");
  QX_TRY(open, expect(TokenKind::LeftParen, "A function name must be followed by `(`"));
  (void)open;
  QX_TRY(params, parse_params());
  QX_TRY(body, parse_block("The parameter list must be followed by `{`"));
  return Stmt(FnStmt{std::string(text(name)), std::move(params), std::move(body)});
}

Step<Stmt> Parser::parse_if() {
  // statement() has counted a level already, but an `else if` chain comes back here through
  // parse_if_tail() without passing it. The guard counts those links, and parse_elseif() does the
  // same for its own.
  QX_NESTING_GUARD();
  advance();
  QX_TRY(condition, expression(0));
  QX_TRY(then_body, parse_block("The if condition must be followed by `{`"));
  QX_TRY(else_body, parse_if_tail(true));
  return Stmt(IfStmt{std::move(condition), std::move(then_body), std::move(else_body)});
}

Step<Stmt> Parser::parse_elseif() {
  QX_NESTING_GUARD();
  advance();
  QX_TRY(condition, expression(0));
  QX_TRY(then_body, parse_block("The elseif condition requires `{`"));
  QX_TRY(else_body, parse_if_tail(false));
  return Stmt(IfStmt{std::move(condition), std::move(then_body), std::move(else_body)});
}

// What follows the then-block of an `if` or `elseif`. After the `else` of an
// `elseif` only a block is accepted.
Step<std::optional<StmtList>> Parser::parse_if_tail(bool allow_else_if) {
  // Lets `else` stand on a later line. If none follows, the separators are used up anyway, which
  // changes nothing for the blocks, as they skip separators before the next statement.
  wide_skip();
  if (check(TokenKind::ElseIf)) {
    QX_TRY(link, parse_elseif());
    // A chained condition becomes the single statement of the else branch, so the tree needs no
    // form of its own for it: `if a {} elseif b {} else {}` gives (if a (do) (do (if b (do)
    // (do)))).
    StmtList tail;
    tail.push_back(std::move(link));
    return std::optional<StmtList>(std::move(tail));
  }
  if (eat(TokenKind::Else)) {
    if (allow_else_if && check(TokenKind::If)) {
      QX_TRY(nested, parse_if());
      StmtList tail;
      tail.push_back(std::move(nested));
      return std::optional<StmtList>(std::move(tail));
    }
    QX_TRY(block, parse_block("The else branch must begin with `{`"));
    return std::optional<StmtList>(std::move(block));
  }
  // An empty optional says that there is no else; `else {}` gives a list without statements
  // instead.
  return std::optional<StmtList>();
}

Step<Stmt> Parser::parse_class() {
  advance();
  QX_TRY(name, expect_name("`class` must be followed by a class name"));
  QX_TRY(open, expect(TokenKind::LeftBrace, "A class name must be followed by `{`"));
  (void)open;
  ClassStmt cls;
  cls.name = std::string(text(name));
  wide_skip();
  // A member has one of three forms: `name: value`, a method `name(...) {...}`, or a bare name,
  // which gets an empty node as its value. Separators between members are optional.
  for (;;) {
    if (at_end()) return fail_at_end("class is missing the ending `}`");
    if (eat(TokenKind::RightBrace)) break;
    ClassMember member;
    // Members are private unless `pub` stands in front.
    member.private_ = !eat(TokenKind::Pub);
    QX_TRY(mname, expect_member_name("Class members require attribute names or method names"));
    std::string member_name(text(mname));
    if (eat(TokenKind::Colon)) {
      QX_TRY(value, expression(0));
      member.definition = std::make_unique<Stmt>(ExprStmt{std::move(value)});
    } else if (eat(TokenKind::LeftParen)) {
      QX_TRY(params, parse_params());
      QX_TRY(body, parse_block("Class method parameters must be followed by `{`"));
      member.definition =
          std::make_unique<Stmt>(FnStmt{member_name, std::move(params), std::move(body)});
    } else {
      member.definition = std::make_unique<Stmt>(ExprStmt{empty_at(mname)});
    }
    // The name is moved away here, after the method case above has copied it into its FnStmt; an
    // earlier move would leave the method nameless.
    cls.members.insert(std::move(member_name), std::move(member));
    wide_skip();
  }
  return Stmt(std::move(cls));
}

Step<Stmt> Parser::parse_try() {
  const Token kw = advance();
  QX_TRY(body, parse_block("`try` must be followed by `{`"));
  // Allows `catch` on a later line than the closing brace. The keyword token was copied at the
  // start so that the statement can keep an empty node at the place of `try`.
  wide_skip();
  QX_TRY(catch_kw, expect(TokenKind::Catch, "A try block must be followed by `catch`"));
  (void)catch_kw;
  QX_TRY(name, expect_name("`catch` must be followed by an error variable"));
  QX_TRY(catch_body, parse_block("The catch variable must be followed by `{`"));
  return Stmt(TryStmt{empty_at(kw), std::move(body), std::string(text(name)),
                      std::move(catch_body)});
}

// The look ahead for `for` names: a name followed by `in`, by a second name
// and `in`, or by a comma, a name and `in`; line breaks and semicolons are
// passed over in the look.
bool Parser::for_names_follow() const {
  // Works on an index of its own and leaves position_ alone, so parse_for() can still choose
  // either reading. The look is needed because `for n {` and `for n in xs {` both start with a
  // name and just the `in` tells them apart. Past the last token kind_at() gives Eof, which
  // matches none of the patterns.
  std::size_t i = position_;
  auto next = [this](std::size_t j) {
    while (j < tokens_.size() &&
           (tokens_[j].kind == TokenKind::Wrap || tokens_[j].kind == TokenKind::Semicolon)) {
      ++j;
    }
    return j;
  };
  auto kind_at = [this](std::size_t j) {
    return j < tokens_.size() ? tokens_[j].kind : TokenKind::Eof;
  };
  i = next(i);
  if (kind_at(i) != TokenKind::Identifier) return false;
  i = next(i + 1);
  if (kind_at(i) == TokenKind::In) return true;
  if (kind_at(i) == TokenKind::Identifier) return kind_at(next(i + 1)) == TokenKind::In;
  if (kind_at(i) == TokenKind::Comma) {
    i = next(i + 1);
    if (kind_at(i) != TokenKind::Identifier) return false;
    return kind_at(next(i + 1)) == TokenKind::In;
  }
  return false;
}

// Tells the loop forms apart by what follows the keyword and the optional label: `{` an endless
// loop, `(` destructured variables, one or two names with `in` a loop over values or a range, and
// otherwise a bare count or range. The checks run in that order, and the last form takes whatever
// the others have left.
Step<Stmt> Parser::parse_for() {
  advance();
  QX_TRY(label, parse_label());

  if (check(TokenKind::LeftBrace)) {
    QX_TRY(body, parse_block("The for clause must be followed by `{`"));
    return Stmt(LoopStmt{std::move(label), std::move(body)});
  }

  if (check(TokenKind::LeftParen)) {
    // A `(` here settles on the destructuring form. The names are read as an ordinary expression
    // list first, and destructure_names() then refuses elements that are not plain variables.
    const Token open = advance();
    QX_TRY(items, parse_list(TokenKind::RightParen));
    QX_TRY(names, destructure_names(items, open));
    QX_TRY(in_kw, expect(TokenKind::In, "A destructuring variable in `for` must be followed by `in`"));
    (void)in_kw;
    QX_TRY(iterable, expression(0));
    QX_TRY(body, parse_block("The for expression must be followed by `{`"));
    return Stmt(ForDestructureStmt{std::move(label), std::move(names), std::move(iterable),
                                   std::move(body)});
  }

  if (check(TokenKind::Identifier) && for_names_follow()) {
    QX_TRY(first, expect_name("`for` requires a variable name"));
    std::string key_name;
    // The first name counts as the value until a second one turns up; then it becomes the key. So
    // `for v in xs` leaves key_name empty, while `for k, v in xs` and `for k v in xs` both set k
    // as the key and v as the value.
    std::string value_name(text(first));
    tight_skip();
    if (eat(TokenKind::Comma)) {
      tight_skip();
      QX_TRY(second, expect_name("The second `for` variable is missing"));
      key_name = std::move(value_name);
      value_name = std::string(text(second));
    } else if (check(TokenKind::Identifier)) {
      key_name = std::move(value_name);
      value_name = std::string(text(advance()));
    }
    tight_skip();
    QX_TRY(in_kw, expect(TokenKind::In, ". The for variable needs `in`"));
    (void)in_kw;
    QX_TRY(src, parse_loop_source());
    QX_TRY(body, parse_block("The for expression must be followed by `{`"));
    // The source decides the statement, not the names: `i in 1..5` becomes a range loop, `i in xs`
    // a loop over the elements of xs.
    if (src.interval) {
      return Stmt(ForRangeStmt{std::move(label), std::move(key_name), std::move(value_name),
                               std::move(body), std::move(src.start), std::move(src.end),
                               std::move(src.step)});
    }
    return Stmt(ForStmt{std::move(label), std::move(key_name), std::move(value_name),
                        std::move(src.expr), std::move(src.step), std::move(body)});
  }

  // Without names a plain expression is a count, so `for 10 {}` becomes a ForCountStmt, and an
  // interval becomes a range loop with both names empty.
  QX_TRY(src, parse_loop_source());
  QX_TRY(body, parse_block("The for expression must be followed by `{`"));
  if (src.interval) {
    return Stmt(ForRangeStmt{std::move(label), std::string(), std::string(), std::move(body),
                             std::move(src.start), std::move(src.end), std::move(src.step)});
  }
  return Stmt(ForCountStmt{std::move(label), std::move(src.expr), std::move(body),
                           std::move(src.step)});
}

// `step` here is the identifier text, not a reserved word.
Step<ExprPtr> Parser::parse_optional_step() {
  // A null pointer means that there is no step clause. The test for `{` gives a clear message
  // where expression() would take the loop body for an object literal.
  if (!current_is_word("step")) return ExprPtr();
  advance();
  if (check(TokenKind::LeftBrace)) {
    return fail_here("`step` must be followed by a step expression");
  }
  return expression(0);
}

// Reads what a loop runs over. Either expr is set, or interval is true and start and end hold the
// boundaries, where null means open. From 1 with no end and `step 2` gives a start of 1, a null
// end and a step of 2.
Step<Parser::LoopSource> Parser::parse_loop_source() {
  LoopSource src;
  if (!eat(TokenKind::Range)) {
    QX_TRY(first, expression(0));
    if (!eat(TokenKind::Range)) {
      src.expr = std::move(first);
      QX_TRY(step, parse_optional_step());
      src.step = std::move(step);
      return src;
    }
    src.start = std::move(first);
  }
  src.interval = true;
  // After `..` the body or the word `step` means that the end is left open. A variable called
  // `step` can therefore not open the end expression.
  if (!check(TokenKind::LeftBrace) && !current_is_word("step")) {
    QX_TRY(end, expression(0));
    src.end = std::move(end);
  }
  QX_TRY(step, parse_optional_step());
  src.step = std::move(step);
  // One open side is allowed, but a loop that gives neither boundary is refused here, after the
  // step has been read.
  if (!src.start && !src.end) {
    return fail_here("`..` The interval requires at least one boundary");
  }
  return src;
}

// Any other first token: the command forms of echo and include, a
// declaration of bare names, or an expression.
Step<Stmt> Parser::parse_name_statement() {
  // statement() has checked that a token is there, so current() is not null.
  const Token& cur = *current();
  if (cur.kind == TokenKind::Identifier) {
    const std::string_view word = text(cur);
    const Token* next = peek(1);
    // A command form takes one argument without parentheses: `echo x` becomes the call (call echo
    // x). When `(` follows, this is skipped and the normal call syntax applies; when the word
    // stands alone, it is treated like other names below.
    if ((word == "echo" || word == "include" || word == "include_once") && next &&
        next->kind != TokenKind::Semicolon && next->kind != TokenKind::Comma &&
        next->kind != TokenKind::LeftParen && next->kind != TokenKind::RightBrace &&
        next->kind != TokenKind::Wrap) {
      const Token name = advance();
      QX_TRY(arg, expression(0));
      ExprList args;
      args.push_back(std::move(*arg));
      ExprPtr callee = node_at(name, VariableExpr{std::string(word)});
      return Stmt(ExprStmt{node_at(name, CallExpr{std::move(callee), std::move(args)})});
    }
    // Names in a row declare variables: `a b c` gives (declare a b c). A single name on its own
    // line does so at the top level only; inside a block the same line is an expression, so that
    // `{ x }` yields x. `this` is left to expression() in either place.
    if (word != "this" &&
        (!next || next->kind == TokenKind::Identifier ||
         (depth_ == 0 && (next->kind == TokenKind::Semicolon ||
                          next->kind == TokenKind::RightBrace || next->kind == TokenKind::Wrap)))) {
      QX_TRY(first, expect_name("Variable declaration requires variable name"));
      DeclareStmt decl;
      decl.names.emplace_back(text(first));
      while (check(TokenKind::Identifier)) decl.names.emplace_back(text(advance()));
      // The empty node gives the declaration a place in the source, that of its first name.
      decl.value = empty_at(first);
      return Stmt(std::move(decl));
    }
  }
  QX_TRY(value, expression(0));
  return Stmt(ExprStmt{std::move(value)});
}

// ---------------------------------------------------------------------------
// Expressions.

// The operator loop stays small because it recurses once per nesting level;
// everything but the two-operand operators is handled out of line.
Step<ExprPtr> Parser::expression(std::uint8_t min_precedence) {
  // min_precedence is the weakest operator this call may take; a weaker one ends it and is left
  // for the caller. In `1 + 2 * x` the right side of `+` is read with minimum 21, so it takes `*`
  // at 22 and gives (+ 1 (* 2 x)). In `a - b - c` the second `-` at 20 is below 21, so it goes
  // back to the outer loop and the result is (- (- a b) c).
  QX_NESTING_GUARD();
  tight_skip();
  QX_TRY(first, primary());
  ExprPtr left = std::move(first);
  for (;;) {
    // Lets an operator begin the next line. The line breaks are gone even when no operator
    // follows, so callers must not expect to find one after an expression.
    tight_skip();
    if (at_end()) return left;
    const TokenKind k = tokens_[position_].kind;
    if (const std::uint8_t p = binary_precedence(k)) {
      if (p < min_precedence) return left;
      QX_TRY(bin, binary_tail(std::move(left), k == TokenKind::Power ? kPowerPrecedence : p + 1));
      left = std::move(bin);
      continue;
    }
    // Assignments, `?` and `->` bind weakest, so an operand of a two-operand operator stops before
    // them. In `a + b ? c : d` the call that reads b returns at `?`, and the whole sum becomes the
    // condition.
    if (min_precedence > 1) return left;
    if (k != TokenKind::Assign && !is_compound_assign_token(k) && k != TokenKind::Question &&
        k != TokenKind::Arrow) {
      return left;
    }
    QX_TRY(low, lowest_tail(std::move(left)));
    left = std::move(low);
  }
}

// Reads the operator and its right side. The node is placed at the operator and not at the left
// operand, so a message about it points at the operator sign.
Step<ExprPtr> Parser::binary_tail(ExprPtr left, std::uint8_t right_precedence) {
  const Token op = advance();
  QX_TRY(right, expression(right_precedence));
  return node_at(op, BinaryExpr{parser_token(op), std::move(left), std::move(right)});
}

namespace {

// Picks the node type for a compound assignment; kind must be one of those. The last of them,
// BitOrAssign, is the default, which gives the function a result on every path.
ExprNode compound_node(ExprKind kind, ExprPtr target, ExprPtr value) {
  switch (kind) {
#define QX_COMPOUND(K) \
  case ExprKind::K: return K##Expr{std::move(target), std::move(value)};
    QX_COMPOUND(PlusAssign)
    QX_COMPOUND(MinusAssign)
    QX_COMPOUND(MultiplyAssign)
    QX_COMPOUND(DivideAssign)
    QX_COMPOUND(ModuloAssign)
    QX_COMPOUND(ShiftLeftAssign)
    QX_COMPOUND(ShiftRightAssign)
    QX_COMPOUND(BitAndAssign)
    QX_COMPOUND(BitXorAssign)
#undef QX_COMPOUND
    default: return BitOrAssignExpr{std::move(target), std::move(value)};
  }
}

}  // namespace

// `=`, the compound assignments, `?` `:` and `->`, with `left` already read.
Step<ExprPtr> Parser::lowest_tail(ExprPtr left) {
  const Token op = advance();
  if (op.kind == TokenKind::Assign) {
    // A minimum of 1 still admits another assignment on the right, so `a = b = 1` groups as (= a
    // (= b 1)).
    QX_TRY(value, expression(1));
    return node_at(op, AssignExpr{std::move(left), std::move(value)});
  }
  if (is_compound_assign_token(op.kind)) {
    QX_TRY(value, expression(1));
    return node_at(op, compound_node(compound_assign_kind(op.kind), std::move(left), std::move(value)));
  }
  if (op.kind == TokenKind::Question) {
    QX_TRY(then_value, expression(0));
    // A conditional has no node type of its own. It becomes an if statement with one expression in
    // each branch, wrapped so that it can stand as an expression. The `:` part may be missing, and
    // else_body then stays unset.
    IfStmt cond;
    cond.condition = std::move(left);
    cond.then_body.push_back(Stmt(ExprStmt{std::move(then_value)}));
    if (eat(TokenKind::Colon)) {
      QX_TRY(otherwise, expression(0));
      StmtList else_body;
      else_body.push_back(Stmt(ExprStmt{std::move(otherwise)}));
      cond.else_body = std::move(else_body);
    }
    StmtList stmts;
    stmts.push_back(Stmt(std::move(cond)));
    return node_at(op, StatementExpr{std::move(stmts)});
  }
  // `->`: the parameters come from what stands on its left.
  std::vector<ParamDecl> params;
  // Names are copied out of the left side, which is then dropped: `x -> x + 1` gives (fn "" (x) (+
  // x 1)). A parenthesised list arrives here when parse_parens() has not taken the arrow itself,
  // for instance because a line break stands before it; defaults are not accepted on this path.
  if (const auto* v = left->get_if<VariableExpr>()) {
    params.push_back(ParamDecl{v->name, nullptr});
  } else if (const auto* list = left->get_if<ExpressionListExpr>()) {
    for (const Expr& item : list->items) {
      const auto* iv = item.get_if<VariableExpr>();
      if (!iv) return fail_at(op, "Arrow function parameters can only be variable names");
      params.push_back(ParamDecl{iv->name, nullptr});
    }
  } else {
    return fail_at(op, "The left side of the arrow function requires parameter names");
  }
  QX_TRY(body, parse_arrow_body());
  return node_at(op, FnExpr{std::string(), std::move(params), std::move(body)});
}

Step<StmtList> Parser::parse_arrow_body() {
  // A brace after the arrow opens a block, not an object literal. Any other body is one
  // expression, stored as the single statement of the function.
  if (check(TokenKind::LeftBrace)) return parse_block("The parameter list must be followed by `{`");
  QX_TRY(value, expression(0));
  StmtList body;
  body.push_back(Stmt(ExprStmt{std::move(value)}));
  return body;
}

Step<ExprPtr> Parser::parse_literal(const Token& t) {
  const std::string_view s = text(t);
  switch (t.kind) {
    case TokenKind::Int: {
      const std::string digits = without_underscores(s);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // std::from_chars stops at the first character it cannot use, so the end is compared too;
      // otherwise a partly read number would pass. 9223372036854775807 is the largest value
      // accepted.
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return fail_at(t, "Integer `" + std::string(s) + "` out of representable range");
      }
      return node_at(t, IntExpr{v});
    }
    case TokenKind::Float: {
      const std::string digits = without_underscores(s);
      double v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
        // Too many digits for a double: round to infinity or zero as a float
        // conversion would, instead of refusing a well-formed literal.
        bool nonzero_int = false;
        for (char c : digits) {
          if (c == '.') break;
          if (c != '0') nonzero_int = true;
        }
        v = nonzero_int ? std::numeric_limits<double>::infinity() : 0.0;
      } else if (ec != std::errc() || end != digits.data() + digits.size()) {
        return fail_at(t, "Floating point number `" + std::string(s) + "` cannot be parsed");
      }
      return node_at(t, FloatExpr{v});
    }
    case TokenKind::Str: return node_at(t, StringExpr{string_literal_text(s)});
    case TokenKind::Strs: return node_at(t, TemplateStringExpr{template_literal_text(s)});
    // The token text goes into the source part as a whole, and the flags stay empty.
    case TokenKind::Regex: return node_at(t, RegexExpr{std::string(s), std::string()});
    default: {
      // These words reach the parser as identifiers and get their meaning here. parse_parens()
      // knows this and still takes them as parameter names by reading the token text.
      if (s == "true") return node_at(t, BoolExpr{true});
      if (s == "false") return node_at(t, BoolExpr{false});
      if (s == "null") return node_at(t, NullExpr{});
      if (s == "empty") return node_at(t, EmptyExpr{});
      return node_at(t, VariableExpr{std::string(s)});
    }
  }
}

// Reads one operand. Names, literals, parentheses, arrays, objects and match expressions go on
// through postfix(), so a call or key may follow them directly. Prefix operators, functions
// written with `fn` and wrapped statements return without it, so a `(` after such a function body
// is not taken as a call.
Step<ExprPtr> Parser::primary() {
  tight_skip();
  if (at_end()) return fail_at_end("Expression ended unexpectedly");
  const Token& t = advance();
  switch (t.kind) {
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::Str:
    case TokenKind::Strs:
    case TokenKind::Regex:
    case TokenKind::Identifier: {
      QX_TRY(lit, parse_literal(t));
      return postfix(std::move(lit));
    }
    case TokenKind::Minus:
    case TokenKind::Not:
    case TokenKind::BitNot:
    case TokenKind::Increment:
    case TokenKind::Decrement: return parse_prefix(t);
    case TokenKind::LeftParen: return parse_parens(t);
    case TokenKind::LeftBrace: return parse_object(t);
    case TokenKind::LeftBracket: return parse_array(t);
    case TokenKind::Fn: return parse_anonymous_fn(t, std::string());
    case TokenKind::Match: return match_expr(t);
    case TokenKind::Print:
    case TokenKind::Println:
    case TokenKind::Return:
    case TokenKind::Break:
    case TokenKind::Continue:
    case TokenKind::While:
    case TokenKind::Loop:
    case TokenKind::For:
    case TokenKind::If:
    case TokenKind::Try: return parse_statement_expression(t);
    default: return fail_at(t, "Expected an expression, found `" + std::string(text(t)) + "`");
  }
}

// Unary `-`, `!`, `~` and prefix `++`/`--`; no postfix forms follow them.
Step<ExprPtr> Parser::parse_prefix(const Token& op) {
  if (op.kind == TokenKind::Increment || op.kind == TokenKind::Decrement) {
    // This path recurses through primary() and bypasses the guard in expression(), so a long row
    // of `++` needs its own count. As primary() includes the postfix forms, `++a.b` increments the
    // property: (pre++ (. a "b")).
    QX_NESTING_GUARD();
    QX_TRY(target, primary());
    if (op.kind == TokenKind::Increment) return node_at(op, PrefixIncrementExpr{std::move(target)});
    return node_at(op, PrefixDecrementExpr{std::move(target)});
  }
  QX_TRY(operand, expression(kUnaryOperandPrecedence));
  if (op.kind == TokenKind::Not) return node_at(op, NotExpr{std::move(operand)});
  if (op.kind == TokenKind::BitNot) return node_at(op, BitNotExpr{std::move(operand)});
  // Negation is stored as a subtraction from zero, with the added zero and the whole node both
  // placed at the sign.
  return node_at(op, BinaryExpr{parser_token(op), node_at(op, IntExpr{0}), std::move(operand)});
}

Step<ExprPtr> Parser::parse_array(const Token& open) {
  QX_TRY(items, parse_list(TokenKind::RightBracket));
  return postfix(node_at(open, ArrayExpr{std::move(items)}));
}

// A statement keyword in expression position: the whole statement, wrapped.
Step<ExprPtr> Parser::parse_statement_expression(const Token& keyword) {
  // primary() has just taken the keyword, so stepping back by one puts it in front of statement(),
  // which picks its method by that token. This holds only as long as nothing else is read in
  // between.
  --position_;
  QX_TRY(stmt, statement());
  StmtList stmts;
  stmts.push_back(std::move(stmt));
  return node_at(keyword, StatementExpr{std::move(stmts)});
}

// name is empty for a plain `fn`; parse_object() passes a name when the function is the value of a
// key. The caller has taken the `fn` keyword already.
Step<ExprPtr> Parser::parse_anonymous_fn(const Token& at, std::string name) {
  QX_TRY(open, expect(TokenKind::LeftParen, "`fn` requires a parameter list beginning with `(`"));
  (void)open;
  QX_TRY(params, parse_params());
  QX_TRY(body, parse_block("The parameter list must be followed by `{`"));
  return node_at(at, FnExpr{std::move(name), std::move(params), std::move(body)});
}

// Reads elements up to closer and takes closer as well. In `[1, [2, 3]]` the outer list has base 0
// and pushes 1, then the inner one starts at base 1, pushes 2 and 3 and takes them off again, so
// the finished inner array lands right behind the 1.
Step<ExprList> Parser::parse_list(TokenKind closer) {
  const std::size_t base = expr_scratch_.size();
  tight_skip();
  for (;;) {
    if (at_end()) {
      return fail_at_end(closer == TokenKind::RightParen ? "Missing terminator of list `)`"
                                                         : "Missing terminator of list `]`");
    }
    if (eat(closer)) return take_from(expr_scratch_, base);
    QX_TRY(item, expression(0));
    expr_scratch_.push_back(std::move(*item));
    skip_separators();
  }
}

// Copies the names out of a list that was read as expressions. open just gives errors a place,
// namely the parenthesis that started the list.
Step<std::vector<std::string>> Parser::destructure_names(const ExprList& items,
                                                         const Token& open) {
  if (items.empty()) {
    return fail_at(open, "Destructuring assignment requires at least one variable name");
  }
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const Expr& item : items) {
    const auto* v = item.get_if<VariableExpr>();
    if (!v) {
      return fail_at(open,
                          "Destructuring assignment currently supports only variable names, "
                          "without nesting, defaults, or renaming");
    }
    names.push_back(v->name);
  }
  return names;
}

// Parentheses hold an arrow function's parameters, a destructuring target or
// expressions. The contents are read once as a list; when `->` follows the
// `)` directly and every element was written as a bare name, optionally with
// `=` and a default, the list is read back as a parameter list. This gives
// what trying a parameter list first and falling back to a list would give,
// without reading nested parentheses twice (which would be exponential).
Step<ExprPtr> Parser::parse_parens(const Token& open) {
  // Two stacks grow in step: for each element, start_scratch_ gets the index of its first token
  // and expr_scratch_ the finished expression. Nested parentheses take theirs off before
  // returning, so starts[i] belongs to items[i].
  const std::size_t base = expr_scratch_.size();
  const std::size_t start_base = start_scratch_.size();
  tight_skip();
  for (;;) {
    if (at_end()) return fail_at_end("Missing terminator of list `)`");
    if (eat(TokenKind::RightParen)) break;
    // The index is right only because the separators in front of the element have been skipped
    // already, by tight_skip() before the loop or by skip_separators() at its end.
    start_scratch_.push_back(position_);
    QX_TRY(item, expression(0));
    expr_scratch_.push_back(std::move(*item));
    skip_separators();
  }
  ExprList items = take_from(expr_scratch_, base);
  const std::vector<std::size_t> starts = take_from(start_scratch_, start_base);

  if (check(TokenKind::Arrow)) {
    // A parameter is exactly `name` or `name` directly followed by `=`.
    bool params_ok = true;
    for (std::size_t i = 0; i < items.size() && params_ok; ++i) {
      const Token& first = tokens_[starts[i]];
      const ExprKind k = items[i].kind();
      // The kind alone would not do: in `((a)) -> 1` the element is a variable too, but it begins
      // with `(` and is no bare parameter name.
      if (first.kind != TokenKind::Identifier) {
        params_ok = false;
      } else if (k == ExprKind::Variable || k == ExprKind::Bool || k == ExprKind::Null ||
                 k == ExprKind::Empty) {
        // A bare name: anything after it would have made another kind.
      } else {
        // Both tests are needed. `a.b = 1` is an assignment as well, yet its second token is a dot
        // and not `=`, so it cannot be a parameter with a default.
        params_ok = starts[i] + 1 < tokens_.size() &&
                    tokens_[starts[i] + 1].kind == TokenKind::Assign && items[i].is<AssignExpr>();
      }
    }
    if (params_ok) {
      std::vector<ParamDecl> params;
      params.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        ParamDecl p;
        // The name comes from the token and not from the node, since a word such as `empty` has
        // become a node without a name. The default is moved out of the assignment, whose target
        // is not needed any more.
        p.name = std::string(text(tokens_[starts[i]]));
        if (auto* a = items[i].get_if<AssignExpr>()) p.default_ = std::move(a->value);
        params.push_back(std::move(p));
      }
      advance();  // `->`
      QX_TRY(body, parse_arrow_body());
      return node_at(open, FnExpr{std::string(), std::move(params), std::move(body)});
    }
  }

  // The `=` is left in place: expression() meets it next and builds the assignment, so `(a, b) =
  // p` gives (= (destructure a b) p). One name in parentheses is treated the same way.
  if (check(TokenKind::Assign)) {
    QX_TRY(names, destructure_names(items, open));
    return node_at(open, DestructureExpr{std::move(names)});
  }
  // Parentheses around a single expression just group it and leave no node behind. An empty pair
  // or several elements become an ExpressionListExpr.
  if (items.size() == 1) {
    ExprPtr only = std::make_unique<Expr>(std::move(items.front()));
    return postfix(std::move(only));
  }
  return postfix(node_at(open, ExpressionListExpr{std::move(items)}));
}

Step<ExprPtr> Parser::parse_object(const Token& open) {
  ObjectExpr obj;
  wide_skip();
  for (;;) {
    if (at_end()) return fail_at_end("Object literal missing terminating `}`");
    if (eat(TokenKind::RightBrace)) break;
    if (at_end()) return fail_at_end("Object attribute is missing key");
    const Token key = advance();
    std::string key_text;
    switch (key.kind) {
      case TokenKind::Str: key_text = string_literal_text(text(key)); break;
      case TokenKind::Int:
      // A number used as a key keeps its spelling, so `1_000` stays `1_000` and is not turned into
      // a value.
      case TokenKind::Float:
      case TokenKind::Identifier: key_text = std::string(text(key)); break;
      default:
        return fail_at(key, "Object attribute key can only be an identifier, string or number");
    }
    ExprPtr value;
    if (eat(TokenKind::Colon)) {
      if (check(TokenKind::Fn)) {
        const Token fn_kw = advance();
        QX_TRY(fn, parse_anonymous_fn(fn_kw, std::string(text(key))));
        value = std::move(fn);
      } else {
        QX_TRY(v, expression(0));
        value = std::move(v);
      }
    } else if (eat(TokenKind::LeftParen)) {
      QX_TRY(params, parse_params());
      QX_TRY(body, parse_block("Object method parameters must be followed by `{`"));
      value = node_at(key, FnExpr{key_text, std::move(params), std::move(body)});
    } else {
      return fail_at(key, "Object attribute requires `:` or `(`");
    }
    obj.entries.push_back(ObjectEntry{std::move(key_text), std::move(value)});
    skip_separators();
  }
  return postfix(node_at(open, std::move(obj)));
}

// Starts after the `match` keyword. Each arm is a pattern, `=>` and a result; separators between
// arms are optional, and a null pattern in the tree marks the catch-all arm.
Step<ExprPtr> Parser::match_expr(const Token& keyword) {
  QX_TRY(subject, expression(0));
  QX_TRY(open, expect(TokenKind::LeftBrace, "match requires `{` after the expression"));
  (void)open;
  MatchExpr m;
  m.subject = std::move(subject);
  wide_skip();
  for (;;) {
    if (at_end()) return fail_at_end("match lacks the ending `}`");
    if (eat(TokenKind::RightBrace)) break;
    MatchArm arm;
    const Token* after = peek(1);
    // `_` is the catch-all only when `=>` follows directly. In a longer pattern it is read as a
    // variable of that name.
    if (current_is_word("_") && after && after->kind == TokenKind::FatArrow) {
      advance();
    } else {
      QX_TRY(pattern, expression(0));
      arm.pattern = std::move(pattern);
    }
    QX_TRY(arrow, expect(TokenKind::FatArrow, "match branch requires `=>`"));
    (void)arrow;
    // A brace after `=>` opens a block, so an object literal as the result has to be put in
    // parentheses.
    if (check(TokenKind::LeftBrace)) {
      const Token brace = *current();
      QX_TRY(block, parse_block("match branch code block requires `{`"));
      arm.result = node_at(brace, StatementExpr{std::move(block)});
    } else {
      QX_TRY(result, expression(0));
      arm.result = std::move(result);
    }
    m.arms.push_back(std::move(arm));
    skip_separators();
  }
  return postfix(node_at(keyword, std::move(m)));
}

namespace {

// Appends `key` to a property chain, or starts one at the base expression.
ExprPtr extend_property(ExprPtr base, ExprPtr key) {
  // A chain stays one flat node: `a.b[0]` first becomes a property with the path a, "b", and the
  // index is then added to that same path. The node keeps the place of the base expression
  // throughout.
  if (auto* prop = base->get_if<PropertyExpr>()) {
    prop->path.push_back(std::move(*key));
    return base;
  }
  // The place must be copied out before *base is moved into the path below.
  SourcePath file = base->file;
  const std::uint64_t line = base->line;
  const std::uint64_t column = base->column;
  ExprList path;
  path.reserve(2);
  path.push_back(std::move(*base));
  path.push_back(std::move(*key));
  return std::make_unique<Expr>(std::move(file), line, column, PropertyExpr{std::move(path)});
}

}  // namespace

// Wraps expr again and again as calls, keys, constructor calls and increments follow, so `f(1).x`
// becomes a property of the call result. It returns at the first token that does not continue the
// expression and leaves that token unread.
Step<ExprPtr> Parser::postfix(ExprPtr expr) {
  for (;;) {
    // A member access may begin the next line; nothing else may.
    if (check(TokenKind::Wrap)) {
      // A separate index looks past the line breaks, and position_ moves only if a dot is found.
      // Otherwise the break stays and ends the loop, so a `(` or `++` on the next line is not
      // attached to this expression.
      std::size_t j = position_;
      while (j < tokens_.size() && tokens_[j].kind == TokenKind::Wrap) ++j;
      if (j < tokens_.size() && tokens_[j].kind == TokenKind::Dot) position_ = j;
    }
    const Token* cur = current();
    if (!cur) return expr;
    const Token t = *cur;
    switch (t.kind) {
      case TokenKind::Colon: {
        const Token* next = peek(1);
        // A single colon belongs to somebody else, such as the second half of a conditional, so it
        // is left unread. Two in a row name a constructor: `Point::make(1)` gives (new Point make
        // 1).
        if (!next || next->kind != TokenKind::Colon) return expr;
        position_ += 2;
        QX_TRY(name, expect_member_name("`::` must be followed by a constructor name"));
        QX_TRY(open, expect(TokenKind::LeftParen, "A constructor name must be followed by `(`"));
        (void)open;
        QX_TRY(args, parse_list(TokenKind::RightParen));
        expr = node_at(name, NewExpr{std::move(expr), std::string(text(name)), std::move(args)});
        break;
      }
      case TokenKind::Dot: {
        advance();
        if (at_end()) return fail_at_end("`.` must be followed by a property name");
        const Token name = advance();
        // Keywords are allowed here, because after a dot they cannot start a statement: `a.match`
        // is a plain property.
        if (name.kind != TokenKind::Identifier && !is_keyword(name.kind)) {
          return fail_at(name, "`.` must be followed by a property name");
        }
        // The name is stored as a string, so `a.b` and `a["b"]` build the same path.
        expr = extend_property(std::move(expr), node_at(name, StringExpr{std::string(text(name))}));
        break;
      }
      case TokenKind::LeftParen: {
        advance();
        QX_TRY(args, parse_list(TokenKind::RightParen));
        expr = node_at(t, CallExpr{std::move(expr), std::move(args)});
        break;
      }
      case TokenKind::LeftBracket: {
        // Only directly after the previous token: `a [1]` is `a` and an array.
        if (position_ == 0 || tokens_[position_ - 1].end != t.start) return expr;
        advance();
        QX_TRY(index, expression(0));
        QX_TRY(close, expect(TokenKind::RightBracket, "`[` is missing the corresponding `]`"));
        (void)close;
        expr = extend_property(std::move(expr), std::move(index));
        break;
      }
      case TokenKind::Increment:
        advance();
        expr = node_at(t, PostfixIncrementExpr{std::move(expr)});
        break;
      case TokenKind::Decrement:
        advance();
        expr = node_at(t, PostfixDecrementExpr{std::move(expr)});
        break;
      default: return expr;
    }
  }
}

}  // namespace qx
