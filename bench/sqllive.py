# The sql-live series' timings (bench/sqllive.sh runs it with the system's
# Python): the same statements through the extension over DB and on the
# table kvutil export wrote, each the mean of its repetitions in one
# connection after one statement that warms it (for the extension: the
# first check of the index, shown apart).
#   python3 sqllive.py EXTENSION DB EXPORT_FILE TABLE
import random
import sqlite3
import sys
import time

ext, db, export, table = sys.argv[1:5]


def connect(kind):
    con = sqlite3.connect(':memory:' if kind == 'kavel' else export)
    if kind == 'kavel':
        con.enable_load_extension(True)
        con.load_extension(ext)
        con.execute(f'CREATE VIRTUAL TABLE temp.{table} USING kavel({db})')
    return con


def timed(con, sql, args):
    t0 = time.perf_counter()
    rows = sum(len(con.execute(sql, a).fetchall()) for a in args)
    return (time.perf_counter() - t0) / len(args), rows / len(args)


random.seed(1)
count = connect('export').execute(f'SELECT count(*) FROM {table}').fetchone()[0]
keys = [(random.randrange(count),) for _ in range(2000)]
# Accounts are ten digits of a random 32-bit number: a range of this width
# holds about 1000 records (a small fill: half of them).
width = min(4294967296 * 1000 // max(count, 1), 4294967296 // 2)
ranges = []
for _ in range(20):
    low = random.randrange(4294967296 - width)
    ranges.append(('%010d' % low, '%010d' % (low + width)))
cases = [
    ('lookup by key 1', f'SELECT * FROM {table} WHERE entry = ?', keys, 'entry = 0'),
    ('range of ~1000 on account', f'SELECT * FROM {table} WHERE account BETWEEN ? AND ?', ranges,
     "account = ''"),
    ('scan with a WHERE', f'SELECT count(*), sum(amount) FROM {table} WHERE period BETWEEN 1 AND 1000',
     [()] * 3, None),
    ('count(*)', f'SELECT count(*) FROM {table}', [()] * 3, None),
]
cons = {kind: connect(kind) for kind in ('export', 'kavel')}
print('| statement | rows | export | kavel | kavel/export | kavel first |')
print('|---|---|---|---|---|---|')
for name, sql, args, warm in cases:
    first = 0.0
    if warm:
        cons['export'].execute(f'SELECT * FROM {table} WHERE {warm}').fetchall()
        t0 = time.perf_counter()
        cons['kavel'].execute(f'SELECT * FROM {table} WHERE {warm}').fetchall()
        first = time.perf_counter() - t0
    ex, rows = timed(cons['export'], sql, args)
    kv, _ = timed(cons['kavel'], sql, args)
    unit, scale = ('us', 1e6) if ex < 1e-3 else ('ms', 1e3)
    print(f'| {name} | {rows:.0f} | {ex * scale:.1f} {unit} | {kv * scale:.1f} {unit} | '
          f'{kv / ex:.2f} | {first:.3f} s |')
