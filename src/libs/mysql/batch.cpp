/*
 * Turns a builder with bind rows into a job and runs it, or renders it as preview text. Both take
 * the same path: rows are joined with the common binds, the SQL is tested for the INSERT form, and
 * the plan sizes chunks and workers. Execution warms up a pool, then a coroutine hands row ranges
 * to worker threads, which send their outcomes back over a channel. The coroutine alone counts and
 * sums; the threads share with it only the job, pool, channel and stop flag.
 */
#include "libs/mysql/batch.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "libs/mysql/pool.h"
#include "libs/mysql/threads.h"
#include "value/utf8.h"

namespace qx {

namespace {

bool ident_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Quote tracking shared by the scans: returns true when `c` at position i is
// inside (or opens or closes) a quoted part.
struct QuoteScan {
  // A doubled quote needs no case of its own: in 'it''s' the second quote closes the part and the
  // third opens a new one, so no character between them counts as outside. A backslash shields
  // just the next character.
  char quote = 0;
  bool escaped = false;
  bool step(char c) {
    if (quote) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == quote) quote = 0;
      return true;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      return true;
    }
    return false;
  }
};

}  // namespace

// Splits the text around the first unquoted whole word VALUES that a parenthesis follows. INSERT
// INTO t (a, b) VALUES (?, 1); gives the row (?, 1), the suffix ; and one placeholder. A second
// row, a tail such as ON DUPLICATE KEY UPDATE, or a row without a placeholder gives none, and the
// batch then executes the original SQL row by row.
std::optional<MysqlInsertTemplate> mysql_parse_insert_values(std::string_view sql) {
  size_t start = 0;
  while (start < sql.size() && is_space(sql[start])) ++start;
  std::string_view body = sql.substr(start);
  if (body.size() < 6 || !ascii_iequals(body.substr(0, 6), "insert")) return std::nullopt;
  if (body.size() > 6 && ident_char(body[6])) return std::nullopt;
  QuoteScan scan;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (scan.step(sql[i])) continue;
    if (sql[i] != 'v' && sql[i] != 'V') continue;
    if (i + 6 > sql.size() || !ascii_iequals(sql.substr(i, 6), "values")) continue;
    if (i > 0 && ident_char(sql[i - 1])) continue;
    if (i + 6 < sql.size() && ident_char(sql[i + 6])) continue;
    size_t open = i + 6;
    while (open < sql.size() && is_space(sql[open])) ++open;
    if (open >= sql.size()) return std::nullopt;
    if (sql[open] != '(') {
      // Five here and one from the loop step past the six letters; a column may be named values,
      // so the search goes on.
      i += 5;
      continue;
    }
    QuoteScan inner;
    size_t depth = 0, close = std::string_view::npos, marks = 0;
    for (size_t j = open; j < sql.size(); ++j) {
      if (inner.step(sql[j])) continue;
      if (sql[j] == '?') ++marks;
      if (sql[j] == '(') ++depth;
      else if (sql[j] == ')' && --depth == 0) {
        close = j;
        break;
      }
    }
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = trim_unicode_space(sql.substr(close + 1));
    if (!rest.empty() && rest != ";") return std::nullopt;
    if (marks == 0) return std::nullopt;
    return MysqlInsertTemplate{std::string(sql.substr(0, open)), std::string(sql.substr(open, close + 1 - open)),
                               std::string(sql.substr(close + 1)), marks};
  }
  return std::nullopt;
}

std::string mysql_values_clause(const MysqlInsertTemplate& t, size_t n) {
  std::string out;
  out.reserve(t.prefix.size() + n * (t.row.size() + 2) + t.suffix.size());
  out += t.prefix;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += t.row;
  }
  out += t.suffix;
  return out;
}

std::vector<std::vector<MysqlParam>> mysql_batch_rows(const MysqlBuilder& b) {
  const std::vector<MysqlParam> common = mysql_params(b.bound_values);
  std::vector<std::vector<MysqlParam>> rows;
  rows.reserve(b.bound_rows.size());
  for (const std::vector<Value>& row : b.bound_rows) {
    // Common binds come first, so they fill the first placeholders of the statement; in the INSERT
    // form they repeat for every row and count towards its placeholders.
    std::vector<MysqlParam>& out = rows.emplace_back(common);
    out.reserve(common.size() + row.size());
    for (const Value& v : row) out.push_back(value_to_mysql_param(v));
  }
  return rows;
}

// With 10 rows, a batch size of 4 and 8 configured workers, the chunks hold 4, 4 and 2 rows, the
// chunk count is (10 + 3) / 4 = 3 and 3 workers are used. A batch size of 0 puts all rows in one
// INSERT, or one row in each chunk for other statements.
MysqlBatchPlan mysql_batch_plan(const MysqlBuilder& b, size_t rows, bool insert_form) {
  MysqlBatchPlan p;
  // At least 1, which keeps the chunk size above zero for the division below.
  p.rows = rows > 0 ? rows : 1;
  if (b.batch_size > 0) p.chunk = b.batch_size < p.rows ? static_cast<size_t>(b.batch_size) : p.rows;
  else p.chunk = insert_form ? p.rows : 1;
  p.chunks = (p.rows + p.chunk - 1) / p.chunk;
  p.configured_workers = mysql_effective_workers(b);
  p.workers = p.chunks < p.configured_workers ? p.chunks : static_cast<size_t>(p.configured_workers);
  if (p.workers == 0) p.workers = 1;
  return p;
}

namespace {

std::string count_mismatch(size_t expected, size_t got) {
  return "mysql.exec() INSERT batch parameter count mismatch: SQL expects " + std::to_string(expected) +
         ", but the row contains " + std::to_string(got);
}

}  // namespace

std::string mysql_batch_preview(const MysqlBuilder& b) {
  const std::vector<std::vector<MysqlParam>> rows = mysql_batch_rows(b);
  const std::optional<MysqlInsertTemplate> insert = mysql_parse_insert_values(b.sql);
  const MysqlBatchPlan plan = mysql_batch_plan(b, rows.size(), insert.has_value());
  std::string out;
  if (insert) {
    const size_t n = plan.chunk < rows.size() ? plan.chunk : rows.size();
    // A row with the wrong count cannot be spliced into the multi-row form, so the first such row
    // in the chunk is shown with the single-row SQL instead.
    const std::vector<MysqlParam>* odd = nullptr;
    std::vector<MysqlParam> all;
    for (size_t i = 0; i < n && !odd; ++i) {
      if (rows[i].size() != insert->placeholders) odd = &rows[i];
      else all.insert(all.end(), rows[i].begin(), rows[i].end());
    }
    out = odd ? mysql_sql_with_binds(b.sql, *odd) : mysql_sql_with_binds(mysql_values_clause(*insert, n), all);
  } else {
    out = mysql_sql_with_binds(b.sql, rows.empty() ? std::vector<MysqlParam>() : rows[0]);
  }
  out += " /* binds: " + std::to_string(b.bound_rows.size()) + " rows, batch: " + std::to_string(b.batch_size) +
         ", workers: " + std::to_string(plan.configured_workers) + " */";
  return out;
}

Result<MysqlBatchJob> mysql_batch_job(const MysqlBuilder& b) {
  MysqlBatchJob job;
  job.dsn = b.dsn;
  job.sql = b.sql;
  job.insert = mysql_parse_insert_values(b.sql);
  job.rows = mysql_batch_rows(b);
  job.plan = mysql_batch_plan(b, job.rows.size(), job.insert.has_value());
  // Counts must match exactly: the INSERT form joins the values into one flat list, where a short
  // row would shift the values of the rows after it.
  if (job.insert)
    for (const auto& row : job.rows)
      if (row.size() != job.insert->placeholders) return err(count_mismatch(job.insert->placeholders, row.size()));
  job.context = mysql_error_message(b, "", "");
  job.context.erase(0, 2);
  return job;
}

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// One chunk on the batch's pool: rows [begin, end).
Result<MysqlBatchOutcome> run_chunk(const MysqlBatchJob& job, MysqlPool& pool, size_t begin, size_t end,
                                    const std::atomic<bool>& stop) {
  MysqlBatchOutcome out;
  if (job.insert) {
    // Values are laid end to end in row order to match the repeated placeholders: rows (1, a) and
    // (2, b) bind as 1, a, 2, b.
    std::vector<MysqlParam> params;
    for (size_t r = begin; r < end; ++r) params.insert(params.end(), job.rows[r].begin(), job.rows[r].end());
    Result<MysqlLease> lease = pool.acquire();
    if (!lease) return err("Failed to execute MySQL INSERT batch statement: " + std::move(lease).error());
    Result<MysqlExecOutcome> done = (*lease)->execute(mysql_values_clause(*job.insert, end - begin), params);
    if (stop.load()) lease->discard();
    if (!done) return err("Failed to execute MySQL INSERT batch statement: " + std::move(done).error());
    // Items count input rows, not affected ones, because the final check compares them with the
    // planned rows.
    return MysqlBatchOutcome{end - begin, done->rows_affected, done->last_insert_id};
  }
  // One lease serves the whole chunk. An error returns at once and drops this chunk's counts, but
  // the rows already executed are not undone here.
  Result<MysqlLease> lease = pool.acquire();
  if (!lease) return err("Failed to obtain MySQL batch connection: " + std::move(lease).error());
  for (size_t r = begin; r < end; ++r) {
    if (stop.load()) {
      lease->discard();
      return err(std::string("MySQL batch stopped"));
    }
    Result<MysqlExecOutcome> done = (*lease)->execute(job.sql, job.rows[r]);
    if (!done) return err("Failed to execute MySQL batch statement: " + std::move(done).error());
    ++out.items;
    out.rows_affected = saturating_add(out.rows_affected, done->rows_affected);
    if (done->last_insert_id > out.last_insert_id) out.last_insert_id = done->last_insert_id;
  }
  return out;
}

using ChunkChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Result<MysqlBatchOutcome>>)>;

// The batch's own pool, warmed up by holding `workers` connections at once
// (so a server that cannot give that many fails here, before any row runs).
Result<std::shared_ptr<MysqlPool>> warmed_up_pool(const MysqlBatchJob& job) {
  Result<MysqlOptions> options = parse_mysql_dsn(job.dsn);
  if (!options) return err("Failed to create MySQL connection pool: " + std::move(options).error() + job.context);
  MysqlPoolSettings settings;
  settings.max_connections = job.plan.workers;
  settings.min_connections = 0;
  settings.acquire_timeout_ms = 30000;
  settings.idle_timeout_ms = 600000;
  Result<MysqlConfig> config = mysql_config();
  if (config) settings.timeouts = mysql_timeouts(*config);
  ensure_tls_crypto_provider();
  std::shared_ptr<MysqlPool> pool = MysqlPool::create(std::move(options).value(), settings);
  // Holding each lease makes the next acquire take another connection; all are let go when this
  // function returns, ready for the chunks.
  std::vector<MysqlLease> held;
  held.reserve(job.plan.workers);
  for (size_t i = 0; i < job.plan.workers; ++i) {
    Result<MysqlLease> lease = pool->acquire();
    if (!lease)
      return err("Failed to warm up MySQL connection pool: " + mysql_error_with_dsn(job.dsn, std::move(lease).error()) +
                 job.context);
    held.push_back(std::move(lease).value());
  }
  return pool;
}

}  // namespace

asio::awaitable<Result<MysqlBatchOutcome>> mysql_exec_batch(std::shared_ptr<const MysqlBatchJob> job) {
  const MysqlBatchPlan& plan = job->plan;
  // Each awaited operation is made in a statement of its own: GCC 12 destroys
  // a temporary that holds captures inside a co_await expression twice.
  auto warm_up = mysql_blocking<std::shared_ptr<MysqlPool>>(
      [job](const std::atomic<bool>&) { return warmed_up_pool(*job); });
  Result<std::shared_ptr<MysqlPool>> made = co_await std::move(warm_up);
  if (!made) co_return err(std::move(made).error());
  std::shared_ptr<MysqlPool> pool = std::move(made).value();

  const auto executor = co_await asio::this_coro::executor;
  // Room for one result per running chunk: at most this many are outstanding and each sends at
  // most once, so try_send finds space and its return value can be ignored.
  auto channel = std::make_shared<ChunkChannel>(executor, plan.workers);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Leaving early (an error, or the time limit dropping this future) stops
  // the chunks: queued ones do nothing, a running one ends its statement.
  struct StopGuard {
    std::shared_ptr<std::atomic<bool>> stop;
    ~StopGuard() { stop->store(true); }
  } guard{stop};
  size_t next = 0, running = 0;
  MysqlBatchOutcome total;
  // Runs only inside the coroutine, so next and running need no lock. The submitted task captures
  // its pointers and range by value because it may outlive this frame. For 10 rows in chunks of 4
  // the ranges are [0, 4), [4, 8) and [8, 10).
  auto start_chunk = [&]() -> Result<void> {
    const size_t begin = next, end = next + plan.chunk < job->rows.size() ? next + plan.chunk : job->rows.size();
    next = end;
    ++running;
    return mysql_thread_submit([job, pool, channel, stop, begin, end] {
      // Sending nothing is fine here: the flag is set only when the coroutine is leaving, so no
      // one waits for this chunk.
      if (stop->load()) return;
      Result<MysqlBatchOutcome> r = run_chunk(*job, *pool, begin, end, *stop);
      (void)channel->try_send(boost::system::error_code(), std::optional<Result<MysqlBatchOutcome>>(std::move(r)));
    });
  };
  // Fills the worker slots first; the loop below then starts at most one new chunk for each result
  // received, so running never exceeds the worker count.
  while (running < plan.workers && next < job->rows.size())
    if (Result<void> ok = start_chunk(); !ok) co_return err("MySQL batch task exception: " + ok.error());
  while (running > 0) {
    auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto& [ec, result] = received;
    --running;
    if (ec || !result) co_return err("MySQL batch task exception: " + (ec ? ec.message() : std::string("no result")));
    if (!*result) co_return err(std::move(*result).error());
    const MysqlBatchOutcome& done = **result;
    total.items += done.items;
    total.rows_affected = saturating_add(total.rows_affected, done.rows_affected);
    // The largest id is kept because chunks arrive in no fixed order; the last one received need
    // not hold the highest.
    if (done.last_insert_id > total.last_insert_id) total.last_insert_id = done.last_insert_id;
    if (next < job->rows.size())
      if (Result<void> ok = start_chunk(); !ok) co_return err("MySQL batch task exception: " + ok.error());
  }
  if (total.items != plan.rows)
    co_return err("mysql.exec() batch execution quantity exception: completed " + std::to_string(total.items) +
                  " items, plan " + std::to_string(plan.rows) + " entries");
  co_return total;
}

}  // namespace qx
