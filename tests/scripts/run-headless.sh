#!/usr/bin/env bash
# The README's run command on a machine without a display: it says so, starts a virtual desktop
# and the application on it, writes a screenshot, and when stopped leaves nothing running.
#   run-headless.sh <build folder with the larkscriber target>
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
state="$root/build/run-desktop"
log=$(mktemp)
fail() { echo "FAIL: $*"; cat "$log"; kill -TERM "$run_pid" 2>/dev/null; exit 1; }

env -u DISPLAY -u WAYLAND_DISPLAY LARK_BUILD_DIR="$build" LARK_DISPLAY=:91 \
  bash "$root/scripts/run" >"$log" 2>&1 &
run_pid=$!

for _ in $(seq 900); do
  grep -q 'screenshot of the virtual screen' "$log" && break
  kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended early"
  sleep 0.2
done
grep -q 'no X11 display answers here' "$log" || fail "no clear line about the missing display"
shot=$(sed -n 's/.*screenshot of the virtual screen: //p' "$log")
[ -s "$shot" ] || fail "no screenshot at $shot"

app_pid=$(cat "$state/larkscriber.pid")
kill -0 "$app_pid" 2>/dev/null || fail "the application is not running"
# what the desktop runs: the services' pids, read before they are stopped
pids="$app_pid"
for s in xvfb dbus atspi trayer; do [ -f "$state/$s.pid" ] && pids="$pids $(cat "$state/$s.pid")"; done
[ -f "$state/xdg/pulse/pid" ] && pids="$pids $(cat "$state/xdg/pulse/pid")"

# the application's window or tray icon is on the virtual screen
(
  . "$state/env.sh"
  xwininfo -root -tree | grep -qi 'larkscriber'
) || fail "no Larkscriber window or tray icon on the virtual screen"

kill -TERM "$run_pid"
wait "$run_pid"
for p in $pids; do
  st=$(ps -o stat= -p "$p" 2>/dev/null | tr -d ' ')
  if [ -n "$st" ] && [ "${st#Z}" = "$st" ]; then fail "process $p is still running after the stop"; fi
done
echo "headless run: screenshot $shot, everything stopped"
rm -f "$log"
