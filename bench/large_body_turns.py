#!/usr/bin/env python3
"""How long a signed-in window's large call waits while signed-out senders
stream large bodies at the bridge.

Starts corvantis-crm --bridge on a new sample workspace (downloads into a
folder of its own), signs in, then lets --connections (10 and 34 by default,
one run each) senders post bodies of --mib (70) MiB with no token, each one
after another on its own connection, for as long as the run lasts. Meanwhile
the window saves a file of --save-kib (1200) KiB (`files.save`, the token first
as the interface sends it) --saves (5) times, one after another, and each save
is timed from its connection to its answer; another window polls `auth.me`
(which takes the database lock) back to back on a kept connection, with every
hold of the lock reported. Prints, per run, the machine's load, the saves'
times, what the senders were answered, the longest hold of the lock and the
poll's median, 99th percentile and longest time from the senders' start on.

    bench/large_body_turns.py [--binary OTHER_BUILD] [--connections 10 34]
"""
import argparse, base64, http.client, json, os, socket, threading, time

from bridge_attacks import operation, post, sign_in
from timing import scratch_folder, DEFAULT_BINARY, Poller, longest_hold, poll_figures, start_bridge, stop_bridge


def signed_out_body(mib):
    """A request of `mib` MiB with no token: its head, then its body."""
    body = b'{"op":"auth.me","args":"' + b"x" * ((mib << 20) - 26) + b'"}'
    return f"POST /call HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n".encode(), body


def stream_bodies(port, request, stop, answers):
    """Posts `request` (head, body) one after another until `stop`."""
    head, body = request
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=600) as sock:
                sock.sendall(head)
                sock.sendall(body)
                answers.append(sock.recv(4096).split(b"\r\n\r\n", 1)[-1][:70])
        except OSError as failure:
            answers.append(type(failure).__name__.encode())


def one_run(binary, connections, mib, saves, save_kib):
    folder = scratch_folder("crm-turns-")
    env = {"CORVANTIS_CRM_DOWNLOADS": os.path.join(folder, "downloads"), "CORVANTIS_CRM_LOCK_REPORT_MS": "0"}
    log_path = os.path.join(folder, "engine.err")
    with open(log_path, "w") as log:
        bridge = start_bridge(binary, folder, env, stderr=log)
    try:
        _, token = sign_in(bridge.port)
        data = base64.b64encode(os.urandom(save_kib * 1024 * 3 // 4)).decode()
        save = operation("files.save", {"name": "report.csv", "data_base64": data}, token)
        # A connection of its own for each save: a kept one may have been
        # closed as idle while the machine was too busy to send on it.
        window = lambda: http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=900)
        started = time.perf_counter()
        alone = json.loads(post(window(), save))
        alone_ms = (time.perf_counter() - started) * 1000
        if not alone.get("ok"):
            raise RuntimeError(f"files.save failed: {alone}")
        attack_from = os.path.getsize(log_path)
        poller = Poller(bridge.port, token)
        poller.start()
        stop, answers = threading.Event(), []
        request = signed_out_body(mib)
        senders = [threading.Thread(target=stream_bodies, args=(bridge.port, request, stop, answers))
                   for _ in range(connections)]
        for sender in senders:
            sender.start()
        time.sleep(2)  # the senders are streaming
        load_before = os.getloadavg()[0]
        times = []
        for _ in range(saves):
            started = time.perf_counter()
            reply = json.loads(post(window(), save))
            times.append((time.perf_counter() - started) * 1000)
            if not reply.get("ok"):
                raise RuntimeError(f"files.save failed: {reply}")
        stop.set()
        load_after = os.getloadavg()[0]
        for sender in senders:
            sender.join()
        polls = poller.stop()
        kinds = {}
        for answer in answers:
            kinds[answer] = kinds.get(answer, 0) + 1
        print(f"{connections} senders of {mib} MiB, load {load_before:.1f}-{load_after:.1f}: "
              f"files.save of {save_kib} KiB alone {alone_ms:.0f} ms; during: "
              + ", ".join(f"{t:.0f}" for t in times) + f" ms (longest {max(times):.0f} ms); "
              f"senders answered {len(answers)} times: {kinds}", flush=True)
        held, by = longest_hold(log_path, attack_from)
        print(f"    longest hold of the lock {held:.1f} ms ({by}); auth.me polls {poll_figures(polls)}", flush=True)
    finally:
        stop_bridge(bridge)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--connections", type=int, nargs="+", default=[10, 34])
    parser.add_argument("--mib", type=int, default=70)
    parser.add_argument("--saves", type=int, default=5)
    parser.add_argument("--save-kib", type=int, default=1200)
    args = parser.parse_args()
    for connections in args.connections:
        one_run(args.binary, connections, args.mib, args.saves, args.save_kib)


if __name__ == "__main__":
    main()
