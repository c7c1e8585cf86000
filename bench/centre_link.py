"""Linking a new desk to a centre, and the database lock while a sign-in waits.

Starts the fake-centre program (build/fake-centre) and a bridge on a new
workspace. Times `workspace.link_centre` (a new link after each unlink, the
median of --rounds), then makes the fake centre answer slowly and, while an
`auth.login` waits on it, times `settings.get` back to back: the database lock
must never be held during a request to the centre.

    python3 bench/centre_link.py [--binary build/corvantis-crm] [--rounds 10] [--slow-ms 2000]
"""
import argparse, http.client, json, os, statistics, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import timing  # noqa: E402



def post(port, path, payload):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("POST", path, json.dumps(payload), {"Content-Type": "application/json"})
    reply = json.loads(conn.getresponse().read())
    conn.close()
    return reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=timing.DEFAULT_BINARY)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--slow-ms", type=int, default=2000)
    options = parser.parse_args()

    fake = timing.start_fake_centre()
    fake_port = fake.port
    folder = timing.scratch_folder("crm-centre-bench-")
    bridge = timing.start_bridge(options.binary, folder)
    port = bridge.port
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    link_args = {"url": f"http://127.0.0.1:{fake_port}", "username": "director", "password": "director-pass"}
    try:
        links = []
        token = None
        for _ in range(options.rounds):
            if token:
                timing.call(conn, "workspace.unlink", {}, token)
            started = time.perf_counter()
            token = timing.call(conn, "workspace.link_centre", link_args, None)["token"]
            links.append((time.perf_counter() - started) * 1000)
        print("workspace.link_centre " + timing.summary(links))

        post(fake_port, "/fake/delay/", {"ms": options.slow_ms})
        waiting = threading.Thread(target=lambda: post(port, "/call", {
            "op": "auth.login", "args": {"username": "aziza", "password": "aziza-pass"}, "token": None}))
        waiting.start()
        time.sleep(0.1)
        during = []
        while waiting.is_alive():
            during.extend(timing.samples_ms(lambda: timing.call(conn, "settings.get", {}, token), 1))
        waiting.join()
        post(fake_port, "/fake/delay/", {"ms": 0})
        print(f"settings.get while a sign-in waits {options.slow_ms} ms on the centre: " + timing.summary(during)
              + f" longest={max(during):.3f} ms")
        quiet = timing.samples_ms(lambda: timing.call(conn, "settings.get", {}, token), 5000, 20)
        print("settings.get alone " + timing.summary(quiet) + f" longest={max(quiet):.3f} ms")
    finally:
        conn.close()
        timing.stop_bridge(bridge)
        fake.terminate()
        fake.wait()


if __name__ == "__main__":
    main()
