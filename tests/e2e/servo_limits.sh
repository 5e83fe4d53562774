#!/usr/bin/env bash
# End to end with nc: the real program with --limits 0.8-2.2/0.8-2.2 and
# --speed 1/1 on a parallel port that records every write with its time and
# the widths its frame asked for. A client's 5/0.1/4/ after the default 1.5
# and 1.7 ms must ramp channel 1 up to 2.2 ms and channel 2 down to 0.8 ms at
# 0.025 ms a frame, never beyond, with one clamp line per channel on stderr.
# Prints the ramp as a table.
# Usage: tests/e2e/servo_limits.sh path/to/tivalo-server-fakeport
# Exits 77 (skipped) without nc.
set -euo pipefail

source "$(dirname "$0")"/checks.sh
source "$(dirname "$0")"/recorded.sh
[ $# -ge 1 ] || { echo "usage: $0 path/to/tivalo-server-fakeport" >&2; exit 2; }
program=$(readlink -f "$1")
[ -x "$program" ] || { echo "no program at $1" >&2; exit 2; }
command -v nc >/dev/null || skip "nc is missing"

start_recorded --limits 0.8-2.2/0.8-2.2 --speed 1/1
sleep 0.2
# -q1: nc stays a second after sending, as a client would.
printf '5/0.1/4/' | nc -q1 127.0.0.1 "$port" >"$tmp/client.out"
sleep 2
stop_recorded

[ "$(cat "$tmp/client.out")" = 'Server is running!' ] && ok "the client is greeted as ever" \
  || fail "the client got '$(cat "$tmp/client.out")'"

clamps1=$(grep -c 'Kanal 1: 5 ms begrenzt auf 2.2 ms (--limits 0.8-2.2)' "$tmp/err" || true)
clamps2=$(grep -c 'Kanal 2: 0.1 ms begrenzt auf 0.8 ms (--limits 0.8-2.2)' "$tmp/err" || true)
all=$(grep -c 'begrenzt auf' "$tmp/err" || true)
[ "$clamps1" -eq 1 ] && [ "$clamps2" -eq 1 ] && [ "$all" -eq 2 ] \
  && ok "one clamp line per channel on stderr" || fail "clamp lines: $(cat "$tmp/err")"

# Frames from the recorded writes: start time, the pulses as measured (ms,
# shown only: a busy machine stretches them), the bytes, and the widths the
# frame asked the port for.
awk '{ t[NR % 4] = $1; b[NR % 4] = $2; w1 = $3; w2 = $4 }
     NR % 4 == 1 { a1 = w1; a2 = w2 }
     NR % 4 == 0 { printf "%.0f %.4f %.4f %d-%d-%d-%d %.6f %.6f\n", t[1], (t[2] - t[1]) / 1e6,
                          (t[0] - t[3]) / 1e6, b[1], b[2], b[3], b[0], a1, a2 }' \
  "$tmp/writes" >"$tmp/frames"
[ -s "$tmp/frames" ] || { echo "FAIL: no frames recorded"; exit 1; }

# Judged on what the program asked of the port, frame by frame, so that no
# busy machine can fail it: the bytes, the limits never passed, the levels
# reached exactly, and a ramp of 0.025 ms a frame (1 ms/s at 40 frames/s):
# 28 steps from 1.5 to 2.2 ms on channel 1, 36 from 1.7 to 0.8 ms on
# channel 2, so 27 and 35 frames strictly between.
bad_bytes=$(awk '$4 != "5-4-6-4"' "$tmp/frames" | wc -l)
[ "$bad_bytes" -eq 0 ] && ok "every frame writes 5, 4, 6, 4" || fail "$bad_bytes frames with other bytes"
read -r beyond first1 first2 last1 last2 between1 between2 jumps reversals <<<"$(awk '
  function abs(v) { return v < 0 ? -v : v }
  NR == 1 { first1 = $5; first2 = $6 }
  $5 < 0.8 || $5 > 2.2 || $6 < 0.8 || $6 > 2.2 { beyond++ }
  $5 > 1.5 + 1e-9 && $5 < 2.2 - 1e-9 { between1++ }
  $6 < 1.7 - 1e-9 && $6 > 0.8 + 1e-9 { between2++ }
  NR > 1 && (abs($5 - p1) > 0.025 + 1e-9 || abs($6 - p2) > 0.025 + 1e-9) { jumps++ }
  NR > 1 && ($5 < p1 - 1e-9 || $6 > p2 + 1e-9) { reversals++ }
  { p1 = $5; p2 = $6 }
  END { printf "%d %s %s %s %s %d %d %d %d\n", beyond, first1, first2, p1, p2, between1, between2,
               jumps, reversals }' "$tmp/frames")"
[ "$beyond" -eq 0 ] && ok "no frame asked for a width beyond 0.8-2.2 ms" \
  || fail "$beyond frames asked for a width beyond 0.8-2.2 ms"
[ "$first1 $first2" = "1.500000 1.700000" ] && ok "the first frames pulse the defaults, 1.5 and 1.7 ms" \
  || fail "the first frame asked for $first1 and $first2 ms"
[ "$last1 $last2" = "2.200000 0.800000" ] && ok "held at 2.2 ms and 0.8 ms, not 5 ms and 0.1 ms" \
  || fail "the last frame asked for $last1 and $last2 ms"
[ "$between1 $between2" = "27 35" ] && ok "ramps of 27 and 35 frames between the levels" \
  || fail "frames between the levels: $between1 on channel 1, $between2 on channel 2 (27 and 35 expected)"
[ "$jumps $reversals" = "0 0" ] && ok "no step larger than 0.025 ms, none backwards" \
  || fail "$jumps steps larger than 0.025 ms, $reversals backwards"

echo "ramp, every fourth frame (ms since channel 2 left 1.7 ms; widths asked, then as measured):"
awk '!t0 && $6 < 1.7 - 1e-9 { t0 = $1 }
     t0 && $1 <= t0 + 1100e6 && n++ % 4 == 0 {
       printf "  %5.0f  %.3f %.3f   %.3f %.3f\n", ($1 - t0) / 1e6, $5, $6, $2, $3 }' "$tmp/frames"
[ -z "${TIVALO_KEEP_FRAMES:-}" ] || cp "$tmp/frames" "$TIVALO_KEEP_FRAMES"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed; stderr:"
  cat "$tmp/err"
  exit 1
fi
echo "all servo end-to-end checks passed"
