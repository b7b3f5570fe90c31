"""The generated deployments the load benchmark runs against.

Each deployment is a working directory with database/data.db (made from the
repository's schema.sql) and frontend/ (a 30 KB script without template
delimiters and a static index page). Members have plain stored passwords,
which the service compares byte for byte, so the plain login scenario needs
no hashing on either side; a deployment made with `admin` has the members
of role "user" set their passwords with that tally-admin binary instead, so
they are stored as argon2id hashes, as in every deployment made with it.
"""

import os
import shutil
import sqlite3
import subprocess

MEMBERS = 100
USER_MEMBERS = 80  # of role "user"; the others are "admin"
ACTIVITIES = 20
SCRIPT_BYTES = 30 * 1024


def member_name(i):
    return "member%03d" % i


def member_password(i):
    return "pw%03d" % i


def activity_name(i):
    return "Activity %02d" % i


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
        [(activity_name(i), i) for i in range(1, ACTIVITIES + 1)])
    conn.executemany(
        "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
        [(n % MEMBERS + 1, n % ACTIVITIES + 1,
          "2024-05-%02d %02d:%02d:00" % (n % 28 + 1, n % 24, n % 60), n % ACTIVITIES + 1)
         for n in range(history_rows)])
    conn.commit()
    conn.close()


def hash_passwords(path, admin):
    """The members of role "user" in `path` set their passwords again with
    the tally-admin binary `admin`, which reads each from standard input."""
    for i in range(1, USER_MEMBERS + 1):
        subprocess.run([admin, "--db", path, "set-password", member_name(i)],
                       input=member_password(i) + "\n", text=True, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


def make_deployment(directory, schema_sql, frontend, history_rows, wal=True, admin=None):
    """A fresh working directory for one run of the service; with `admin`,
    the passwords of role "user" stored as argon2id hashes."""
    if os.path.exists(directory):
        shutil.rmtree(directory)
    os.makedirs(os.path.join(directory, "database"))
    shutil.copytree(frontend, os.path.join(directory, "frontend"))
    path = os.path.join(directory, "database", "data.db")
    make_database(path, schema_sql, history_rows, wal)
    if admin:
        hash_passwords(path, admin)
    return directory
