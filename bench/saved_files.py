#!/usr/bin/env python3
"""What a save costs as the desk's saved files near their bound, each of them
looked at on disk when they are counted.

Starts corvantis-crm --bridge on a new sample workspace (downloads into a
folder of its own), signs in, and for each --kept (0 and 1900 by default)
remembers that many saved files, all still on disk, then saves a small file
--saves (40) times, each on a fresh name, timing each from its request to its
answer. Prints the machine's load and, per count kept, the median and the
longest save.

    bench/saved_files.py [--binary OTHER_BUILD] [--kept 0 1900] [--saves 40]
"""
import argparse, http.client, json, os, shutil, sqlite3, tempfile, time

from bridge_attacks import operation, post, sign_in
from timing import DEFAULT_BINARY, start_bridge, stop_bridge


def remember(folder, kept, path):
    """Leaves `kept` saved files in the workspace, each the file at `path`."""
    with sqlite3.connect(os.path.join(folder, "crm.db"), timeout=60) as db:
        db.execute("DELETE FROM saved_files")
        db.executemany("INSERT INTO saved_files (path, bytes) VALUES (?, 1)", [(path,)] * kept)


def timed_saves(port, token, saves):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    times = []
    for n in range(saves):
        body = operation("files.save", {"name": f"report-{n}.csv", "data_base64": "aGk="}, token)
        started = time.perf_counter()
        reply = json.loads(post(conn, body))
        times.append((time.perf_counter() - started) * 1000)
        if not reply.get("ok"):
            raise SystemExit(f"save {n} refused: {reply.get('error')}")
    return sorted(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--kept", type=int, nargs="+", default=[0, 1900])
    parser.add_argument("--saves", type=int, default=40)
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="crm-saved-")
    downloads = os.path.join(folder, "downloads")
    os.makedirs(downloads)
    earlier = os.path.join(downloads, "earlier.bin")
    with open(earlier, "w") as file:
        file.write("x")
    bridge = start_bridge(options.binary, folder, {"CORVANTIS_CRM_DOWNLOADS": downloads})
    try:
        _, token = sign_in(bridge.port)
        print("load:", os.getloadavg())
        for kept in options.kept:
            remember(folder, kept, earlier)
            times = timed_saves(bridge.port, token, options.saves)
            print(f"{kept} kept: median {times[len(times) // 2]:.2f} ms, longest {times[-1]:.2f} ms")
            for name in os.listdir(downloads):
                if name != "earlier.bin":
                    os.remove(os.path.join(downloads, name))
    finally:
        stop_bridge(bridge)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
