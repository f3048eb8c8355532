#!/usr/bin/env bash
# scripts/install-deps on machines it may meet, played by stand-ins for dpkg-query, apt-get, id
# and sudo on PATH: as root without sudo, as a user with and without sudo, and with a package
# that cannot be installed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The stand-ins read their script from files in $work: which packages are missing, which one
# apt-get cannot install, who we are; each call of apt-get and sudo is logged.
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/bash
p=${!#}
if grep -qx "$p" "$STUBS/missing"; then exit 1; fi
printf 'install ok installed'
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get uid=$(id -u) $*" >>"$STUBS/calls"
for a in "$@"; do
  if [ -s "$STUBS/broken" ] && grep -qx "$a" "$STUBS/broken"; then
    echo "E: Unable to locate package $a"; exit 100
  fi
done
STUB
cat >"$work/bin/id" <<'STUB'
#!/bin/bash
cat "$STUBS/uid"
STUB
cat >"$work/sudo" <<'STUB'
#!/bin/bash
echo "sudo $*" >>"$STUBS/calls"
echo 0 >"$STUBS/uid"
"$@"
STUB
chmod +x "$work/bin/"* "$work/sudo"
# Nothing else on PATH but the few tools the script uses (a sudo of this machine stays out).
for tool in grep mktemp rm tail env cat; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done

# run <uid> <with sudo: yes|no> <missing packages> [broken package]: sets status and out
run() {
  echo "$1" >"$work/uid"
  printf '%s\n' $3 >"$work/missing"
  echo "${4:-}" >"$work/broken"
  : >"$work/calls"
  local path="$work/bin"
  if [ "$2" = yes ]; then mkdir -p "$work/sudobin"; cp "$work/sudo" "$work/sudobin/sudo"; path="$work/sudobin:$path"; fi
  out=$(cd "$work" && STUBS="$work" PATH="$path" "$BASH" "$root/scripts/install-deps" 2>&1)
  status=$?
  rm -rf "$work/sudobin"
}

run 0 no ""
[ $status -eq 0 ] || fail "everything installed: exit $status: $out"
[ ! -s "$work/calls" ] || fail "everything installed, yet apt-get ran: $(cat "$work/calls")"

run 0 no "procps openbox"
[ $status -eq 0 ] || fail "as root: exit $status: $out"
grep -q '^apt-get uid=0 install .*openbox procps' "$work/calls" || fail "as root: $(cat "$work/calls")"
grep -q '^sudo' "$work/calls" && fail "as root it used sudo"

run 1000 yes "procps"
[ $status -eq 0 ] || fail "with sudo: exit $status: $out"
grep -q '^sudo .*apt-get install .*procps' "$work/calls" || fail "with sudo: $(cat "$work/calls")"

run 1000 no "procps"
[ $status -ne 0 ] || fail "without root or sudo it claimed success"
grep -q 'sudo is not installed' <<<"$out" || fail "without root or sudo: $out"
grep -q 'procps' <<<"$out" || fail "without root or sudo it did not name what is missing: $out"

run 0 no "procps trayer openbox" trayer
[ $status -ne 0 ] || fail "a package that cannot be installed counted as installed"
grep -q 'could not install trayer' <<<"$out" || fail "the failing package was not named: $out"
grep -q 'Unable to locate package trayer' <<<"$out" || fail "apt's reason was not shown: $out"
grep -q 'could not install procps' <<<"$out" && fail "a good package was named as failing: $out"

[ $failures -eq 0 ] && echo "install-deps: every case passed"
exit $((failures > 0))
