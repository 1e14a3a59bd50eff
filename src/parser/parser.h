#pragma once
// The parser: a hand-written recursive-descent parser over the lexer's token
// vector, producing the syntax tree of parser/ast.h. It stops at the first
// error and returns it as a `SyntaxError`; there is no recovery.
//
//   std::vector<Token> tokens = tokenize(Lexer::new_(text));
//   Parser p = Parser::with_path(path, text, std::move(tokens));
//   Result<StmtList, SyntaxError> program = p.parse_program();
//
// The source text is borrowed and must outlive the parser (token texts and
// error lines are cut from it); the returned tree owns everything it holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexer/token.h"
#include "parser/ast.h"
#include "source/source.h"
#include "value/result.h"

namespace qx {

template <class T>
using ParseResult = Result<T, SyntaxError>;

namespace detail {
// A failed parse step; the parser keeps the error itself.
struct ParseFailed {};
template <class T>
using ParseStep = Result<T, ParseFailed>;
}  // namespace detail

class Parser {
 public:
  // Recursion through nested brackets, blocks, unary operators and the like
  // is bounded so that hostile input ends in a syntax error, not a stack
  // overflow (the parser also runs on worker threads with default stacks).
  static constexpr std::size_t kMaxNesting = 1000;

  // `Parser::new` of the language description (`new` is reserved in C++).
  static Parser new_(std::string path, std::string_view source, std::vector<Token> tokens);
  static Parser with_path(std::string_view path, std::string_view source,
                          std::vector<Token> tokens);

  // The program's statements in source order, without `empty` statements.
  ParseResult<StmtList> parse_program();

  ParseResult<Stmt> parse_statement();
  ParseResult<ExprPtr> parse_expression(std::uint8_t min_precedence);
  ParseResult<ExprPtr> parse_primary();
  ParseResult<ExprPtr> parse_postfix(ExprPtr expr);
  ParseResult<ExprPtr> parse_match(const Token& keyword);

  // The error at the current token, or at the end of the text when every
  // token has been consumed.
  SyntaxError error_here(std::string_view message) const;

  const std::string& path() const { return path_.str(); }
  std::string_view source() const { return source_; }
  std::size_t position() const { return position_; }
  std::size_t depth() const { return depth_; }
  std::size_t token_count() const { return tokens_.size(); }

 private:
  // Internally a step reports only that it failed; the error itself waits in
  // `error_`. This keeps the frames of the recursive functions small, which
  // is what bounds the nesting the parser can take on a given stack.
  using Failed = detail::ParseFailed;
  template <class T>
  using Step = detail::ParseStep<T>;

  Parser(SourcePath path, std::string_view source, std::vector<Token> tokens);

  template <class T>
  ParseResult<T> finish(Step<T> step);

  Step<StmtList> program();
  Step<Stmt> statement();
  Step<ExprPtr> expression(std::uint8_t min_precedence);
  Step<ExprPtr> primary();
  Step<ExprPtr> postfix(ExprPtr expr);
  Step<ExprPtr> match_expr(const Token& keyword);

  // Primitives.
  const Token* current() const {
    return position_ < tokens_.size() ? &tokens_[position_] : nullptr;
  }
  const Token* peek(std::size_t ahead) const {
    return position_ + ahead < tokens_.size() ? &tokens_[position_ + ahead] : nullptr;
  }
  bool at_end() const { return position_ >= tokens_.size(); }
  bool check(TokenKind kind) const {
    return position_ < tokens_.size() && tokens_[position_].kind == kind;
  }
  const Token& advance() { return tokens_[position_++]; }
  bool eat(TokenKind kind) {
    if (!check(kind)) return false;
    ++position_;
    return true;
  }
  Step<Token> expect(TokenKind kind, std::string_view message);
  Step<Token> expect_name(std::string_view message) {
    return expect(TokenKind::Identifier, message);
  }
  Step<Token> expect_member_name(std::string_view message);
  std::string_view text(const Token& t) const { return t.text(source_); }
  bool current_is_word(std::string_view word) const;
  void tight_skip();
  void wide_skip();
  void skip_separators();  // the list separator rule
  bool at_statement_end() const;

  ParserToken parser_token(const Token& t) const;
  SyntaxError error_at(const Token& t, std::string_view message) const;
  SyntaxError error_at_end(std::string_view message) const;
  [[gnu::cold, gnu::noinline]] Err<Failed> fail_at(const Token& t, std::string_view message);
  [[gnu::cold, gnu::noinline]] Err<Failed> fail_at_end(std::string_view message);
  [[gnu::cold, gnu::noinline]] Err<Failed> fail_here(std::string_view message);
  [[gnu::cold, gnu::noinline]] Err<Failed> fail_nesting();
  // Out of line so the node's temporaries never sit in a recursive frame.
  template <class Node>
  [[gnu::noinline]] ExprPtr node_at(const Token& t, Node&& node) const {
    return std::make_unique<Expr>(path_, t.line, t.column, std::forward<Node>(node));
  }
  ExprPtr empty_at(const Token& t) const { return node_at(t, EmptyExpr{}); }

  // Statements.
  Step<StmtList> parse_block(std::string_view brace_message);
  Step<std::vector<ParamDecl>> parse_params();
  Step<std::string> parse_label();
  Step<Stmt> parse_simple_statement(const Token& keyword);
  Step<Stmt> parse_use();
  Step<Stmt> parse_let();
  Step<Stmt> parse_fn_statement();
  Step<Stmt> parse_if();
  Step<Stmt> parse_elseif();
  Step<std::optional<StmtList>> parse_if_tail(bool allow_else_if);
  Step<Stmt> parse_class();
  Step<Stmt> parse_for();
  Step<Stmt> parse_try();
  Step<Stmt> parse_name_statement();
  struct LoopSource {
    bool interval = false;
    ExprPtr expr;  // expression source
    ExprPtr start, end, step;
  };
  Step<LoopSource> parse_loop_source();
  Step<ExprPtr> parse_optional_step();
  bool for_names_follow() const;

  // Expressions.
  [[gnu::noinline]] Step<ExprPtr> binary_tail(ExprPtr left, std::uint8_t right_precedence);
  [[gnu::noinline]] Step<ExprPtr> lowest_tail(ExprPtr left);
  Step<ExprPtr> parse_prefix(const Token& op);
  Step<ExprPtr> parse_array(const Token& open);
  Step<ExprPtr> parse_statement_expression(const Token& keyword);
  Step<ExprList> parse_list(TokenKind closer);
  Step<ExprPtr> parse_parens(const Token& open);
  Step<ExprPtr> parse_object(const Token& open);
  Step<ExprPtr> parse_anonymous_fn(const Token& at, std::string name);
  Step<StmtList> parse_arrow_body();
  Step<ExprPtr> parse_literal(const Token& t);
  Step<std::vector<std::string>> destructure_names(const ExprList& items, const Token& open);

  SourcePath path_;
  std::vector<Token> tokens_;
  std::string_view source_;
  std::size_t position_ = 0;
  std::size_t depth_ = 0;    // blocks being parsed (0 at the top level)
  std::size_t nesting_ = 0;  // recursion guard, see kMaxNesting
  std::optional<SyntaxError> error_;
  // Elements of the lists being read, innermost last (see parse_list).
  std::vector<Expr> expr_scratch_;
  std::vector<Stmt> stmt_scratch_;
  std::vector<std::size_t> start_scratch_;

  friend class NestingGuard;
};

// Removes the quotes of a string literal and resolves its escapes.
std::string string_literal_text(std::string_view token_text);
// The same for a backquoted template string.
std::string template_literal_text(std::string_view token_text);

}  // namespace qx
