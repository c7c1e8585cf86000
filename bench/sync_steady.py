"""A linked desk's steady sync cycle, beside the first pull, for one or two builds.

Starts the fake-centre program holding --leads leads and --follow-ups follow-ups (build/fake-centre
--pull-sample) and, for each build named by --binary (give two to set them side by side; they alternate round by
round), a bridge on a new workspace linked to it. The link runs the first cycle, the first pull, before it answers:
its time and the engine's CPU are the first figure. Then --cycles `workspace.sync_now` calls with nothing changed at
the centre: each call runs one whole cycle (push, pull, the rest) before it answers; the figures are each cycle's
time and the engine's CPU over it (every thread's, to the nanosecond), with another window's `auth.me` sent back to
back meanwhile (its p99 and longest wait are what a person feels beside the cycles).

    python3 bench/sync_steady.py [--binary build/corvantis-crm [--binary old/corvantis-crm]]
                                 [--leads 2000] [--follow-ups 10000] [--cycles 20] [--rounds 2]
"""
import argparse, http.client, os, shutil, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import timing  # noqa: E402


def linked_desk(binary, fake_port, limit_s):
    """A bridge on a new workspace linked to the fake centre: (bridge, folder, token, link seconds, link CPU)."""
    folder = timing.scratch_folder("crm-steady-")
    bridge = timing.start_bridge(binary, folder, {}, subprocess.DEVNULL)
    conn = http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=limit_s)
    args = {"url": f"http://127.0.0.1:{fake_port}", "username": "director", "password": "director-pass"}
    cpu = timing.threads_cpu_seconds(bridge.pid)
    started = time.perf_counter()
    token = timing.call(conn, "workspace.link_centre", args, None)["token"]
    seconds = time.perf_counter() - started
    cpu = timing.threads_cpu_seconds(bridge.pid) - cpu
    # A long list is read over several cycles: the desk is steady once a cycle reads nothing new.
    while timing.call(conn, "workspace.sync_now", {}, token)["sync"]["state"] == "syncing":
        pass
    conn.close()
    return bridge, folder, token, seconds, cpu


def steady_cycles(bridge, token, cycles):
    """Each cycle's time and engine CPU in ms, and another window's auth.me times meanwhile."""
    conn = http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=600)
    timing.call(conn, "workspace.sync_now", {}, token)  # warm
    poller = timing.Poller(bridge.port, token)
    poller.start()
    times, cpus = [], []
    for _ in range(cycles):
        cpu = timing.threads_cpu_seconds(bridge.pid)
        started = time.perf_counter()
        timing.call(conn, "workspace.sync_now", {}, token)
        times.append((time.perf_counter() - started) * 1000)
        cpus.append((timing.threads_cpu_seconds(bridge.pid) - cpu) * 1000)
    polls = poller.stop()
    conn.close()
    return times, cpus, polls


def p99(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append")
    parser.add_argument("--leads", type=int, default=2000)
    parser.add_argument("--follow-ups", type=int, default=10000)
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--limit-s", type=int, default=900)
    options = parser.parse_args()
    binaries = options.binary or [timing.DEFAULT_BINARY]

    print(f"{options.leads} leads, {options.follow_ups} follow-ups; load average {os.getloadavg()[0]:.1f}")
    for round_number in range(1, options.rounds + 1):
        for binary in binaries:
            fake = timing.start_fake_centre("--pull-sample", str(options.leads), str(options.follow_ups))
            bridge = folder = None
            try:
                bridge, folder, token, link_s, link_cpu = linked_desk(binary, fake.port, options.limit_s)
                times, cpus, polls = steady_cycles(bridge, token, options.cycles)
                print(f"round {round_number} {binary}: first pull {link_s:.2f} s (engine CPU {link_cpu:.2f} s);"
                      f" steady cycle median {statistics.median(times):.1f} ms, longest {max(times):.1f} ms,"
                      f" engine CPU median {statistics.median(cpus):.1f} ms;"
                      f" auth.me beside p99 {p99(polls):.2f} ms, longest {max(polls):.1f} ms")
            finally:
                if bridge:
                    timing.stop_bridge(bridge)
                fake.terminate()
                fake.wait()
                if folder:
                    shutil.rmtree(folder, ignore_errors=True)
    print(f"load average: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
