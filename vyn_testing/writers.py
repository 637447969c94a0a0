"""A writer that keeps an invariant while readers read: the sum of the
balances and the count of rows of an accounts table (``id``, ``bal``) whose
``rows`` rows sit at the odd keys 1, 3, .., 2*rows-1."""

from __future__ import annotations

import random
import threading
from typing import Any, Callable


class Writer(threading.Thread):
    """Moves money between two rows, and a row to a free key of the other
    half of the key space, one transaction each, until stopped.  Keys are
    1..2*rows, half of them in use.  ``connect`` gives the writer its own
    (autocommitting) adapter; BEGIN and COMMIT bound each transaction."""

    def __init__(self, connect: Callable[[], Any], table: str, rows: int) -> None:
        super().__init__(daemon=True)
        self.connect, self.table = connect, table
        self.stop = threading.Event()
        self.commits = 0
        self.error: BaseException | None = None
        self.used = list(range(1, 2 * rows, 2))
        self.free = list(range(2, 2 * rows + 1, 2))

    def run(self) -> None:
        rng = random.Random(7)
        try:
            table = self.table
            conn = self.connect()

            def ex(sql: str) -> None:
                conn.execute(sql, fetch=False)

            try:
                while not self.stop.is_set():
                    a, b = rng.sample(self.used, 2)
                    i, j = rng.randrange(len(self.used)), rng.randrange(len(self.free))
                    old, new = self.used[i], self.free[j]
                    ex("BEGIN")
                    ex(f"UPDATE {table} SET bal = bal - 7 WHERE id = {a:d}")
                    ex(f"UPDATE {table} SET bal = bal + 7 WHERE id = {b:d}")
                    ex(f"INSERT INTO {table} SELECT {new:d}, bal FROM {table} WHERE id = {old:d}")
                    ex(f"DELETE FROM {table} WHERE id = {old:d}")
                    ex("COMMIT")
                    self.used[i], self.free[j] = new, old
                    self.commits += 1
            finally:
                conn.close()
        except BaseException as e:  # reported by the test
            self.error = e
