#!/usr/bin/env bash
# scripts/run in a copy of the tree whose scripts/deps, scripts/build and
# build/tivalo-server only say how they were called: what it installs and
# builds, that it passes its arguments on, and that a user other than root
# who gives no --port hears how to choose one before anything is installed.
# Usage: tests/scripts/run_script.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/e2e/checks.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/tree/build"
cp "$root/scripts/run" "$tmp/tree/scripts/run"
for stub in scripts/deps scripts/build build/tivalo-server; do
  printf '#!/bin/sh\necho "called %s${*:+ $*}${QT_QPA_PLATFORM:+ on $QT_QPA_PLATFORM}" >&2\n' \
    "$stub" >"$tmp/tree/$stub"
done
chmod -R a+rX "$tmp"
chmod a+x "$tmp/tree/scripts/"* "$tmp/tree/build/tivalo-server"

# Runs the copy as root or as nobody; prints its standard error.
run_as() {
  local who=$1
  shift
  local as=()
  if [ "$who" = nobody ] && [ "$(id -u)" -eq 0 ]; then
    as=(setpriv --reuid 65534 --regid 65534 --clear-groups)
  fi
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${as[@]}" \
    "$tmp/tree/scripts/run" "$@" 2>&1 >/dev/null
}

hint='Choose a port of 1024 or more, for example: scripts/run --port 2323'
expect_calls() {  # what the three stubs must have been called with, in order
  local out=$1 args=$2
  local want
  want=$(printf '%s\n' "called scripts/deps run" \
    "called scripts/build --no-tests --target tivalo-server" \
    "called build/tivalo-server${args:+ $args} on offscreen")
  [ "$(grep '^called ' <<<"$out")" = "$want" ]
}

# As a user other than root, without --port: the hint, first of all.
if [ "$(id -u)" -ne 0 ] || command -v setpriv >/dev/null; then
  out=$(run_as nobody) || fail "scripts/run as nobody failed: $out"
  if [ "$(head -n1 <<<"$out")" = "Not root: the default port 23 needs root or CAP_NET_BIND_SERVICE. $hint" ]; then
    ok "not root, no --port: the hint comes before anything is installed"
  else
    fail "not root, no --port: the first line is '$(head -n1 <<<"$out")'"
  fi
  expect_calls "$out" "" && ok "then it installs for running, builds the program alone and starts it offscreen" \
    || fail "calls: $(grep '^called ' <<<"$out" | tr '\n' '|')"

  # With a port, in each spelling the program takes: no hint, arguments as given.
  for args in "--port 2323" "--port=2323 --start" "-port 2323" "--http 8080 --port 2323"; do
    # shellcheck disable=SC2086  # the words are the arguments
    out=$(run_as nobody $args) || fail "scripts/run $args as nobody failed: $out"
    if grep -qF "$hint" <<<"$out"; then
      fail "scripts/run $args still prints the hint"
    elif expect_calls "$out" "$args"; then
      ok "scripts/run $args: no hint, the arguments passed on"
    else
      fail "scripts/run $args: calls $(grep '^called ' <<<"$out" | tr '\n' '|')"
    fi
  done
  # A --port after -- is no option of the program's.
  out=$(run_as nobody -- --port 2323) || true
  grep -qF "$hint" <<<"$out" && ok "a --port after -- does not count" \
    || fail "scripts/run -- --port 2323 took the port as given"
else
  fail "running as root without setpriv: cannot run the script as another user"
fi

# As root port 23 can be had: no hint.
if [ "$(id -u)" -eq 0 ]; then
  out=$(run_as root --start) || fail "scripts/run as root failed: $out"
  grep -qF "$hint" <<<"$out" && fail "root is told to choose a port" \
    || ok "root, no --port: no hint"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all scripts/run checks passed"
