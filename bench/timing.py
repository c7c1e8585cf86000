"""What every bridge benchmark needs: a bridge process on a workspace, calls
through it, timings with their median and 99th percentile, the raw SQLite time
and plan of a statement, and the bridge's peak memory.

Raw SQLite times are pure stepping: bench/stepper.c, compiled here on first use
with gcc against the system's libsqlite3 (the library the engine links), opens
the same file read-only, prepares the statement once, and times each run from
the first step to SQLITE_DONE, reading every column of every row in its stored
type. No Python row conversion is in the figure, and no JSON building either,
which the engine does pay; the first run only warms the page cache. Plans still
come from Python's sqlite3 module, the same library.
"""
import http.client, json, multiprocessing, os, re, shutil, socket, statistics, subprocess, sys, threading, time

from scratch import scratch_folder, watch_program  # noqa: F401 (the benchmarks take them from here)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BINARY = os.path.join(ROOT, "build", "corvantis-crm")
TOKENS = {"admin": "bench-admin-token", "agent": "bench-agent-token"}
AGENT_ID = 2


def announced_port(proc, name):
    """The port a program started on port 0 names on its first line of output
    ("... http://127.0.0.1:PORT ..."); ends the script when it says nothing of
    the kind. Asking for port 0 lets the program bind a free port itself, so no
    other process can take the port between a probe and the program's bind."""
    line = proc.stdout.readline()
    found = re.search(r"http://127\.0\.0\.1:(\d+)", line)
    if not found:
        proc.kill()
        sys.exit(f"{name} did not start (exit code {proc.wait()}): {line.strip()}")
    return int(found.group(1))


def start_bridge(binary, folder, extra_env=None, stderr=None):
    """Starts corvantis-crm --bridge 0 on a workspace folder; returns once it
    listens, with the port it bound in `.port`. `extra_env` adds variables,
    `stderr` takes the engine's error output (a file) instead of ours."""
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder, **(extra_env or {}))
    proc = watch_program(subprocess.Popen([binary, "--bridge", "0"], env=env, stdout=subprocess.PIPE, stderr=stderr, text=True))
    proc.port = announced_port(proc, "the bridge")
    return proc


FAKE_CENTRE = os.path.join(ROOT, "build", "fake-centre")


def start_fake_centre(*options):
    """Starts the fake-centre program on a port of its own choosing; returns once
    it listens, with that port in `.port`."""
    proc = watch_program(subprocess.Popen([FAKE_CENTRE, "--port", "0", *options], stdout=subprocess.PIPE, text=True))
    proc.port = announced_port(proc, "the fake centre")
    return proc


def copy_workspace(path, prefix="crm-bench-"):
    """A folder holding a copy of the workspace at `path` (its file and write-ahead log)."""
    folder = scratch_folder(prefix)
    for suffix in ("", "-wal"):
        if os.path.exists(path + suffix):
            shutil.copy(path + suffix, os.path.join(folder, "crm.db" + suffix))
    # The copy's gigabyte or so of pages is still to be written out: until it is, the kernel holds the engine's
    # first commits back (one import's hold of the lock waited 0.7 s, 58 ms of it its own work).
    os.sync()
    return folder


SCORED = re.compile(r"^\[crm\] the daily scoring pass ran after opening in (\d+) ms")


def process_cpu_seconds(pid):
    """The process's user and system time so far, every thread's included."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads_cpu_seconds(pid):
    """The CPU time of the process's living threads, to the nanosecond (the scheduler's own count): a figure
    over a few hundred short calls, where process_cpu_seconds counts in ticks of 10 ms. A thread that ended
    meanwhile takes its time with it; the bridge's threads live as long as it."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except OSError:  # the thread ended between the listing and the read
            pass
    return total / 1e9


def wait_for_opening_work(proc, log_path, seconds=1800):
    """Waits until the engine's work after opening is over: a copy opened the first time scores every lead after
    opening and says so when done; one scored today already scores before it listens, says nothing, and the
    engine then rests (under 0.1 s of CPU in two seconds, the kept figures built if it built them). False when `seconds` passed."""
    give_up, last = time.monotonic() + seconds, process_cpu_seconds(proc.pid)
    while time.monotonic() < give_up:
        time.sleep(2)
        with open(log_path) as lines:
            text = lines.read()
        if any(SCORED.match(line) for line in text.splitlines()):
            return True
        now = process_cpu_seconds(proc.pid)
        building = "building the kept figures after opening" in text and "kept figures built after opening" not in text
        if now - last < 0.1 and not building:
            return True
        last = now
    return False


def stop_bridge(proc):
    proc.terminate()
    proc.wait()


class LeanConnection:
    """A kept-alive HTTP/1.1 connection to the bridge that does only what a timed call needs: it writes the
    request's bytes and reads the answer's head up to its Content-Length, then its body, with none of
    http.client's parsing of the head (40-90 us a call here, as much as the bridge's own round trip). Speaks
    the calls' subset of http.client's interface (request, getresponse().read(), close), so the helpers below
    take either.

    Answers are received into one buffer kept for the connection's life, the body straight to its place:
    a fresh buffer per answer (and a copy of its first chunk) cost this client as much CPU as the engine
    spent on a 185 KB answer, every page of it new to the process each time."""

    def __init__(self, host, port, timeout=None):
        self.address, self.timeout = (host, port), timeout
        self.host_header = f"{host}:{port}".encode()
        self.sock = None
        self.buffer = bytearray(1 << 16)
        self.start = self.end = 0  # what arrived and is not read yet: buffer[start:end]

    def request(self, method, url, body, headers=None):
        payload = body.encode() if isinstance(body, str) else body
        head = [b"%s %s HTTP/1.1" % (method.encode(), url.encode()), b"Host: " + self.host_header,
                b"Content-Length: %d" % len(payload)]
        head += [f"{name}: {value}".encode() for name, value in (headers or {}).items()]
        if self.sock is None:
            self.sock = socket.create_connection(self.address, self.timeout)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.start = self.end = 0
        self.sock.sendall(b"\r\n".join(head) + b"\r\n\r\n" + payload)

    def getresponse(self):
        """The next answer; its body stays valid until the next request on this connection."""
        while (head_end := self.buffer.find(b"\r\n\r\n", self.start, self.end)) < 0:
            self._receive()
        head = bytes(self.buffer[self.start:head_end]).lower()
        length = int(re.search(rb"\r\ncontent-length: *(\d+)", head).group(1))
        body_from = head_end + 4 - self.start
        self._keep_room(body_from + length)
        body_start = self.start + body_from
        while self.end < body_start + length:
            self._receive()
        reply = _LeanReply(memoryview(self.buffer)[body_start:body_start + length])
        self.start = body_start + length
        if b"\r\nconnection: close" in head:  # the bridge ends a connection after so many requests
            self.close()
        return reply

    def _keep_room(self, size):
        """Room in the buffer for `size` bytes from its unread start: what is unread moves to the front, and
        a buffer too small is replaced by a larger one (an earlier answer's body keeps the old one)."""
        if self.start + size <= len(self.buffer):
            return
        unread = self.end - self.start
        if size > len(self.buffer):
            larger = bytearray(max(size, 2 * len(self.buffer)))
            larger[:unread] = self.buffer[self.start:self.end]
            self.buffer = larger
        else:
            self.buffer[:unread] = self.buffer[self.start:self.end]
        self.start, self.end = 0, unread

    def _receive(self):
        if self.start == self.end:
            self.start = self.end = 0
        self._keep_room(self.end - self.start + (1 << 16))
        received = self.sock.recv_into(memoryview(self.buffer)[self.end:])
        if not received:
            self._lost()
        self.end += received

    def _lost(self):
        self.close()
        raise http.client.RemoteDisconnected("the bridge closed the connection")

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None
        self.start = self.end = 0


class _LeanReply:
    def __init__(self, body):
        self.body = body

    def read(self):
        return bytes(self.body)

    def length(self):
        """The body's length, without the copy that read() makes."""
        return len(self.body)


def call(conn, op, args, token=TOKENS["admin"]):
    """One operation through the bridge; its data, or the script ends with the error."""
    reply = json.loads(answer(conn, op, args, token).read())
    if not reply.get("ok"):
        sys.exit(f"{op} failed: {reply.get('error')}")
    return reply["data"]


def sign_in_to_sample(conn, username="bekzod", password="plumwheel"):
    """Builds the sample workspace and signs in to it; the session's token."""
    call(conn, "workspace.start_sample", {}, None)
    return call(conn, "auth.login", {"username": username, "password": password}, None)["token"]


def answer(conn, op, args, token=TOKENS["admin"]):
    """One call through the bridge; the answer as getresponse() gives it."""
    body = json.dumps({"token": token, "op": op, "args": args})
    try:
        conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
        return conn.getresponse()
    except (http.client.HTTPException, OSError):  # the server ended a kept-alive connection
        conn.close()
        conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
        return conn.getresponse()


def reply_body(conn, op, args, token=TOKENS["admin"]):
    """One call through the bridge; the reply's bytes as sent, not parsed."""
    return answer(conn, op, args, token).read()


def bare_round_trip(conn):
    """A request the bridge answers at once, reading nothing of the workspace (a GET): what any call costs
    before the engine does its work (the client's send and read, the network stack, the bridge's own steps)."""
    conn.request("GET", "/", b"")
    return _body_length(conn.getresponse())


def reply_bytes(conn, op, args, token=TOKENS["admin"]):
    """One call through the bridge, its reply read but not parsed; gives its length. Times what the engine and
    the bridge take, without the client's parsing of a large reply."""
    return _body_length(answer(conn, op, args, token))


def _body_length(reply):
    return reply.length() if isinstance(reply, _LeanReply) else len(reply.read())


def call_when_ready(conn, op, args, token=TOKENS["admin"], deadline_s=1800):
    """call(), asked again while the desk answers that it is still building its figures after opening (a
    copy opened for the first time by this build): a read timed before they are built is not the read."""
    give_up = time.monotonic() + deadline_s
    body = json.dumps({"token": token, "op": op, "args": args})
    while True:
        conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
        reply = json.loads(conn.getresponse().read())
        if reply.get("ok") or "busy" not in str(reply.get("error")) or time.monotonic() > give_up:
            break
        time.sleep(1)
    return call(conn, op, args, token)


def samples_ms(fn, count, warm=0):
    """Runs fn warm + count times; the last count durations in milliseconds."""
    for _ in range(warm):
        fn()
    samples = []
    for _ in range(count):
        started = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - started) * 1000)
    return samples


def median_ms(fn, count, warm=3):
    return statistics.median(samples_ms(fn, count, warm))


def summary(samples):
    samples = sorted(samples)
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    return f"n={len(samples)} median={statistics.median(samples):.3f} ms p99={p99:.3f} ms"


def poll_figures(samples):
    """A poll's count, median, 99th percentile and longest time, on one line."""
    return f"{summary(samples)} longest={max(samples, default=0):.1f} ms"


class Poller(threading.Thread):
    """Another window: `op` with `args` sent back to back (`pause` seconds apart)
    on one kept connection until stop(), each answer's time in ms in `samples`.
    A connection the bridge ended is opened again, and that wait counts."""

    def __init__(self, port, token, op="auth.me", args=None, pause=0.0):
        super().__init__(daemon=True)
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
        self.body = json.dumps({"token": token, "op": op, "args": {} if args is None else args})
        self.pause, self.samples, self.running = pause, [], True

    def run(self):
        while self.running:
            started = time.perf_counter()
            try:
                self.conn.request("POST", "/call", self.body, {"Content-Type": "text/plain"})
                self.conn.getresponse().read()
            except (http.client.HTTPException, OSError):
                self.conn.close()
            self.samples.append((time.perf_counter() - started) * 1000)
            if self.pause:
                time.sleep(self.pause)

    def stop(self):
        """Ends the polls once the one under way is answered; gives their times."""
        self.running = False
        self.join(timeout=3600)
        return self.samples


def _poll_in_process(port, body, pause, seconds, stop, results):
    """The loop of a ProcessPoller, in the child: the answers' times in ms sent back once it ends."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    samples, resets = [], 0
    deadline = time.perf_counter() + seconds if seconds else None
    while not stop.is_set() and (deadline is None or time.perf_counter() < deadline):
        started = time.perf_counter()
        try:
            conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
            conn.getresponse().read()
        except (http.client.HTTPException, OSError):
            conn.close()
            resets += 1
        samples.append((time.perf_counter() - started) * 1000)
        if pause:
            time.sleep(pause)
    results.put((samples, resets))


class ProcessPoller:
    """Poller's calls from a process of its own, as another window's would come: two callers that are threads of
    one Python process also wait for each other's turn of the interpreter lock, which the engine has no part in.
    (Beside one busy loop per core, 17 December, a poll every 100 ms beside a back-to-back caller took the same
    either way: 16-17 ms at the median, p99 30-39 ms.) `seconds` ends the calls by themselves; otherwise stop()
    ends them. `resets` counts the calls whose kept connection the bridge had ended under them."""

    def __init__(self, port, token, op="auth.me", args=None, pause=0.0, seconds=None):
        body = json.dumps({"token": token, "op": op, "args": {} if args is None else args})
        context = multiprocessing.get_context("fork")
        self._stop, self._results = context.Event(), context.Queue()
        self._process = context.Process(target=_poll_in_process,
                                        args=(port, body, pause, seconds, self._stop, self._results), daemon=True)
        self.samples, self.resets = [], 0

    def start(self):
        self._process.start()
        return self

    def stop(self):
        """Ends the calls once the one under way is answered; gives their times."""
        self._stop.set()
        return self.join()

    def join(self):
        """Waits for the calls to end by themselves (`seconds`); gives their times."""
        self.samples, self.resets = self._results.get()
        self._process.join()
        return self.samples


# A hold the engine reports with CORVANTIS_CRM_LOCK_REPORT_MS set: its time and what held it.
HOLD = re.compile(r"^\[crm\] lock held ([0-9.]+) ms(?:, cpu [0-9.]+ ms)? by (.+)$")


def lock_holds(log_path, start_at=0):
    """(ms, what held it) of each hold the engine's error output at `log_path` reports from byte `start_at` on."""
    with open(log_path) as log:
        log.seek(start_at)
        return [(float(m.group(1)), m.group(2).strip()) for m in map(HOLD.match, log) if m]


def longest_hold(log_path, start_at=0):
    return max(lock_holds(log_path, start_at), default=(0.0, "nothing"))


def plan(db, sql, params=()):
    """The statement's query plan on one line."""
    return " | ".join(row[-1] for row in db.execute("EXPLAIN QUERY PLAN " + sql, params).fetchall())


STEPPER_SOURCE = os.path.join(ROOT, "bench", "stepper.c")
_stepper = None


def stepper():
    """The path of the compiled stepper, built once per run of a script."""
    global _stepper
    if _stepper is None:
        _stepper = os.path.join(scratch_folder("crm-stepper-"), "stepper")
        subprocess.run(["gcc", "-O2", "-o", _stepper, STEPPER_SOURCE, "-lsqlite3"], check=True)
    return _stepper


def stepper_param(value):
    if value is None:
        return "n:"
    if isinstance(value, bool) or isinstance(value, int):
        return f"i:{int(value)}"
    if isinstance(value, float):
        return f"r:{value!r}"
    return f"t:{value}"


def database_file(db):
    """The file behind a Python sqlite3 connection."""
    return next(row[2] for row in db.execute("PRAGMA database_list") if row[1] == "main")


def raw_runs(db, sql, params, count):
    """Runs a statement straight through SQLite with the stepper on the file of
    `db`; (wall samples in ms, CPU samples in ms, row count of the last run)."""
    result = subprocess.run([stepper(), database_file(db), str(count), sql] + [stepper_param(p) for p in params],
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"stepper failed: {result.stderr.strip()}\n{sql}")
    runs = [line.split() for line in result.stdout.splitlines()]
    return [float(run[0]) for run in runs], [float(run[2]) for run in runs], int(runs[-1][1])


def raw_samples(db, sql, params, count):
    """Runs a statement straight through SQLite with the stepper on the file of
    `db`; (samples in ms, row count of the last run)."""
    samples, _, rows = raw_runs(db, sql, params, count)
    return samples, rows


def time_statement(db, label, sql, params, count):
    """Times a statement straight through SQLite and prints its figures, row count
    and plan under `label`; gives the median in ms."""
    samples, rows = raw_samples(db, sql, params, count)
    print(f"sqlite  {label}: {summary(samples)} rows={rows}")
    print("        plan: " + plan(db, sql, params))
    return statistics.median(samples)


def peak_rss_mb(pid):
    """The process's peak resident memory (VmHWM) in MiB, or None where /proc has none."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None
