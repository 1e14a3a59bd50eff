// Sequential point SELECTs with one bind through mysql2's execute (a pool),
// then the 10,000-row table QX_BENCH_ALL times.
const mysql = require("mysql2/promise");
(async () => {
  const pool = mysql.createPool(process.env.QX_TEST_MYSQL_DSN);
  const n = Number(process.env.QX_BENCH_N);
  let total = 0;
  for (let i = 0; i < n; i++) {
    const [rows] = await pool.execute("SELECT id, v FROM bench_point WHERE id = ?", [(i % 1000) + 1]);
    total += rows[0].id;
  }
  let count = 0;
  for (let k = 0; k < Number(process.env.QX_BENCH_ALL); k++) {
    const [rows] = await pool.execute("SELECT id, a, b, v FROM bench_rows");
    count += rows.length;
  }
  console.log(total + count);
  await pool.end();
})();
