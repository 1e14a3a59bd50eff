// QX_BENCH_ROWS rows of three columns through mysql2's bulk form
// query("... VALUES ?", [rows]), 1000 rows a statement, then QX_BENCH_TX
// beginTransaction / execute / commit cycles on one pooled connection.
const mysql = require("mysql2/promise");
(async () => {
  const pool = mysql.createPool(process.env.QX_TEST_MYSQL_DSN);
  const n = Number(process.env.QX_BENCH_ROWS);
  const rows = [];
  for (let i = 0; i < n; i++) rows.push([i, i * 3, "row number " + i]);
  for (let start = 0; start < n; start += 1000)
    await pool.query("INSERT INTO bench_batch (a, b, v) VALUES ?", [rows.slice(start, start + 1000)]);
  const cycles = Number(process.env.QX_BENCH_TX);
  const conn = await pool.getConnection();
  for (let k = 0; k < cycles; k++) {
    await conn.beginTransaction();
    await conn.execute("INSERT INTO bench_tx (v) VALUES (?)", [k]);
    await conn.commit();
  }
  conn.release();
  console.log(n + cycles);
  await pool.end();
})();
