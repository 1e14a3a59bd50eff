// The batch's plan, the INSERT form it recognises, and the preview of sql().
#include <gtest/gtest.h>

#include "libs/library_test.h"
#include "libs/mysql/batch.h"

namespace qx {
namespace {

// For a recognised statement, prefix, row and suffix joined together give back the SQL exactly,
// outer spaces and semicolon included. More than one row, or a clause after the row, is refused,
// because repeating the row would not fit such a statement.
TEST(MysqlBatch, InsertFormRecognition) {
  const struct {
    std::string_view sql;
    bool recognised;
    std::string_view prefix, row, suffix;
    // Question marks inside quotes are not counted: `('(?)', ?)` has one placeholder.
    size_t placeholders;
  } cases[] = {
      {"INSERT INTO t (a, b) VALUES (?, ?)", true, "INSERT INTO t (a, b) VALUES ", "(?, ?)", "", 2},
      {"insert into t values (?)", true, "insert into t values ", "(?)", "", 1},
      {"INSERT INTO t VALUES(?);", true, "INSERT INTO t VALUES", "(?)", ";", 1},
      {"   INSERT INTO t VALUES (?)  ", true, "   INSERT INTO t VALUES ", "(?)", "  ", 1},
      {"INSERT INTO t (note) VALUES ('(?)', ?)", true, "INSERT INTO t (note) VALUES ", "('(?)', ?)", "", 1},
      {"INSERT INTO t (v) VALUES (CONCAT(?, 'x'), ?)", true, "INSERT INTO t (v) VALUES ", "(CONCAT(?, 'x'), ?)", "", 2},
      // "values" inside a quoted name, then the real keyword.
      {"INSERT INTO t (a) SELECT 'values (?)' UNION VALUES (?)", true,
       "INSERT INTO t (a) SELECT 'values (?)' UNION VALUES ", "(?)", "", 1},
      {"INSERT INTO t VALUES (?), (?)", false, "", "", "", 0},
      {"INSERT INTO t VALUES (?) ON DUPLICATE KEY UPDATE a = 1", false, "", "", "", 0},
      {"INSERTED INTO t VALUES (?)", false, "", "", "", 0},
      {"REPLACE INTO t VALUES (?)", false, "", "", "", 0},
      {"INSERT INTO t VALUES ('x')", false, "", "", "", 0},
      {"INSERT INTO t VALUES (?", false, "", "", "", 0},
      {"INSERT INTO t VALUES", false, "", "", "", 0},
      {"UPDATE t SET a = ? WHERE id = ?", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    const std::optional<MysqlInsertTemplate> t = mysql_parse_insert_values(c.sql);
    ASSERT_EQ(t.has_value(), c.recognised) << c.sql;
    // A refused statement has no parts to compare, and reading the empty optional would be
    // undefined.
    if (!t) continue;
    EXPECT_EQ(t->prefix, c.prefix) << c.sql;
    EXPECT_EQ(t->row, c.row) << c.sql;
    EXPECT_EQ(t->suffix, c.suffix) << c.sql;
    EXPECT_EQ(t->placeholders, c.placeholders) << c.sql;
  }
  const MysqlInsertTemplate t = *mysql_parse_insert_values("INSERT INTO t (a, b) VALUES (?, ?);");
  // Only the row is repeated, joined with commas; the suffix comes once at the end, so the
  // semicolon still closes the statement.
  EXPECT_EQ(mysql_values_clause(t, 3), "INSERT INTO t (a, b) VALUES (?, ?), (?, ?), (?, ?);");
}

// Gives row i the two values i and "n", so a row can be recognised by its first value.
MysqlBuilder builder(std::string sql, size_t rows, uint64_t batch, uint64_t workers) {
  MysqlBuilder b;
  b.sql = std::move(sql);
  for (size_t i = 0; i < rows; ++i) b.bound_rows.push_back({Value::integer(static_cast<int64_t>(i)), Value::string("n")});
  b.batch_size = batch;
  b.workers = workers;
  return b;
}

// The SQL is just "x", because the plan is told by a flag whether the statement has the INSERT
// form. Five rows with a batch of 2 make chunks of 2, 2 and 1, so the 8 workers asked for become
// 3.
TEST(MysqlBatch, Plans) {
  const struct {
    size_t rows;
    uint64_t batch, workers;
    bool insert;
    size_t chunk, chunks, effective_workers;
  } cases[] = {
      {10, 0, 1, true, 10, 1, 1},   // INSERT form, no batch: one statement
      {10, 4, 8, true, 4, 3, 3},    // chunks of 4, 4, 2; no more workers than chunks
      {5, 0, 1, false, 1, 5, 1},    // row by row
      {5, 2, 8, false, 2, 3, 3},
      {3, 100, 2, true, 3, 1, 1},   // a batch larger than the rows
  };
  for (const auto& c : cases) {
    const MysqlBatchPlan p = mysql_batch_plan(builder("x", c.rows, c.batch, c.workers), c.rows, c.insert);
    EXPECT_EQ(p.chunk, c.chunk);
    EXPECT_EQ(p.chunks, c.chunks);
    EXPECT_EQ(p.workers, c.effective_workers);
    // The number asked for is kept beside the effective one, even where the plan lowers it.
    EXPECT_EQ(p.configured_workers, c.workers);
  }
}

// The common value 9 goes in front of each row, so row 1 becomes 9, 1, "n": three values for two
// placeholders, which the job refuses.
TEST(MysqlBatch, RowsCarryTheCommonBindsFirstAndTheInsertFormChecksTheirCount) {
  MysqlBuilder b = builder("INSERT INTO t (a, b) VALUES (?, ?)", 2, 0, 1);
  b.bound_values = {Value::integer(9)};
  const auto rows = mysql_batch_rows(b);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(rows[1][0]), 9);
  EXPECT_EQ(std::get<int64_t>(rows[1][1]), 1);
  Result<MysqlBatchJob> job = mysql_batch_job(b);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error(), "mysql.exec() INSERT batch parameter count mismatch: SQL expects 2, but the row contains 3");
  // Without the common value each row is back to two values, matching the two placeholders.
  b.bound_values.clear();
  ASSERT_TRUE(mysql_batch_job(b).ok());
}

TEST(MysqlBatch, Preview) {
  Vm vm;
  auto b = make_rc<MysqlBuilder>();
  b->sql = "INSERT INTO t (note) VALUES (?)";
  b->bound_rows = {{Value::string("a")}, {Value::string("b")}, {Value::string("c")}};
  b->batch_size = 2;
  const Value v = Value::mysql(b);
  // The preview shows only the first batch, two of the three rows, and gives the full count in the
  // comment at the end.
  EXPECT_EQ(libtest::call_text(vm, v, "sql"),
            "INSERT INTO t (note) VALUES ('a'), ('b') /* binds: 3 rows, batch: 2, workers: 1 */");
  // A copy of the builder, so the changes below do not reach the one that `v` was made from.
  auto odd = make_rc<MysqlBuilder>(*b);
  // The second row now has two values for one placeholder. The preview then shows that row alone
  // and counts the surplus value instead of joining the batch.
  odd->bound_rows[1].push_back(Value::integer(1));
  odd->workers = 3;
  EXPECT_EQ(libtest::call_text(vm, Value::mysql(odd), "sql"),
            "INSERT INTO t (note) VALUES ('b') /* extra binds: 1 */ /* binds: 3 rows, batch: 2, workers: 3 */");
  // A statement without the INSERT form cannot join rows, so the preview fills in the first row
  // only.
  auto update = make_rc<MysqlBuilder>();
  update->sql = "UPDATE t SET a = ? WHERE id = ?";
  update->bound_rows = {{Value::integer(1), Value::integer(2)}, {Value::integer(3), Value::integer(4)}};
  EXPECT_EQ(libtest::call_text(vm, Value::mysql(update), "sql"),
            "UPDATE t SET a = 1 WHERE id = 2 /* binds: 2 rows, batch: 0, workers: 1 */");
}

}  // namespace
}  // namespace qx
