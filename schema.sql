-- The tables the service reads and writes. Columns are read by position where
-- a statement selects "*", so their order and number matter. The constraints
-- keep out the rows that would break the listings: NULL cells, two members
-- with one name, ids that SQLite does not assign.
CREATE TABLE users (
  uid      INTEGER PRIMARY KEY,
  name     TEXT    NOT NULL UNIQUE,
  password TEXT    NOT NULL,
  role     TEXT    NOT NULL DEFAULT 'user',
  points   INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE activities (
  taskId INTEGER PRIMARY KEY,
  name   TEXT    NOT NULL,
  points INTEGER NOT NULL
);

CREATE TABLE history (
  uid          INTEGER NOT NULL,
  taskid       INTEGER NOT NULL,
  time         TEXT    NOT NULL,
  pointsGained INTEGER NOT NULL
);
