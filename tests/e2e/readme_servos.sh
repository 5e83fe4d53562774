#!/usr/bin/env bash
# The README's own example for several servos, as a reader would run it: the
# program started with the options of the README's start line, then the
# README's client line, word for word but for the port, on a parallel port
# that records every write with its time and the widths its frame asked for.
# Checks the bytes of the frames before and after (all servo lines rise in
# one write, then fall in the order of their widths), the widths asked, the
# one start line on stderr, and the greeting. Prints a frame of each.
# Usage: tests/e2e/readme_servos.sh path/to/tivalo-server-fakeport path/to/README.md
# Exits 77 (skipped) without nc.
set -euo pipefail

source "$(dirname "$0")"/checks.sh
source "$(dirname "$0")"/recorded.sh
[ $# -ge 2 ] || { echo "usage: $0 path/to/tivalo-server-fakeport path/to/README.md" >&2; exit 2; }
program=$(readlink -f "$1")
readme=$2
[ -x "$program" ] || { echo "no program at $1" >&2; exit 2; }
command -v nc >/dev/null || skip "nc is missing"

# The start line and the client line of the README's servo example.
start=$(grep -m1 -E '^    scripts/run --port 2323 --servos [0-9]' "$readme" || true)
client=$(grep -m1 -E "^    printf 's[0-9]=.*' \| nc -q1 127\.0\.0\.1 2323$" "$readme" || true)
[ -n "$start" ] || { echo "FAIL: the README has no 'scripts/run --port 2323 --servos N' line"; exit 1; }
[ -n "$client" ] || { echo "FAIL: the README has no servo client line for port 2323"; exit 1; }
read -r -a options <<<"${start#*scripts/run --port 2323 }"
echo "README: ${start# *}"
echo "README: ${client# *}"

start_recorded TIVALO_REALTIME=0 "${options[@]}"
sleep 0.3
# The README's line on the port the program got.
(cd "$tmp" && bash -c "${client//2323/$port}" >"$tmp/client.out")
sleep 0.5
stop_recorded

[ "$(cat "$tmp/client.out")" = 'Server is running!' ] && ok "the client is greeted as ever" \
  || fail "the client got '$(cat "$tmp/client.out")'"

servos=$(grep -c '^Servos: ' "$tmp/err" || true)
[ "$servos" -eq 1 ] && ok "one start line: $(grep '^Servos: ' "$tmp/err")" \
  || fail "$servos start lines for the servos on stderr"
[ "$(grep -c 'ist kein' "$tmp/err" || true)" -eq 0 ] && ok "the message was taken without an error" \
  || fail "an error: $(grep 'ist kein' "$tmp/err")"

# Frames: each begins with the write that raises every servo line, 255 with
# eight servos on base 4 (whose bit 2 is a servo line). One line per frame:
# its bytes, then the widths it asked for, then when each write came (ms).
awk '$2 == 255 && bytes != "" { print bytes " | " widths " | " times; bytes = "" }
     $2 == 255 { t0 = $1; widths = $3; for (i = 4; i <= 10; i++) widths = widths " " $i;
                 times = ""; started = 1 }
     !started { next }
     { bytes = bytes (bytes == "" ? "" : "-") $2;
       times = times (times == "" ? "" : " ") sprintf("%.3f", ($1 - t0) / 1e6) }
     END { if (bytes != "") print bytes " | " widths " | " times }' \
  "$tmp/writes" >"$tmp/frames"
[ -s "$tmp/frames" ] || { echo "FAIL: no frames recorded"; exit 1; }

before_bytes="255-2-0"
before_widths="1.500000 1.700000 1.500000 1.500000 1.500000 1.500000 1.500000 1.500000"
after_bytes="255-254-130-128-0"
after_widths="1.200000 1.700000 1.500000 1.500000 1.500000 1.500000 1.500000 1.800000"
first=$(head -n1 "$tmp/frames")
last=$(tail -n2 "$tmp/frames" | head -n1)  # the last may be cut short by the end
[ "${first%% |*}" = "$before_bytes" ] \
  && ok "before the client: all eight lines rise together, seven fall at 1.5 ms, D1 at 1.7 ms" \
  || fail "the first frame was $first"
[ "$(cut -d'|' -f2 <<<"$first" | xargs)" = "$before_widths" ] \
  && ok "before the client: the home widths" || fail "the first frame asked for $first"
[ "${last%% |*}" = "$after_bytes" ] \
  && ok "after it: D0 falls first (1.2 ms), then D2 to D6, D1, and D7 last (1.8 ms)" \
  || fail "the last frame was $last"
[ "$(cut -d'|' -f2 <<<"$last" | xargs)" = "$after_widths" ] \
  && ok "after it: servo 1 at 1.2 ms and servo 8 at 1.8 ms, the others as they were" \
  || fail "the last frame asked for $last"
other=$(grep -v -c -e "^$before_bytes |" -e "^$after_bytes |" "$tmp/frames" || true)
# The last frame may be cut short by the end.
[ "$other" -le 1 ] && ok "every frame is one of the two" || fail "$other frames of other bytes"

echo "the last frame before and a frame after (bytes | widths asked | ms from the first write, as measured):"
grep "^$before_bytes |" "$tmp/frames" | tail -n1 | sed 's/^/  /'
tail -n2 "$tmp/frames" | head -n1 | sed 's/^/  /'

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed; stderr:"
  cat "$tmp/err"
  exit 1
fi
echo "the README's servo example checks passed"
