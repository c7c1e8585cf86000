#!/usr/bin/env python3
"""Times `calls.finish` of calls whose transcripts are at their bound of lines,
finished back to back, with another window polling beside them.

Starts corvantis-crm --bridge on a new sample workspace with every hold of the
database lock reported (CORVANTIS_CRM_LOCK_REPORT_MS=0), saves a script whose
one objection is as long as a script's objections' texts may be (each line is
kept cut to its bound of characters), and has each of the sample's staff start
a call with it and answer the objection until the call holds its 500 lines
(two lines an answer). Then, with a process of its own sending `auth.me` back
to back (it takes the lock) and another `events.since` every 100 ms (a
window's poll), an admin finishes every open call one after the other. Reports
each finish's time, its longest hold of the lock (a build that does not time
the finish's hold reports only its look-up of the session), and the polls'
figures; --rounds repeats the whole on the same workspace.

    bench/finish_holds.py [--rounds 3] [path to corvantis-crm ...]

With several builds, they take turns round by round, each on a workspace of
its own.
"""
import argparse, http.client, os, time

from timing import (scratch_folder, DEFAULT_BINARY, ProcessPoller, call, lock_holds, poll_figures, sign_in_to_sample,
                    start_bridge, stop_bridge, summary)
from objection_answers import long_script

MOST_LINES = 500
PASSWORD = "plumwheel"


def staff_tokens(conn):
    """A session of each of the sample's staff who can sign in."""
    tokens = []
    for account in call(conn, "auth.accounts", {}, None):
        username = account.get("username")
        try:
            tokens.append(call(conn, "auth.login", {"username": username, "password": PASSWORD}, None)["token"])
        except Exception:  # an account that cannot sign in takes no call
            pass
    return tokens


def fill_calls(conn, tokens, script, leads):
    """One open call of each session, its transcript at its bound; their ids."""
    ids = []
    for token, lead in zip(tokens, leads):
        call_id = call(conn, "calls.start", {"lead_id": lead, "script_id": script}, token)["id"]
        for _ in range(MOST_LINES // 2):
            call(conn, "calls.objection", {"id": call_id, "objection_id": "o1"}, token)
        ids.append(call_id)
    return ids


class Workspace:
    def __init__(self, binary):
        self.binary = binary
        self.folder = scratch_folder("crm-finish-holds-")
        self.log_path = os.path.join(self.folder, "engine.log")
        with open(self.log_path, "w") as log:
            self.proc = start_bridge(binary, self.folder, {"CORVANTIS_CRM_LOCK_REPORT_MS": "0"}, stderr=log)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.proc.port, timeout=3600)
        self.admin = sign_in_to_sample(self.conn)
        self.script = long_script(self.conn, self.admin)
        self.tokens = staff_tokens(self.conn)
        self.leads = [row["id"] for row in call(self.conn, "leads.list", {"limit": 200}, self.admin)["items"]]
        self.finishes, self.holds, self.polls, self.window_polls = [], [], [], []

    def round(self, number):
        leads = self.leads[number * len(self.tokens):(number + 1) * len(self.tokens)]
        ids = fill_calls(self.conn, self.tokens, self.script, leads)
        locked = ProcessPoller(self.proc.port, self.admin).start()
        window = ProcessPoller(self.proc.port, self.admin, "events.since", {"seq": -1}, pause=0.1).start()
        time.sleep(0.3)  # both pollers under way before the first finish
        for call_id in ids:
            start_at = os.path.getsize(self.log_path)
            started = time.perf_counter()
            reply = call(self.conn, "calls.finish", {"id": call_id, "outcome": "interested"}, self.admin)
            self.finishes.append((time.perf_counter() - started) * 1000)
            if len(reply["transcript"]) != MOST_LINES:
                raise SystemExit(f"call {call_id} finished with {len(reply['transcript'])} lines")
            # A build that does not report the finish's own hold reports only the session's look-up.
            self.holds.append(max([ms for ms, what in lock_holds(self.log_path, start_at) if what == "calls.finish"],
                                  default=0.0))
        self.polls += locked.stop()
        self.window_polls += window.stop()

    def report(self):
        print(f"{self.binary}: {len(self.finishes)} finishes of {MOST_LINES} lines, load {os.getloadavg()}")
        print(f"  calls.finish:               {summary(self.finishes)} longest={max(self.finishes):.1f} ms")
        print(f"  its longest hold each:      {summary(self.holds)} longest={max(self.holds, default=0):.1f} ms")
        print(f"  auth.me back to back:       {poll_figures(self.polls)}")
        print(f"  events.since every 100 ms:  {poll_figures(self.window_polls)}")

    def close(self):
        stop_bridge(self.proc)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("binaries", nargs="*", default=[DEFAULT_BINARY])
    options = parser.parse_args()
    workspaces = [Workspace(binary) for binary in options.binaries]
    try:
        for number in range(options.rounds):
            for workspace in workspaces:
                workspace.round(number)
        for workspace in workspaces:
            workspace.report()
    finally:
        for workspace in workspaces:
            workspace.close()


if __name__ == "__main__":
    main()
