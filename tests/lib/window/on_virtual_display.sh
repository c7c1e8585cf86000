#!/usr/bin/env bash
# on_virtual_display.sh SCREEN COMMAND...: runs COMMAND on a virtual display of
# its own (Xvfb, SCREEN such as 1920x1080x24) and returns its exit code once
# the display server has ended. A server still running when the test ends is
# killed with it and leaves its lock and socket in /tmp on every run.
set -uo pipefail

screen=$1
shift
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT

# The server picks a free display itself and writes its number once it listens.
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$folder/display" 2>"$folder/server.log" &
server=$!
for _ in $(seq 600); do
  [[ -s $folder/display ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s $folder/display ]]; then
  echo "the virtual display did not start:" >&2
  cat "$folder/server.log" >&2
  kill "$server" 2>/dev/null
  exit 1
fi

status=0
DISPLAY=":$(head -n 1 "$folder/display")" "$@" || status=$?
kill -TERM "$server"
wait "$server" 2>/dev/null
exit "$status"
