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
grep -q 'no display answers here' "$log" || fail "no clear line about the missing display"
shot=$(sed -n 's/.*screenshot of the virtual screen: //p' "$log")
[ -s "$shot" ] || fail "no screenshot at $shot"

app_pid=$(cat "$state/larkscriber.pid")
kill -0 "$app_pid" 2>/dev/null || fail "the application is not running"
# what the desktop runs: the services' pids, read before they are stopped; every one must be there
pids="$app_pid"
for s in xvfb dbus atspi openbox trayer; do
  [ -s "$state/$s.pid" ] || fail "no pid file for $s"
  pids="$pids $(cat "$state/$s.pid")"
done
[ -s "$state/xdg/pulse/pid" ] || fail "no pid file for pulseaudio"
pids="$pids $(cat "$state/xdg/pulse/pid")"
# the accessibility bus launcher's own bus daemon, which would outlive the launcher
a11y_bus=$(bash "$root/scripts/desktop-services" children_of "$(cat "$state/atspi.pid")")
[ -n "$a11y_bus" ] || fail "the accessibility bus launcher has no bus daemon"
pids="$pids $a11y_bus"
# A process's state, from /proc (no procps needed); empty when there is no such process.
state_of() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 0
  line=${line##*) }
  echo "${line%% *}"
}
[ -d /proc/self ] || fail "no /proc: cannot tell what is still running"
for p in $pids; do
  [ -n "$(state_of "$p")" ] || fail "process $p is not running while the desktop runs"
done

# the application's window or tray icon is on the virtual screen
(
  . "$state/env.sh"
  # grep reads it all: with -q it would stop early, and pipefail would count xwininfo's SIGPIPE
  xwininfo -root -tree | grep -i 'larkscriber' >/dev/null
) || fail "no Larkscriber window or tray icon on the virtual screen"

kill -TERM "$run_pid"
wait "$run_pid"
# A process killed here stays a zombie until its parent reaps it: that one has ended. A daemon
# that got its signal may take a moment to exit, so each gets up to five seconds.
running() {
  local st
  st=$(state_of "$1")
  [ -n "$st" ] && [ "$st" != Z ]
}
for p in $pids; do
  tries=0
  while running "$p" && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  if running "$p"; then fail "process $p is still running after the stop"; fi
done
echo "headless run: screenshot $shot, everything stopped"
rm -f "$log"
