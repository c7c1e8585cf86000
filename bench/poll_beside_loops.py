#!/usr/bin/env python3
"""A window's events.since poll beside busy loops, two builds in turn.

Starts each build (--binary, and --old-binary on --old-dir) once on its own
workspace, pinned with its busy loops to the same cores (--cpus), and waits
for the start's daily scoring pass. Then, round by round and build by build
in an order that turns each round, it runs a phase quiet and a phase with one
busy loop per core beside the engine; in each phase, from processes of their
own as windows would call: the leadership's and an agent's poll
(`events.since` at -1, --pause apart) and a back-to-back `auth.me`, for
--seconds. Each phase prints every caller's median, p99 and longest, and the
engine's CPU time a call over the phase (all callers together, the clock's
rounds included). Give each build a copy of its own that it has opened once
(the start's scoring pass rewrites every lead of a copy opened the first time).

    bench/poll_beside_loops.py --dir /tmp/ws-new --old-dir /tmp/ws-old \\
        --binary build/corvantis-crm --old-binary /tmp/old/corvantis-crm --cpus 4-7
"""
import argparse, os, re, sqlite3, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (DEFAULT_BINARY, TOKENS, ProcessPoller, poll_figures, process_cpu_seconds,  # noqa: E402
                    wait_for_opening_work)


def cores_of(cpus):
    """The cores a taskset list such as 4-7 or 0,2 names."""
    cores = []
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        cores.extend(range(int(first), int(last or first) + 1))
    return cores


def start_pinned(binary, folder, cpus, log_path):
    """The bridge on `folder` pinned to `cpus` at nice 5, once its start's work is done."""
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder)
    log = open(log_path, "w")
    proc = subprocess.Popen(["taskset", "-c", cpus, "nice", "-n", "5", binary, "--bridge", "0"], env=env,
                            stdout=subprocess.PIPE, stderr=log, text=True)
    found = re.search(r"http://127\.0\.0\.1:(\d+)", proc.stdout.readline())
    if not found:
        proc.kill()
        sys.exit(f"{binary} did not start")
    proc.port = int(found.group(1))
    wait_for_opening_work(proc, log_path)
    return proc


def busy_loops(cpus):
    """One `while :; do :; done` per core of `cpus`, pinned to it, at nice 5 as the engine."""
    return [subprocess.Popen(["taskset", "-c", str(core), "nice", "-n", "5", "sh", "-c", "while :; do :; done"])
            for core in cores_of(cpus)]


def write_meanwhile(folder, stop, pause):
    """A small write to the workspace every `pause` seconds until `stop` is set, in a table of the bench's own:
    as another window's edits do, it makes every reader of the workspace read its pages afresh."""
    db = sqlite3.connect(os.path.join(folder, "crm.db"), timeout=30, isolation_level=None)
    db.execute("CREATE TABLE IF NOT EXISTS bench_touches (at REAL)")
    while not stop.wait(pause):
        db.execute("INSERT INTO bench_touches VALUES (?)", (time.time(),))
    db.close()


def phase(proc, seconds, pause, folder=None):
    """The three callers for `seconds` (with a write every `pause` seconds to `folder` meanwhile, if given);
    their samples and the engine's CPU ms a call."""
    callers = {
        "events.since leadership": ProcessPoller(proc.port, TOKENS["admin"], "events.since", {"seq": -1}, pause,
                                                 seconds),
        "events.since agent": ProcessPoller(proc.port, TOKENS["agent"], "events.since", {"seq": -1}, pause, seconds),
        "auth.me back to back": ProcessPoller(proc.port, TOKENS["admin"], "auth.me", {}, 0.0, seconds),
    }
    stop = threading.Event()
    writer = threading.Thread(target=write_meanwhile, args=(folder, stop, pause / 2)) if folder else None
    before = process_cpu_seconds(proc.pid)
    if writer:
        writer.start()
    for caller in callers.values():
        caller.start()
    samples = {name: caller.join() for name, caller in callers.items()}
    stop.set()
    if writer:
        writer.join()
    calls = sum(len(s) for s in samples.values())
    return samples, (process_cpu_seconds(proc.pid) - before) * 1000 / max(calls, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="the new build's workspace (a copy of its own)")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--old-dir", help="the old build's workspace (a copy of its own)")
    parser.add_argument("--old-binary")
    parser.add_argument("--cpus", default="4-7", help="the cores of the engines and the busy loops (taskset list)")
    parser.add_argument("--seconds", type=int, default=20, help="each phase's length")
    parser.add_argument("--pause", type=float, default=0.1, help="seconds between two polls of one window")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--only-busy", action="store_true", help="leave the quiet phases out")
    parser.add_argument("--writes", action="store_true",
                        help="a small write to the workspace between every two polls, as other windows' edits")
    args = parser.parse_args()

    builds = [("new", args.binary, args.dir)]
    if args.old_binary:
        builds.append(("old", args.old_binary, args.old_dir or sys.exit("--old-binary needs --old-dir")))
    procs = {}
    try:
        for name, binary, folder in builds:
            procs[name] = start_pinned(binary, folder, args.cpus, os.path.join(folder, f"engine-{name}.log"))
        for round_ in range(args.rounds):
            order = builds if round_ % 2 else builds[::-1]
            for load in (["busy"] if args.only_busy else ["quiet", "busy"]):
                for name, _, folder in order:
                    loops = busy_loops(args.cpus) if load == "busy" else []
                    try:
                        samples, cpu = phase(procs[name], args.seconds, args.pause, folder if args.writes else None)
                    finally:
                        for loop in loops:
                            loop.kill()
                            loop.wait()
                    uptime = " ".join(f"{x:.1f}" for x in os.getloadavg())
                    print(f"round {round_ + 1} {load:5} {name} (load {uptime}; engine {cpu:.2f} ms CPU a call)")
                    for caller, s in samples.items():
                        print(f"    {caller:24}: {poll_figures(s)}")
                    sys.stdout.flush()
    finally:
        for proc in procs.values():
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
