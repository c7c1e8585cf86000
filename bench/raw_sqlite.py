"""SQLite stepped straight through its C interface, for the raw column of the
benchmarks: each statement is prepared once and kept (as the engine keeps its
own), bound, stepped to the end and reset. The rows are stepped in C
(step_all.c, compiled here on first use), not a ctypes call per row, and each
column is read in its stored type, none converted into a Python value, so the
figure is SQLite's work alone, the share of the engine's time that no change
in the engine can remove.
"""
import ctypes, ctypes.util, os, subprocess

from scratch import scratch_folder

_lib = ctypes.CDLL(ctypes.util.find_library("sqlite3") or "libsqlite3.so.0")
_lib.sqlite3_open_v2.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_char_p]
_lib.sqlite3_prepare_v2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                                    ctypes.c_void_p]
_lib.sqlite3_errmsg.argtypes = [ctypes.c_void_p]
_lib.sqlite3_errmsg.restype = ctypes.c_char_p
_lib.sqlite3_bind_int64.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int64]
_lib.sqlite3_bind_double.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_double]
_lib.sqlite3_bind_text.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
_lib.sqlite3_bind_null.argtypes = [ctypes.c_void_p, ctypes.c_int]
_lib.sqlite3_step.argtypes = [ctypes.c_void_p]
_lib.sqlite3_reset.argtypes = [ctypes.c_void_p]
_lib.sqlite3_clear_bindings.argtypes = [ctypes.c_void_p]
_lib.sqlite3_column_int64.argtypes = [ctypes.c_void_p, ctypes.c_int]
_lib.sqlite3_column_int64.restype = ctypes.c_int64
_lib.sqlite3_finalize.argtypes = [ctypes.c_void_p]
_lib.sqlite3_close_v2.argtypes = [ctypes.c_void_p]
_lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]

SQLITE_OK, SQLITE_ROW, SQLITE_DONE = 0, 100, 101
OPEN_READONLY = 0x1
TRANSIENT = ctypes.c_void_p(-1)
_steppers = None


def steppers():
    """step_all.c, compiled on the first call."""
    global _steppers
    if _steppers is None:
        library = os.path.join(scratch_folder("crm-raw-"), "step_all.so")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "step_all.c")
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", library, source, "-lsqlite3"], check=True)
        _steppers = ctypes.CDLL(library)
        _steppers.step_all.argtypes = [ctypes.c_void_p]
        _steppers.step_read.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
    return _steppers


def step_all():
    """step_all.c's function for one statement."""
    return steppers().step_all


class RawDb:
    """A read-only connection to a workspace with a cache of prepared statements."""

    def __init__(self, path, cache_kib=8192):
        self.handle = ctypes.c_void_p()
        if _lib.sqlite3_open_v2(path.encode(), ctypes.byref(self.handle), OPEN_READONLY, None) != SQLITE_OK:
            raise RuntimeError(self.error())
        # The engine's page cache, so that both read the same pages from memory.
        _lib.sqlite3_exec(self.handle, f"PRAGMA cache_size = -{cache_kib}".encode(), None, None, None)
        self.statements = {}
        self.reads = []

    def error(self):
        return _lib.sqlite3_errmsg(self.handle).decode()

    def _statement(self, sql):
        stmt = self.statements.get(sql)
        if stmt is None:
            stmt = ctypes.c_void_p()
            if _lib.sqlite3_prepare_v2(self.handle, sql.encode(), -1, ctypes.byref(stmt), None) != SQLITE_OK:
                raise RuntimeError(self.error() + " in: " + sql)
            self.statements[sql] = stmt
        return stmt

    def run(self, sql, params=()):
        """Steps the statement to its end; gives the number of rows."""
        stmt = self._statement(sql)
        self._bind(stmt, params)
        rows = step_all()(stmt)
        if rows < 0:
            raise RuntimeError(self.error() + " in: " + sql)
        return rows

    def read(self, statements):
        """The statements of one read as (sql, params), each prepared and bound
        once: the returned function steps them all in one read transaction, in
        one call into C, as the engine reads them, and gives the number of rows."""
        return RawRead(self, statements)

    def first_integers(self, sql, params=()):
        """Steps the statement to its end; gives its first column read as whole numbers."""
        return self._step(sql, params, lambda stmt: _lib.sqlite3_column_int64(stmt, 0))

    @staticmethod
    def _bind(stmt, params):
        for index, value in enumerate(params, 1):
            if value is None:
                _lib.sqlite3_bind_null(stmt, index)
            elif isinstance(value, int):
                _lib.sqlite3_bind_int64(stmt, index, value)
            elif isinstance(value, float):
                _lib.sqlite3_bind_double(stmt, index, value)
            else:
                data = str(value).encode()
                _lib.sqlite3_bind_text(stmt, index, data, len(data), TRANSIENT)

    def _step(self, sql, params, read):
        stmt = self._statement(sql)
        self._bind(stmt, params)
        rows = []
        while True:
            rc = _lib.sqlite3_step(stmt)
            if rc == SQLITE_ROW:
                rows.append(read(stmt))
                continue
            _lib.sqlite3_reset(stmt)
            _lib.sqlite3_clear_bindings(stmt)
            if rc != SQLITE_DONE:
                raise RuntimeError(self.error() + " in: " + sql)
            return rows

    def close(self):
        for stmt in self.statements.values():
            _lib.sqlite3_finalize(stmt)
        self.statements = {}
        for read in self.reads:
            read.finalize()
        self.reads = []
        _lib.sqlite3_close_v2(self.handle)


class RawRead:
    """See RawDb.read. Each statement is its own prepared statement, so that one
    text read twice with other values (the pages of a walk) keeps both."""

    def __init__(self, db, statements):
        self.db = db
        self.stmts = (ctypes.c_void_p * len(statements))()
        for i, (sql, params) in enumerate(statements):
            stmt = ctypes.c_void_p()
            if _lib.sqlite3_prepare_v2(db.handle, sql.encode(), -1, ctypes.byref(stmt), None) != SQLITE_OK:
                raise RuntimeError(db.error() + " in: " + sql)
            RawDb._bind(stmt, params)
            self.stmts[i] = stmt
        db.reads.append(self)

    def __call__(self):
        rows = steppers().step_read(self.db.handle, self.stmts, len(self.stmts))
        if rows < 0:
            raise RuntimeError(self.db.error())
        return rows

    def finalize(self):
        for stmt in self.stmts:
            _lib.sqlite3_finalize(stmt)
