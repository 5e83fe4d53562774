#!/usr/bin/env bash
# End to end with nc: the real program with --limits 0.8-2.2/0.8-2.2 and
# --speed 1/1 on a parallel port that records every write with its time. A
# client's 5/0.1/4/ after the default 1.5 and 1.7 ms must ramp channel 1 up
# to 2.2 ms and channel 2 down to 0.8 ms at 0.025 ms a frame, never beyond,
# with one clamp line per channel on stderr. Prints the ramp as a table.
# Usage: tests/e2e/servo_limits.sh path/to/tivalo-server-fakeport
# Exits 77 (skipped) without nc.
set -euo pipefail

source "$(dirname "$0")"/checks.sh
[ $# -ge 1 ] || { echo "usage: $0 path/to/tivalo-server-fakeport" >&2; exit 2; }
program=$(readlink -f "$1")
[ -x "$program" ] || { echo "no program at $1" >&2; exit 2; }
command -v nc >/dev/null || skip "nc is missing"

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

running() { grep -q '^running$' "$tmp/out"; }

# At real-time priority where that is allowed, as the real program asks for
# its frames: fewer pulses stretched by a busy machine.
realtime=()
chrt -f 10 true 2>/dev/null && realtime=(chrt -f 10)
env LC_ALL=C QT_QPA_PLATFORM=offscreen TIVALO_FRAMES="$tmp/writes" "${realtime[@]}" "$program" \
  --limits 0.8-2.2/0.8-2.2 --speed 1/1 >"$tmp/out" 2>"$tmp/err" &
pid=$!
if ! wait_for 20 running; then
  cat "$tmp/out" "$tmp/err"
  echo "FAIL: the program did not start its frames"
  exit 1
fi
port=$(sed -n 's/^port //p' "$tmp/out")
sleep 0.2
# -q1: nc stays a second after sending, as a client would.
printf '5/0.1/4/' | nc -q1 127.0.0.1 "$port" >"$tmp/client.out"
sleep 2
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
[ "$code" -eq 0 ] || fail "exit code $code after SIGTERM"

[ "$(cat "$tmp/client.out")" = 'Server is running!' ] && ok "the client is greeted as ever" \
  || fail "the client got '$(cat "$tmp/client.out")'"

clamps1=$(grep -c 'Kanal 1: 5 ms begrenzt auf 2.2 ms (--limits 0.8-2.2)' "$tmp/err" || true)
clamps2=$(grep -c 'Kanal 2: 0.1 ms begrenzt auf 0.8 ms (--limits 0.8-2.2)' "$tmp/err" || true)
all=$(grep -c 'begrenzt auf' "$tmp/err" || true)
[ "$clamps1" -eq 1 ] && [ "$clamps2" -eq 1 ] && [ "$all" -eq 2 ] \
  && ok "one clamp line per channel on stderr" || fail "clamp lines: $(cat "$tmp/err")"

# Frames from the recorded writes: start time and the widths in ms.
awk '{ t[NR % 4] = $1; b[NR % 4] = $2 }
     NR % 4 == 0 { printf "%.0f %.4f %.4f %d\n", t[1], (t[2] - t[1]) / 1e6, (t[0] - t[3]) / 1e6, b[1] }' \
  "$tmp/writes" >"$tmp/frames"
[ -s "$tmp/frames" ] || { echo "FAIL: no frames recorded"; exit 1; }
# A pulse the scheduler stretched mostly stands alone; the median of each
# frame and its four neighbours leaves it out and keeps every step of a ramp.
awk 'function mid(v, n,   i, j, t) {
       for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
       return v[(n + 1) / 2] }
     { t[NR] = $1; x[NR] = $2; y[NR] = $3 }
     END { for (i = 3; i <= NR - 2; i++) {
             for (k = 0; k < 5; k++) { a[k + 1] = x[i + k - 2]; b[k + 1] = y[i + k - 2] }
             printf "%.0f %.4f %.4f\n", t[i], mid(a, 5), mid(b, 5) } }' \
  "$tmp/frames" >"$tmp/smooth"

# Every pulse is longer than asked by a measurement's set-up, and a busy
# machine stretches some by milliseconds, so the checks hold on any machine:
# the levels reached are medians of the last 20 frames; a ramp shows as
# frames between the levels (1 ms/s gives about 16 of channel 1 from 1.7 to
# 2.1 ms and 20 of channel 2 from 1.5 to 1.0 ms, a jump none; stretched
# pulses cost some). The ramp frame by frame is the unit tests' to check.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }
after1=$(tail -n 20 "$tmp/smooth" | awk '{ print $2 }' | median)
after2=$(tail -n 20 "$tmp/smooth" | awk '{ print $3 }' | median)
read -r band1 band2 first_ns <<<"$(awk '
  $2 > 1.7 && $2 < 2.1 { band1++ }
  $3 > 1.0 && $3 < 1.5 { band2++ }
  !first_ns && $3 < 1.6 { first_ns = $1 }
  END { printf "%d %d %.0f\n", band1, band2, first_ns }' "$tmp/smooth")"
# The raw frames: no pulse is ever shorter than it was asked to be.
min2=$(awk 'NR > 1 { print $3 }' "$tmp/frames" | sort -n | head -n1)

within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }
within "$after1" 2.2 2.45 && ok "channel 1 held at 2.2 ms, not 5 ms ($after1 ms measured)" \
  || fail "channel 1 ended at $after1 ms"
within "$after2" 0.8 1.05 && ok "channel 2 held at 0.8 ms ($after2 ms measured)" \
  || fail "channel 2 ended at $after2 ms"
awk -v m="$min2" 'BEGIN { exit !(m >= 0.8) }' && ok "channel 2 never below 0.8 ms, not 0.1 ms (least $min2 ms)" \
  || fail "channel 2 pulsed $min2 ms"
within "$band1" 4 40 && ok "channel 1 ramps: $band1 frames between 1.7 and 2.1 ms" \
  || fail "channel 1: $band1 frames between 1.7 and 2.1 ms"
within "$band2" 4 50 && ok "channel 2 ramps: $band2 frames between 1.5 and 1.0 ms" \
  || fail "channel 2: $band2 frames between 1.5 and 1.0 ms"

echo "ramp, every fourth frame (ms since channel 2 left 1.6 ms; widths as measured, in ms):"
awk -v t0="$first_ns" '$1 >= t0 - 150e6 && $1 <= t0 + 1100e6 && n++ % 4 == 0 {
  printf "  %5.0f  %.3f  %.3f\n", ($1 - t0) / 1e6, $2, $3 }' "$tmp/smooth"
[ -z "${TIVALO_KEEP_FRAMES:-}" ] || cp "$tmp/frames" "$TIVALO_KEEP_FRAMES"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed; stderr:"
  cat "$tmp/err"
  exit 1
fi
echo "all servo end-to-end checks passed"
