# Sequential point SELECTs with one bind (MySQLdb, one connection), then
# fetchall of the 10,000-row table QX_BENCH_ALL times.
import os
from urllib.parse import urlparse
import MySQLdb

u = urlparse(os.environ["QX_TEST_MYSQL_DSN"])
conn = MySQLdb.connect(host=u.hostname, port=u.port, user=u.username, password=u.password, database=u.path[1:])
cur = conn.cursor()
n = int(os.environ["QX_BENCH_N"])
total = 0
for i in range(n):
    cur.execute("SELECT id, v FROM bench_point WHERE id = %s", (i % 1000 + 1,))
    total += cur.fetchone()[0]
rows = 0
for _ in range(int(os.environ["QX_BENCH_ALL"])):
    cur.execute("SELECT id, a, b, v FROM bench_rows")
    rows += len(cur.fetchall())
print(total + rows)
