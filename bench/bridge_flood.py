#!/usr/bin/env python3
"""Floods the bridge with connections and times a window's poll meanwhile.

A local page or program can open thousands of connections to the bridge. The
bridge must keep its threads bounded, and the interface's own polls must still
be answered at once. Starts corvantis-crm --bridge on a new workspace (or uses
a running one with --port and --pid), and polls auth.me back to back: first
alone, then while a flood runs: --idle connections that send nothing, --slow
ones that stop half-way through a request's head or its body, and a thread that keeps opening
new connections and dropping them. The poll is timed twice in each phase: on a
connection it keeps (as a browser does) and on a new connection for each poll.
Prints each phase's median, 99th percentile and longest poll, and the bridge's
thread count (the peak seen while flooded).

    bench/bridge_flood.py
    bench/bridge_flood.py --idle 4000 --slow 1000 --seconds 20
"""
import argparse, http.client, os, shutil, socket, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import scratch_folder, DEFAULT_BINARY, start_bridge, stop_bridge, summary  # noqa: E402

POLL = b'{"op":"auth.me"}'
# Half of a request's head, and a whole head with half of its body.
SLOW = (b"POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\n",
        b"POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16\r\n\r\n{\"op\":")


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def poll(conn):
    started = time.perf_counter()
    conn.request("POST", "/call", POLL, {"Content-Type": "text/plain"})
    body = conn.getresponse().read()
    if b'"ok":true' not in body:
        raise RuntimeError(f"the poll failed: {body[:200]!r}")
    return (time.perf_counter() - started) * 1000


def polls(port, seconds, fresh):
    """Polls back to back for `seconds`; with `fresh`, on a new connection each time."""
    samples, until = [], time.monotonic() + seconds
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while time.monotonic() < until:
        if fresh:
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            started = time.perf_counter()
            conn.connect()
            connect_ms = (time.perf_counter() - started) * 1000
            samples.append(connect_ms + poll(conn))
        else:
            samples.append(poll(conn))
        time.sleep(0.01)
    conn.close()
    return samples


class Flood:
    """Idle and half-written connections held open, and a churn of new ones."""

    def __init__(self, port, idle, slow):
        self.port, self.held, self.running = port, [], True
        self.limit = idle + slow
        for i in range(idle + slow):
            sock = self.open()
            if sock and i >= idle:
                try:
                    sock.sendall(SLOW[i % 2])
                except OSError:
                    pass
        self.churn = threading.Thread(target=self.keep_opening, daemon=True)
        self.churn.start()

    def open(self):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except OSError:
            return None
        self.held.append(sock)
        return sock

    def keep_opening(self):
        """A new connection about every millisecond, the oldest held one dropped for it."""
        while self.running:
            if self.open() and len(self.held) > self.limit:
                self.held.pop(0).close()
            time.sleep(0.001)

    def stop(self):
        self.running = False
        self.churn.join()
        for sock in self.held:
            sock.close()


def phase(name, port, pid, seconds):
    peak = [threads_of(pid)]
    watching = [True]

    def watch():
        while watching[0]:
            peak[0] = max(peak[0], threads_of(pid))
            time.sleep(0.05)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    kept = polls(port, seconds / 2, fresh=False)
    fresh = polls(port, seconds / 2, fresh=True)
    watching[0] = False
    watcher.join()
    print(f"{name:10} kept connection: {summary(kept)} longest={max(kept):.1f} ms")
    print(f"{name:10} new connection:  {summary(fresh)} longest={max(fresh):.1f} ms")
    print(f"{name:10} bridge threads: peak {peak[0]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--port", type=int, help="a running bridge (give its --pid too)")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--slow", type=int, default=500)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()

    folder, bridge = None, None
    if args.port:
        port, pid = args.port, args.pid
    else:
        folder = scratch_folder("crm-flood-")
        bridge = start_bridge(args.binary, folder)
        port, pid = bridge.port, bridge.pid
    try:
        print(f"load {os.getloadavg()[0]:.1f}; bridge threads at rest {threads_of(pid)}")
        phase("alone", port, pid, args.seconds)
        started = time.perf_counter()
        flood = Flood(port, args.idle, args.slow)
        print(f"flood: {args.idle} idle and {args.slow} half-written connections opened in "
              f"{time.perf_counter() - started:.1f} s, more opened all along")
        try:
            phase("flooded", port, pid, args.seconds)
        finally:
            flood.stop()
        print(f"load {os.getloadavg()[0]:.1f}")
    finally:
        if bridge:
            stop_bridge(bridge)
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
