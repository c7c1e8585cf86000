#!/usr/bin/env python3
"""What an open desk costs its computer while nobody uses it: CPU time and
pages read a second, per thread, of builds side by side.

Each build gets its own copy of the workspace (made once, in --work). A first
start on each copy waits for the work after opening (the kept figures, the
daily scoring pass) and for the clock's automations to work through what they
find due (their run count stays put for --settle seconds); then the builds
take turns, each started afresh, left --settle seconds to open its readers,
and measured over --seconds with no window open: each thread's time on a
CPU (/proc/PID/task/*/schedstat) and read calls (.../io: SQLite reads a page
a call; the log's index is mapped and reads none), and their sums. The
threads are unnamed: the one that reads is the clock's (its reader), the
bridge's loop wakes ten times a second.

    bench/idle_desk.py --workspace /tmp/crm-big/crm.db --work /tmp/idle \\
        --build main=/path/to/old/corvantis-crm --build new=build/corvantis-crm [--rounds 3] [--seconds 60]
"""
import argparse, os, shutil, sqlite3, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import start_bridge, stop_bridge  # noqa: E402

def cpu_seconds(task):
    """The time a thread has run on a CPU, in seconds, to the nanosecond (/proc/.../schedstat; utime and stime
    count whole 10 ms ticks, too coarse for a thread that runs a millisecond a second)."""
    with open(task + "/schedstat") as stat:
        return int(stat.read().split()[0]) / 1e9


def read_calls(io_path):
    with open(io_path) as io:
        return int(next(line for line in io if line.startswith("syscr:")).split()[1])


def snapshot(pid):
    """(cpu seconds, read calls) of each thread of the process."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            threads[int(tid)] = (cpu_seconds(base), read_calls(base + "/io"))
        except OSError:
            pass
    return threads


def runs_made(folder):
    db = sqlite3.connect(f"file:{os.path.join(folder, 'crm.db')}?mode=ro", uri=True, timeout=30)
    try:
        return db.execute("SELECT COUNT(*) FROM automation_runs").fetchone()[0]
    finally:
        db.close()


def wait_for_line(log_path, text, deadline):
    while time.monotonic() < deadline:
        with open(log_path) as log:
            if text in log.read():
                return True
        time.sleep(1)
    return False


def open_and_settle(binary, folder, settle, deadline_s=1800):
    """Starts a build on its copy and gives it back once the work after opening is done and the clock's
    automations found nothing more to run for `settle` seconds."""
    log_path = os.path.join(folder, "engine.log")
    with open(log_path, "w") as log:
        proc = start_bridge(binary, folder, stderr=log)
    deadline = time.monotonic() + deadline_s
    time.sleep(2)
    with open(log_path) as log:
        opening = log.read()
    if "building the kept figures" in opening and not wait_for_line(log_path, "kept figures built", deadline):
        sys.exit("the kept figures were not built in time")
    runs, still_since = runs_made(folder), time.monotonic()
    while time.monotonic() - still_since < settle:
        if time.monotonic() > deadline:
            sys.exit("the clock's automations did not settle in time")
        time.sleep(2)
        now = runs_made(folder)
        if now != runs:
            runs, still_since = now, time.monotonic()
    return proc


def measure(binary, folder, seconds, settle):
    proc = start_bridge(binary, folder, stderr=open(os.path.join(folder, "engine.log"), "a"))
    time.sleep(settle)
    before = snapshot(proc.pid)
    started = time.monotonic()
    time.sleep(seconds)
    after = snapshot(proc.pid)
    took = time.monotonic() - started
    stop_bridge(proc)
    per_thread = sorted(((tid, (after[tid][0] - cpu) / took, (after[tid][1] - reads) / took)
                         for tid, (cpu, reads) in before.items() if tid in after),
                        key=lambda t: -t[1])
    return sum(t[1] for t in per_thread), sum(t[2] for t in per_thread), per_thread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workspace", required=True, help="the crm.db to copy")
    parser.add_argument("--work", required=True, help="a folder for the copies")
    parser.add_argument("--build", action="append", required=True, help="NAME=BINARY, two or more")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--settle", type=int, default=20)
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    folders = {}
    for name, binary in builds:
        folders[name] = os.path.join(args.work, name)
        if not os.path.exists(os.path.join(folders[name], "crm.db")):
            os.makedirs(folders[name], exist_ok=True)
            shutil.copy(args.workspace, os.path.join(folders[name], "crm.db"))
        print(f"{name}: opening its copy and waiting for the work after opening", flush=True)
        stop_bridge(open_and_settle(binary, folders[name], args.settle))
    for round_ in range(args.rounds):
        for name, binary in builds:
            cpu, reads, threads = measure(binary, folders[name], args.seconds, args.settle)
            load = os.getloadavg()[0]
            busiest = ", ".join(f"{tid}: {c * 1000:.1f} ms {r:.0f} reads" for tid, c, r in threads[:3])
            print(f"round {round_ + 1} {name}: {cpu * 1000:.1f} ms of CPU a second, {reads:.1f} reads a second "
                  f"(load {load:.1f}; busiest threads {busiest})", flush=True)


if __name__ == "__main__":
    main()
