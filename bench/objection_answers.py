#!/usr/bin/env python3
"""Times answering objections during one call up to the call's bound of lines,
with another window polling beside it.

Starts corvantis-crm --bridge on a new sample workspace with every hold of the
database lock reported (CORVANTIS_CRM_LOCK_REPORT_MS=0), saves a script whose
one objection is as long as a script's objections' texts may be (a trigger and a reply
of 20,000 characters each), starts a call with it and answers the
objection until the call holds its 500 lines (two lines an answer), while a
process of its own sends `auth.me` back to back (it takes the lock) and another
`events.since` every 100 ms (the window's poll). Reports each answer's time and
lock hold, the first and last tenth apart, and the polls' figures; then
times the call's finish, which puts the lines into the call's row, and checks
that calls.get gives every line back.

    bench/objection_answers.py [path to corvantis-crm ...]

With several builds, each runs in turn on a workspace of its own.
"""
import http.client, os, sys, time

from timing import (scratch_folder, DEFAULT_BINARY, ProcessPoller, call, lock_holds, poll_figures, sign_in_to_sample, start_bridge,
                    stop_bridge, summary)

MOST_LINES = 500
TEXT_CHARS = 20_000


def long_script(conn, token):
    trigger = ("It costs too much for us right now " * 2000)[:TEXT_CHARS]
    reply = ("Small groups and a free trial lesson first " * 2000)[:TEXT_CHARS]
    script = {"name": "Long objection", "purpose": "first_call", "active": True, "steps": [],
              "objections": [{"id": "o1", "trigger": trigger, "reply": reply, "tip": "Value first."}]}
    return call(conn, "scripts.save", {"script": script}, token)["id"]


def answers_ms(log_path, start_at):
    return [ms for ms, what in lock_holds(log_path, start_at) if "calls.objection" in what]


def run(binary):
    folder = scratch_folder("crm-objection-bench-")
    log_path = os.path.join(folder, "engine.log")
    with open(log_path, "w") as log:
        proc = start_bridge(binary, folder, {"CORVANTIS_CRM_LOCK_REPORT_MS": "0"}, stderr=log)
    conn = http.client.HTTPConnection("127.0.0.1", proc.port, timeout=3600)
    try:
        token = sign_in_to_sample(conn)
        script = long_script(conn, token)
        lead = call(conn, "leads.list", {"limit": 1}, token)["items"][0]["id"]
        call_id = call(conn, "calls.start", {"lead_id": lead, "script_id": script}, token)["id"]
        start_at = os.path.getsize(log_path)
        locked = ProcessPoller(proc.port, token).start()
        window = ProcessPoller(proc.port, token, "events.since", {"seq": -1}, pause=0.1).start()
        for _ in range(MOST_LINES // 2):
            call(conn, "calls.objection", {"id": call_id, "objection_id": "o1"}, token)
        polls, window_polls = locked.stop(), window.stop()
        holds = answers_ms(log_path, start_at)
        tenth = max(1, len(holds) // 10)
        print(f"{binary}")
        print(f"  answers' holds, all:        {summary(holds)}")
        print(f"  answers' holds, first 10%:  {summary(holds[:tenth])}")
        print(f"  answers' holds, last 10%:   {summary(holds[-tenth:])} longest={max(holds):.1f} ms")
        print(f"  auth.me back to back:       {poll_figures(polls)}")
        print(f"  events.since every 100 ms:  {poll_figures(window_polls)}")
        # The finish takes the lock on its own road, which the hold report does not name: timed whole here.
        window = ProcessPoller(proc.port, token).start()
        started = time.perf_counter()
        call(conn, "calls.finish", {"id": call_id, "outcome": "interested"}, token)
        finished_ms = (time.perf_counter() - started) * 1000
        print(f"  calls.finish:               {finished_ms:.1f} ms, auth.me beside it: {poll_figures(window.stop())}")
        lines = call(conn, "calls.get", {"id": call_id}, token)["transcript"]
        print(f"  lines read back: {len(lines)}, {sum(len(l['text']) for l in lines)} characters")
    finally:
        stop_bridge(proc)


def main():
    for binary in sys.argv[1:] or [DEFAULT_BINARY]:
        run(binary)


if __name__ == "__main__":
    main()
