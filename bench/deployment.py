"""The generated deployments the load benchmark runs against.

Each deployment is a working directory with database/data.db (made from the
repository's schema.sql) and frontend/ (a 30 KB script without template
delimiters and a static index page). Members have plain stored passwords,
which the service compares byte for byte, so the login scenario needs no
hashing on either side.
"""

import os
import shutil
import sqlite3

MEMBERS = 100
USER_MEMBERS = 80  # of role "user"; the others are "admin"
ACTIVITIES = 20
SCRIPT_BYTES = 30 * 1024


def member_name(i):
    return "member%03d" % i


def member_password(i):
    return "pw%03d" % i


def _script():
    # Plain JavaScript of SCRIPT_BYTES bytes; never "{{", which the template
    # loader would parse.
    lines = ["'use strict';", "const board = [];"]
    i = 0
    while sum(len(line) + 1 for line in lines) < SCRIPT_BYTES:
        lines.append(
            "function entry%04d(list) { list.push({ id: %d, label: 'entry %d' }); return list.length; }"
            % (i, i, i))
        i += 1
    text = "\n".join(lines) + "\n"
    return text[:SCRIPT_BYTES - 1] + "\n"


def _index_page():
    rows = "\n".join(
        '      <li class="activity"><span class="name">Activity %02d</span>'
        '<span class="points">%d points</span></li>' % (i, i) for i in range(1, 41))
    return """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tally</title>
<script src="/frontend/app.js" defer></script>
</head>
<body>
  <main id="main">
    <h1>Tally</h1>
    <ul class="activities">
%s
    </ul>
  </main>
</body>
</html>
""" % rows


def make_frontend(directory):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "app.js"), "w") as f:
        f.write(_script())
    with open(os.path.join(directory, "index.html"), "w") as f:
        f.write(_index_page())


def make_database(path, schema_sql, history_rows, wal):
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode = %s" % ("WAL" if wal else "DELETE"))
    conn.executescript(schema_sql)
    conn.executemany(
        "INSERT INTO users (uid, name, password, role, points) VALUES (?, ?, ?, ?, 0)",
        [(i, member_name(i), member_password(i), "user" if i <= USER_MEMBERS else "admin")
         for i in range(1, MEMBERS + 1)])
    conn.executemany(
        "INSERT INTO activities (name, points) VALUES (?, ?)",
        [("Activity %02d" % i, i) for i in range(1, ACTIVITIES + 1)])
    conn.executemany(
        "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
        [(n % MEMBERS + 1, n % ACTIVITIES + 1,
          "2024-05-%02d %02d:%02d:00" % (n % 28 + 1, n % 24, n % 60), n % ACTIVITIES + 1)
         for n in range(history_rows)])
    conn.commit()
    conn.close()


def make_deployment(directory, schema_sql, frontend, history_rows, wal=True):
    """A fresh working directory for one run of the service."""
    if os.path.exists(directory):
        shutil.rmtree(directory)
    os.makedirs(os.path.join(directory, "database"))
    shutil.copytree(frontend, os.path.join(directory, "frontend"))
    make_database(os.path.join(directory, "database", "data.db"), schema_sql, history_rows, wal)
    return directory
