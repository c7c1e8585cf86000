#!/usr/bin/env python3
"""The desk window's memory: the proportional set size (PSS) of the program and
of its web and network processes, right after start and after walking the
sample centre's busiest pages, under a virtual display.

    python3 bench/window_memory.py [--rounds N | --minutes M] [--pause-ms MS] [--pages /,/leads]

Builds a sample workspace through the bridge, signs its director in, then opens
the real window under xvfb-run with a small preloaded library (window/walker.c)
that hands the page the token and walks the pages. Needs xvfb-run, gcc and
WebKitGTK's headers (scripts/setup.sh installs them).
"""
import argparse, http.client, json, os, shutil, signal, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import timing  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The walk's pages, shared with page_memory.mjs.
with open(os.path.join(HERE, "window", "pages.json")) as pages_file:
    PAGES = json.load(pages_file)
WATCHED = ("corvantis-crm", "WebKitWebProcess", "WebKitNetworkProcess")


def sample_token(binary, folder):
    bridge = timing.start_bridge(binary, folder)
    port = bridge.port
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        timing.call(conn, "workspace.start_sample", {}, token=None)
        accounts = timing.call(conn, "auth.accounts", {}, token=None)
        director = next(a for a in accounts if a["role"] == "admin")
        login = timing.call(conn, "auth.login", {"username": director["username"], "password": director["password"]},
                            token=None)
        return login["token"]
    finally:
        timing.stop_bridge(bridge)


def build_walker(folder):
    library = os.path.join(folder, "walker.so")
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], text=True).split()
    subprocess.check_call(["gcc", "-shared", "-fPIC", "-O1", "-o", library, os.path.join(HERE, "window", "walker.c"),
                           *flags, "-ldl"])
    return library


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def process_tree(pid):
    tree, queue = [], [pid]
    while queue:
        current = queue.pop()
        tree.append(current)
        queue.extend(children(current))
    return tree


def name_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def rollup_mib(pid):
    """A process's PSS and its anonymous memory (MiB): its heaps, stacks and
    written library data. Unlike PSS (and unlike private memory, which counts
    library pages no other process touches) it does not move when another
    WebKit program on the machine maps the same libraries, so runs side by
    side can be compared by it."""
    pss = anonymous = 0.0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1]) / 1024
            elif line.startswith("Anonymous:"):
                anonymous = int(line.split()[1]) / 1024
    return pss, anonymous


def mappings_mib(pid):
    """PSS (MiB) of each mapped file of a process, the anonymous memory summed as one entry."""
    sizes, current = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and not head[0].endswith(":"):
                current = head[5].strip() if len(head) > 5 else "[anonymous]"
                current = current if current.startswith(("/", "[heap]", "[stack]")) else "[anonymous]"
            elif head[0] == "Pss:":
                sizes[current] = sizes.get(current, 0.0) + int(head[1]) / 1024
    return sizes


def report_mappings(program_pid, count):
    """The largest mappings of each watched process: where a process's share
    goes (its own heap, a library, a graphics driver)."""
    for pid in process_tree(program_pid):
        try:
            name = name_of(pid)
            if not any(name.startswith(w[:15]) for w in WATCHED):
                continue
            largest = sorted(mappings_mib(pid).items(), key=lambda item: -item[1])[:count]
        except OSError:
            continue
        print(f"  {name} ({pid}):", ", ".join(f"{os.path.basename(path) or path} {mib:.1f}" for path, mib in largest))


def find_program(root_pid):
    for pid in process_tree(root_pid):
        try:
            if name_of(pid) == "corvantis-crm":
                return pid
        except OSError:
            pass
    return None


def measure(program_pid):
    """PSS of each watched process, and the anonymous memory of all of them."""
    figures, anonymous = {}, 0.0
    for pid in process_tree(program_pid):
        try:
            name = name_of(pid)
            if any(name.startswith(w[:15]) for w in WATCHED):
                pss, own = rollup_mib(pid)
                figures[name] = figures.get(name, 0.0) + pss
                anonymous += own
        except OSError:
            pass
    return figures, anonymous


def report(label, measured, extra=""):
    figures, anonymous = measured
    parts = " + ".join(f"{name} {mib:.0f}" for name, mib in sorted(figures.items()))
    print(f"{label:<28} {sum(figures.values()):6.0f} MiB  ({parts}; anonymous {anonymous:.0f}){extra}", flush=True)


def wait_for(log_path, marker, seconds, proc):
    """Waits for a line of the page's log that holds the marker; returns the line from the marker on."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit(f"the window ended early (exit {proc.returncode}); see {log_path}")
        with open(log_path, errors="replace") as f:
            for line in f:
                if marker in line:
                    return line[line.index(marker):].strip()
        time.sleep(0.5)
    sys.exit(f"no '{marker}' from the page within {seconds} s; see {log_path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=timing.DEFAULT_BINARY)
    parser.add_argument("--rounds", type=int, default=2, help="walks over every page (default 2)")
    parser.add_argument("--minutes", type=float, help="walk for about this long instead of --rounds")
    parser.add_argument("--pause-ms", type=int, default=3000, help="time on each page (default 3000)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--mappings", type=int, default=0, metavar="N",
                        help="also list the N largest mappings of each process after start and at the end")
    parser.add_argument("--pages", help="walk only these pages, comma-separated (default: every page of the walk)")
    args = parser.parse_args()
    pages = args.pages.split(",") if args.pages else PAGES
    # A run stopped from outside (kill, a closed terminal) still closes its
    # window: the window lives in a session of its own and would walk on,
    # unwatched, for the rest of its rounds.
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, _frame: sys.exit(128 + number))
    if shutil.which("xvfb-run") is None:
        sys.exit("xvfb-run is not installed")
    rounds = args.rounds
    if args.minutes:
        rounds = max(1, round(args.minutes * 60_000 / (args.pause_ms * len(pages))))

    folder = timing.scratch_folder("corvantis-window-memory-")
    proc = None
    try:
        workspace = os.path.join(folder, "workspace")
        token = sample_token(args.binary, workspace)
        env = dict(os.environ, CORVANTIS_CRM_DIR=workspace, LD_PRELOAD=build_walker(folder),
                   XDG_DATA_HOME=os.path.join(folder, "data"), XDG_CACHE_HOME=os.path.join(folder, "cache"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"), WALKER_TOKEN=f"'{token}'",
                   WALKER_PAGES=json.dumps(pages), WALKER_PAUSE_MS=str(args.pause_ms), WALKER_ROUNDS=str(rounds))
        env.pop("CORVANTIS_CRM_BRIDGE", None)
        log_path = os.path.join(folder, "window.log")
        with open(log_path, "w") as log:
            proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", args.binary], env=env,
                                    stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_for(log_path, "walker:ready", 120, proc)
        program = find_program(proc.pid)
        if program is None:
            sys.exit("the program's process was not found")
        print(f"{len(pages)} pages, {rounds} round(s), {args.pause_ms} ms each; load {os.getloadavg()[0]:.1f}")
        report("after start (home page)", measure(program))
        if args.mappings:
            report_mappings(program, args.mappings)
        started = time.time()
        # Measured after every walk: growth that stops after the first walks
        # is caches filling, growth that goes on walk after walk is a leak.
        walk_seconds = len(pages) * (args.pause_ms / 1000 + 5) + 60
        for walk in range(1, rounds + 1):
            line = wait_for(log_path, f"walker:round {walk} ", walk_seconds, proc)
            drawn = line.split(" drawn in ", 1)[-1]
            report(f"after walk {walk} ({(time.time() - started) / 60:.1f} min)", measure(program),
                   f"  pages drawn in {drawn}")
        wait_for(log_path, "walker:done", 60, proc)
        time.sleep(args.pause_ms / 1000)
        report("back on the home page", measure(program))
        if args.mappings:
            report_mappings(program, args.mappings)
    finally:
        if proc is not None and proc.poll() is None:
            os.killpg(proc.pid, 15)
            proc.wait()
        if args.keep:
            print("kept", folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
