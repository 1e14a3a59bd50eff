# QX_BENCH_ROWS rows of three columns through MySQLdb's executemany, 1000
# rows a call (it sends each call as one multi-row INSERT), then
# QX_BENCH_TX START TRANSACTION / INSERT / COMMIT cycles.
import os
from urllib.parse import urlparse
import MySQLdb

u = urlparse(os.environ["QX_TEST_MYSQL_DSN"])
conn = MySQLdb.connect(host=u.hostname, port=u.port, user=u.username, password=u.password, database=u.path[1:])
conn.autocommit(True)
cur = conn.cursor()
n = int(os.environ["QX_BENCH_ROWS"])
rows = [(i, i * 3, "row number %d" % i) for i in range(n)]
for start in range(0, n, 1000):
    cur.executemany("INSERT INTO bench_batch (a, b, v) VALUES (%s, %s, %s)", rows[start:start + 1000])
cycles = int(os.environ["QX_BENCH_TX"])
for k in range(cycles):
    cur.execute("START TRANSACTION")
    cur.execute("INSERT INTO bench_tx (v) VALUES (%s)", (k,))
    conn.commit()
print(n + cycles)
