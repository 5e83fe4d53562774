#!/usr/bin/env bash
# End to end with stock clients: the built program, on Qt's offscreen platform,
# in a network namespace of its own, so that it listens on its real port 23
# after its real ten-second countdown without touching the machine's ports;
# nc (netcat-openbsd) and socat talk to it inside the same namespace. Errors
# reach stderr as one line each, the client's control characters escaped, so
# a message the program took leaves no error line behind it.
# Usage: tests/e2e/stock_clients.sh path/to/tivalo-server
# A last run with options: --start, --port, --listen, --allow (clients from two
# loopback source addresses) and --idle-timeout.
# The documented Python client (docs/messages.md) runs beside a connected client.
# Exits 77 (skipped) without network namespaces (root, or user namespaces for
# another user), nc, socat, ss or python3.
set -euo pipefail
client_doc=$(cd "$(dirname "$0")/../.." && pwd)/docs/messages.md

source "$(dirname "$0")"/checks.sh
[ $# -ge 1 ] || { echo "usage: $0 path/to/tivalo-server" >&2; exit 2; }
server=$(readlink -f "$1")
[ -x "$server" ] || { echo "no program at $1" >&2; exit 2; }

# Debian keeps ip in /usr/sbin, which an ordinary user's PATH lacks.
PATH=$PATH:/usr/sbin:/sbin
if [ "${2:-}" != --in-namespace ]; then
  for tool in unshare ip ss nc socat python3; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  nc -h 2>&1 | grep -q -- '-q secs' || skip "nc is not netcat-openbsd"
  # Another user becomes root of a user namespace of its own, which may own
  # a network namespace and its port 23.
  if [ "$(id -u)" -eq 0 ]; then
    as=(unshare -n)
  else
    as=(unshare -r -n)
  fi
  "${as[@]}" true 2>/dev/null \
    || skip "${as[*]} is refused here (a network namespace needs root or user namespaces)"
  exec "${as[@]}" bash "$0" "$server" --in-namespace
fi

ip link set lo up
tmp=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

greeting='Server is running!'
size() { stat -c %s "$1"; }
size_at_least() { [ "$(size "$1")" -ge "$2" ]; }
listening() { ss -Hltn 'sport = :23' | grep -q .; }
# Error lines in the program's stderr so far.
errors() { grep -a -c 'ist kein gültiger' "$err" || true; }
errors_reach() { [ "$(errors)" -ge "$1" ]; }
# What the program wrote to stderr after byte offset $1.
stderr_since() {
  tail -c +$(($1 + 1)) "$err"
  printf x
}
# Marks where the program's stderr stands before a few messages are sent.
mark() {
  offset=$(size "$err")
  before=$(errors)
}
# After mark: exactly one new error line, and it contains $1. Leaves what the
# program wrote since the mark in $since.
one_error_with() {
  wait_for 5 errors_reach $((before + 1)) || true
  since=$(stderr_since "$offset")
  [ "$(errors)" -eq $((before + 1)) ] && [[ "$since" == *"$1"* ]]
}

# Starts the program with the given environment and waits for its countdown.
start_server() {
  local name=$1
  shift
  err="$tmp/$name.err"
  env "$@" QT_QPA_PLATFORM=offscreen "$server" >"$tmp/$name.out" 2>"$err" &
  server_pid=$!
  pids+=("$server_pid")
  local started
  started=$(now_ms)
  if ! wait_for 40 listening; then
    fail "$name: not listening on port 23 within 40 s"
    cat "$err"
    return 1
  fi
  local elapsed=$(($(now_ms) - started))
  if [ "$elapsed" -ge 9500 ]; then
    ok "$name: listens on port 23 after the countdown ($elapsed ms)"
  else
    fail "$name: listened after only $elapsed ms, before the countdown ended"
  fi
}

# A client that stays connected: nc reading from a FIFO held open on fd $2.
open_first_client() {
  local name=$1 fd=$2
  mkfifo "$tmp/$name.in"
  nc 127.0.0.1 23 <"$tmp/$name.in" >"$tmp/$name.out" &
  pids+=("$!")
  eval "exec $fd>\"$tmp/$name.in\""
}

# socat in line mode: each line leaves with CR LF.
send_line() { printf '%s\n' "$1" | socat -t 0.3 - TCP:127.0.0.1:23,crlf >/dev/null; }
send_raw() { printf '%s' "$1" | socat -t 0.3 - TCP:127.0.0.1:23 >/dev/null; }

stop_server() {
  local name=$1
  ( sleep 15; kill -KILL "$server_pid" 2>/dev/null ) &
  local guard=$!
  kill -TERM "$server_pid"
  local code=0
  wait "$server_pid" || code=$?
  kill "$guard" 2>/dev/null || true
  wait "$guard" 2>/dev/null || true
  [ "$code" -eq 0 ] && ok "$name: SIGTERM closes the window, exit code 0" \
    || fail "$name: exit code $code after SIGTERM"
}

# --- English (C) regional settings --------------------------------------------
if start_server c LC_ALL=C; then
  open_first_client first 3
  if wait_for 5 size_at_least "$tmp/first.out" 18 &&
    [ "$(cat "$tmp/first.out")" = "$greeting" ]; then
    ok "the first client gets exactly the 18 bytes '$greeting'"
  else
    fail "greeting: got '$(od -c "$tmp/first.out" | head -n3)'"
  fi

  # nc waits a second after its input ends: the greeting has long come.
  nc -q1 127.0.0.1 23 </dev/null >"$tmp/second.out"
  [ "$(cat "$tmp/second.out")" = "$greeting" ] \
    && ok "a second client, while the first is connected, gets the greeting" \
    || fail "the second client got '$(cat "$tmp/second.out")'"

  # The Python client of the documented message format, as printed there, on
  # this machine's port 23. Its message is valid here: the next error is the
  # refused text sent after it.
  python_client=$(sed -n '/^```python$/,/^```$/{/^```/d;p}' "$client_doc" |
    sed 's/("192\.0\.2\.10", 23)/("127.0.0.1", 23)/')
  mark
  if [[ "$python_client" == *'("127.0.0.1", 23)'* ]] &&
    py_out=$(python3 -c "$python_client" 2>&1) && [ "$py_out" = "$greeting" ] &&
    send_raw 'x/' && one_error_with "tivalo-server: 'x' ist kein gültiger Gleitkommawert"; then
    ok "the documented Python client is greeted beside a connected client, its message taken"
  else
    fail "the documented Python client: '${py_out:-}', stderr '${since:-}'"
  fi
  [ "$(cat "$tmp/first.out")" = "$greeting" ] \
    && ok "the first client's stream holds its own greeting and nothing else" \
    || fail "the first client has '$(cat "$tmp/first.out")' after two more connections"

  # A valid line, then a refused one: the one error must be the second's.
  mark
  send_line '1.6/1.4/4/'
  send_line '1.6/1.4/4'
  if one_error_with "tivalo-server: '4\\r\\n' ist kein gültiger Integerwert"; then
    ok "line mode: '1.6/1.4/4/' CR LF accepted, '1.6/1.4/4' CR LF refused for its base"
  else
    fail "line mode: stderr after the two lines: '${since%x}'"
  fi

  mark
  send_raw '1,6/1,4/4/'
  if one_error_with "tivalo-server: '1,6' ist kein gültiger Gleitkommawert"; then
    ok "a decimal comma is refused on English settings"
  else
    fail "'1,6/1,4/4/' on English settings: '${since%x}'"
  fi

  # One byte at a time, each sent once the previous one has been read: every
  # read is a message of its own, and each of these ends in an error.
  mark
  bytes=(1 . 6 / 1 . 4 / 4 /)
  sent=0
  for b in "${bytes[@]}"; do
    printf '%s' "$b" >&3
    sent=$((sent + 1))
    wait_for 5 errors_reach $((before + sent)) || break
  done
  # A digit or a lone separator (which reads as 0) is a good first width, so
  # the empty second one fails; a lone "/" leaves the first one empty.
  expected=""
  for b in "${bytes[@]}"; do
    expected+="tivalo-server: '' ist kein gültiger Gleitkommawert"$'\n'
  done
  got=$(stderr_since "$offset" | grep -a 'ist kein gültiger' || true)
  if [ "$got"$'\n' = "$expected" ]; then
    ok "one byte at a time: one conversion error per read, ${#bytes[@]} in all"
  else
    fail "one byte at a time: errors were"$'\n'"$got"
  fi

  # A client's line feeds never make lines of their own.
  mark
  send_raw $'A\ntivalo-server: FORGED LINE\n/1/4/'
  if one_error_with "tivalo-server: 'A\\ntivalo-server: FORGED LINE\\n' ist kein gültiger Gleitkommawert" &&
    ! grep -aqx 'tivalo-server: FORGED LINE' <<<"$since"; then
    ok "line feeds in a client's text are escaped: one error line, none forged"
  else
    fail "forged line: stderr was '${since%x}'"
  fi

  # A megabyte gives bounded lines that say how much was left out.
  mark
  head -c 1000000 /dev/zero | tr '\0' x | socat -t 1 - TCP:127.0.0.1:23 >/dev/null
  wait_for 5 errors_reach $((before + 1)) || true
  longest=$(stderr_since "$offset" | awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }')
  written=$(($(size "$err") - offset))
  if [ "$longest" -le 1100 ] && [ "$written" -le 60000 ] &&
    [[ "$(stderr_since "$offset")" == *" Bytes ausgelassen]"* ]]; then
    ok "a megabyte of text: longest error line $longest bytes, $written bytes in all"
  else
    fail "a megabyte of text: longest line $longest bytes, $written bytes written"
  fi

  if listening && kill -0 "$server_pid"; then
    ok "still serving after the errors"
  else
    fail "the program stopped serving"
  fi
  exec 3>&-
  stop_server c
fi

# --- German regional settings, where a locale can be built --------------------
if [ $failures -eq 0 ]; then
  if localedef -i de_DE -f UTF-8 "$tmp/de_DE.UTF-8" >/dev/null 2>&1 ||
    [ -f "$tmp/de_DE.UTF-8/LC_NUMERIC" ]; then
    if start_server de LOCPATH="$tmp" LC_ALL=de_DE.UTF-8; then
      open_first_client first-de 4
      wait_for 5 size_at_least "$tmp/first-de.out" 18 || fail "de: no greeting"
      mark
      send_raw '1,6/1,4/4/'
      send_raw '1.6/1.4/4/'
      if one_error_with "tivalo-server: '1.6' ist kein gültiger Gleitkommawert"; then
        ok "de_DE.UTF-8: '1,6/1,4/4/' accepted, '1.6/1.4/4/' refused"
      else
        fail "de_DE.UTF-8: stderr after the two messages: '${since%x}'"
      fi
      exec 4>&-
      stop_server de
    fi
  else
    echo "note: no German locale could be built (Debian package locales); that run is left out"
  fi
fi

# --- a service-like run with options ---------------------------------------------
# --start on port 2323 of 127.0.0.1 only, clients from 127.0.0.2 only, and a
# 300 ms idle timeout; nc picks its source address with -s.
listening_on() { ss -Hltn "sport = :$1" | grep -q .; }
err="$tmp/options.err"
started=$(now_ms)
env LC_ALL=C QT_QPA_PLATFORM=offscreen "$server" --start --port 2323 --listen 127.0.0.1 \
  --allow 127.0.0.2 --idle-timeout 300 >"$tmp/options.out" 2>"$err" &
server_pid=$!
pids+=("$server_pid")
if wait_for 20 listening_on 2323; then
  elapsed=$(($(now_ms) - started))
  [ "$elapsed" -lt 9000 ] && ok "options: --start listens at once ($elapsed ms)" \
    || fail "options: --start took $elapsed ms, as long as a countdown"
  [ "$(ss -Hltn 'sport = :2323' | awk '{print $4}')" = 127.0.0.1:2323 ] \
    && ok "options: listens on 127.0.0.1:2323 only" \
    || fail "options: listening on '$(ss -Hltn 'sport = :2323' | awk '{print $4}')'"

  refused() { grep -a -c 'Verbindung von 127.0.0.3 abgewiesen' "$err" || true; }
  refused_reaches() { [ "$(refused)" -ge "$1" ]; }
  nc -q1 -s 127.0.0.3 127.0.0.1 2323 </dev/null >"$tmp/outsider.out" || true
  wait_for 5 refused_reaches 1 || true
  [ "$(size "$tmp/outsider.out")" -eq 0 ] && [ "$(refused)" -eq 1 ] \
    && ok "options: a client from 127.0.0.3 gets no byte, one line on stderr" \
    || fail "options: outsider got '$(cat "$tmp/outsider.out")', $(refused) refusal lines"

  idle_stops() { grep -a -c 'Pulse angehalten' "$err" || true; }
  idle_stopped() { [ "$(idle_stops)" -ge 1 ]; }
  wait_for 5 idle_stopped && ok "options: frames stop after 300 ms without a message" \
    || fail "options: no idle stop on stderr"
  resumed() { grep -a -q 'Pulse laufen wieder' "$err"; }
  printf '1.6/1.4/4/' | nc -q1 -s 127.0.0.2 127.0.0.1 2323 >"$tmp/insider.out" || true
  [ "$(cat "$tmp/insider.out")" = "$greeting" ] \
    && ok "options: a client from 127.0.0.2 gets the greeting" \
    || fail "options: insider got '$(cat "$tmp/insider.out")'"
  if wait_for 5 resumed; then
    # The frames stood still for a good while: still one line for it.
    before_resume=$(awk '/Pulse laufen wieder/ { exit } /Pulse angehalten/ { n++ } END { print n + 0 }' "$err")
    [ "$before_resume" -eq 1 ] && ok "options: a valid message resumes the frames; the stop was said once" \
      || fail "options: $before_resume stop lines before the resumption"
  else
    fail "options: no resumption on stderr"
  fi
  idle_stopped_again() { [ "$(idle_stops)" -ge 2 ]; }
  wait_for 5 idle_stopped_again && ok "options: frames stop again 300 ms after that message" \
    || fail "options: no second stop"
  stop_server options
else
  fail "options: not listening on port 2323 within 20 s"
  cat "$err"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed; the program's stderr:"
  for f in "$tmp"/*.err; do
    echo "--- $(basename "$f")"
    cat -A "$f"
  done
  exit 1
fi
echo "all end-to-end checks passed"
