#!/usr/bin/env python3
"""Instructions a call of the small writes and hot reads, builds side by side.

Each build gets a fresh copy of one `make_workspace.py` workspace, opened once
plainly so that its work after opening (migrations, the kept figures, the
daily scoring pass) is done, then again under

    valgrind --tool=callgrind --toggle-collect='*handle_bridge_request*'

so that only the engine's side of each request is counted. Per case: --warm
calls, the counters zeroed (`callgrind_control -z`), --calls calls, a dump
(`callgrind_control -d`); the figure is the dump's instructions over the
calls, and `sqlite3_step` inclusive within them. The load does not move these
counts, so two builds can be told apart within a percent on a busy machine.

The cases: `leads.note` on a typical lead and on a lead whose timeline holds
--long-history entries (none of them notes, added to the source workspace
once, the same for every build), `tasks.create`, `leads.get` of a typical lead,
the default `leads.list` page and `auth.me`. The writes add a row each call:
--calls stays far below a lead's bounds (2,000 notes, 300 follow-ups).

    bench/call_instructions.py --workspace /tmp/ws/crm.db \\
        --binary prev=../prev/build/corvantis-crm --binary now=build/corvantis-crm
"""
import argparse, json, os, re, shutil, sqlite3, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import LeanConnection, TOKENS, call, call_when_ready, wait_for_opening_work  # noqa: E402

# The writes go to leads of their own, so that the lead read is as the
# workspace made it whatever ran before.
NOTED_LEAD, TASKED_LEAD, READ_LEAD = 5000, 5002, 5001
LONG_LEAD = 3
LONG_KINDS = ("call", "sms", "stage", "task", "app", "email", "owner")
TOGGLE = "*handle_bridge_request*"


def cases():
    """(label, op, args) of each measured call."""
    task = {"lead_id": TASKED_LEAD, "title": "Call back", "due_at": "2030-01-01T09:00:00Z"}
    return [
        ("leads.note plain", "leads.note", {"id": NOTED_LEAD, "body": "Called back, asks about the evening group"}),
        ("leads.note long history", "leads.note", {"id": LONG_LEAD, "body": "Called back, asks about the evening group"}),
        ("tasks.create", "tasks.create", {"task": task}),
        ("leads.get typical", "leads.get", {"id": READ_LEAD}),
        ("leads.list page", "leads.list", {}),
        ("auth.me", "auth.me", {}),
    ]


def give_long_history(path, entries):
    """Gives LONG_LEAD `entries` timeline entries of other kinds than notes, once."""
    db = sqlite3.connect(path, isolation_level=None)
    have = db.execute("SELECT COUNT(*) FROM activities WHERE lead_id = ?", (LONG_LEAD,)).fetchone()[0]
    if have < entries:
        db.execute("BEGIN")
        db.executemany("INSERT INTO activities (lead_id, user_id, kind, title, body, created_at) "
                       "VALUES (?, 1, ?, 'Entry', '', '2026-06-01T09:00:00Z')",
                       [(LONG_LEAD, LONG_KINDS[i % len(LONG_KINDS)]) for i in range(entries - have)])
        db.execute("COMMIT")
    db.close()


def copy_of(path):
    folder = tempfile.mkdtemp(prefix="crm-instr-")
    for suffix in ("", "-wal"):
        if os.path.exists(path + suffix):
            shutil.copy(path + suffix, os.path.join(folder, "crm.db" + suffix))
    return folder


def open_plainly(binary, folder):
    """Opens the copy once without valgrind, so that its work after opening is done before the counted run."""
    log_path = os.path.join(folder, "first.log")
    with open(log_path, "w") as log:
        proc = subprocess.Popen([binary, "--bridge", "0"], env=dict(os.environ, CORVANTIS_CRM_DIR=folder),
                                stdout=subprocess.PIPE, stderr=log, text=True)
        port = int(re.search(r"http://127\.0\.0\.1:(\d+)", proc.stdout.readline()).group(1))
        wait_for_opening_work(proc, log_path)
        call_when_ready(LeanConnection("127.0.0.1", port), "auth.me", {})
        proc.terminate()
        proc.wait()


def readable_by_valgrind(binary, folder):
    """The binary, or a copy of it in the folder with its debug sections decompressed.

    Valgrind 3.19 reads no debug information compressed with zstd (the build
    links so): it then knows no function's name, the toggle function is never
    entered and every dump counts nothing. The copy runs the same code.
    """
    sections = subprocess.run(["readelf", "-SW", binary], check=True, capture_output=True, text=True).stdout
    if not re.search(r"\.debug_info\s.*\s[A-Z]*C[A-Z]*\s+\d+\s+\d+\s+\d+\s*$", sections, re.M):
        return binary
    plain = os.path.join(folder, "counted-" + os.path.basename(binary))
    subprocess.run(["objcopy", "--decompress-debug-sections", binary, plain], check=True)
    return plain


def start_counted(binary, folder):
    out = os.path.join(folder, "callgrind.out")
    log = open(os.path.join(folder, "valgrind.log"), "w")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--toggle-collect={TOGGLE}",
                             f"--callgrind-out-file={out}", readable_by_valgrind(binary, folder), "--bridge", "0"],
                            env=dict(os.environ, CORVANTIS_CRM_DIR=folder), stdout=subprocess.PIPE,
                            stderr=log, text=True)
    log.close()
    while True:
        line = proc.stdout.readline()
        if not line:
            sys.exit(f"{binary} did not start under valgrind:\n{valgrind_warnings(folder)}")
        if found := re.search(r"http://127\.0\.0\.1:(\d+)", line):
            return proc, int(found.group(1)), out


def valgrind_warnings(folder):
    with open(os.path.join(folder, "valgrind.log")) as log:
        return "".join(line for line in log if "WARNING" in line or "error" in line.lower())


def control(proc, flag):
    subprocess.run(["callgrind_control", flag, str(proc.pid)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# A dump of the whole program is callgrind.out.N; a thread's own would carry
# "-NN" after it, and the last one, written at exit, no number at all.
DUMP_NAME = re.compile(r"callgrind\.out\.(\d+)$")


def dumps_in(folder):
    return {name for name in os.listdir(folder) if DUMP_NAME.match(name)}


def whole_dump(path):
    """Whether callgrind has finished writing the dump: its last line is its totals."""
    with open(path, "rb") as dump:
        dump.seek(max(os.path.getsize(path) - 4096, 0))
        return re.search(rb"^totals:[ \d]+\n\Z", dump.read(), re.M) is not None


def finished_dump(out, before, give_up_after=300):
    """The one dump written since `before`, once callgrind has written all of it; exits if none comes."""
    folder = os.path.dirname(out)
    deadline = time.monotonic() + give_up_after
    while time.monotonic() < deadline:
        fresh = sorted(dumps_in(folder) - before, key=lambda name: int(DUMP_NAME.match(name).group(1)))
        if len(fresh) > 1:
            sys.exit(f"more than one dump after one request for one: {fresh}")
        if fresh and whole_dump(os.path.join(folder, fresh[0])):
            return os.path.join(folder, fresh[0])
        time.sleep(0.2)
    sys.exit(f"callgrind wrote no whole dump in {give_up_after} s")


def dumped_figures(path, folder):
    """(all instructions, sqlite3_step's inclusive) of a dump; exits when it counted nothing."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                          check=True, capture_output=True, text=True).stdout
    found = re.search(r"^\s*([\d,]+) .*PROGRAM TOTALS", text, re.M)
    total = int(found.group(1).replace(",", "")) if found else 0
    if total == 0 or "handle_bridge_request" not in text:
        sys.exit(f"{path} counted nothing inside {TOGGLE}: callgrind never entered it (its name unknown to "
                 f"valgrind?)\n{valgrind_warnings(folder)}")
    step = re.search(r"^\s*([\d,]+)\s.*\bsqlite3_step\b", text, re.M)
    return total, int(step.group(1).replace(",", "")) if step else 0


def settle_log(folder, give_up_after=120):
    """Empties the copy's write-ahead log, so that every build reads the same file.

    The frames the cases before wrote (and the clock's) stay in the log until
    the engine copies it; while they are there every page read looks for its
    page in the log first, some 10-25 K instructions a `leads.get`, by timing alone.
    """
    db = sqlite3.connect(os.path.join(folder, "crm.db"), isolation_level=None, timeout=5)
    try:
        deadline = time.monotonic() + give_up_after
        while db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] != 0:
            if time.monotonic() > deadline:
                sys.exit(f"the log of {folder} could not be emptied in {give_up_after} s")
            time.sleep(0.05)
    finally:
        db.close()


def count_case(proc, out, conn, op, args, warm, calls, keep_as):
    for _ in range(warm):
        call(conn, op, args, TOKENS["admin"])
    settle_log(os.path.dirname(out))
    control(proc, "-z")
    before = dumps_in(os.path.dirname(out))
    for _ in range(calls):
        call(conn, op, args, TOKENS["admin"])
    control(proc, "-d")
    dump = finished_dump(out, before)
    total, step = dumped_figures(dump, os.path.dirname(out))
    if keep_as:
        shutil.copy(dump, keep_as)
    return total / calls, step / calls


def kept_dump(keep, build, label):
    return os.path.join(keep, f"{build}-{label.replace(' ', '-')}.out") if keep else None


def measure(build, binary, workspace, args):
    folder = copy_of(workspace)
    try:
        open_plainly(binary, folder)
        proc, port, out = start_counted(binary, folder)
        try:
            conn = LeanConnection("127.0.0.1", port)
            return {label: count_case(proc, out, conn, op, op_args, args.warm, args.calls,
                                      kept_dump(args.keep, build, label))
                    for label, op, op_args in cases()}
        finally:  # also when a case fails: an engine left under valgrind runs on alone
            proc.terminate()
            proc.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workspace", required=True, help="crm.db of a make_workspace.py workspace")
    parser.add_argument("--binary", action="append", required=True, help="LABEL=PATH, once per build")
    parser.add_argument("--warm", type=int, default=5)
    parser.add_argument("--calls", type=int, default=50)
    parser.add_argument("--long-history", type=int, default=200_000)
    parser.add_argument("--keep", help="a folder to keep each case's dump in, for callgrind_annotate")
    args = parser.parse_args()
    give_long_history(args.workspace, args.long_history)
    builds = [entry.split("=", 1) for entry in args.binary]
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    results = {label: measure(label, path, args.workspace, args) for label, path in builds}
    print(f"{'instructions a call (K)':26}" + "".join(f"{label:>22}" for label, _ in builds))
    for label, _, _ in cases():
        row = "".join(f"{results[b][label][0] / 1e3:12,.1f} (step {results[b][label][1] / 1e3:,.0f})"
                      for b, _ in builds)
        print(f"{label:26}{row}")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
