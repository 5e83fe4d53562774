# The program on the recording port, for the scripts that read its writes;
# sourced after checks.sh. Its files live in $tmp, which goes with the
# script, and the program is killed if the script ends before it does.
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts "$program" (set by then) with the given environment settings and options: stdout
# in $tmp/out, stderr in $tmp/err, the writes in $tmp/writes. Sets pid, and
# port to the TCP port it listens on, once its frames run.
start_recorded() {
  local settings=()
  while [ $# -gt 0 ] && [[ $1 =~ ^[A-Z_]+= ]]; do
    settings+=("$1")
    shift
  done
  env LC_ALL=C QT_QPA_PLATFORM=offscreen TIVALO_FRAMES="$tmp/writes" "${settings[@]}" \
    "$program" "$@" >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  if ! wait_for 20 grep -q '^running$' "$tmp/out"; then
    cat "$tmp/out" "$tmp/err"
    echo "FAIL: the program did not start its frames"
    exit 1
  fi
  port=$(sed -n 's/^port //p' "$tmp/out")
}

# SIGTERM ends it with exit code 0, the recorded writes then in $tmp/writes.
stop_recorded() {
  kill -TERM "$pid"
  local code=0
  wait "$pid" || code=$?
  pid=
  [ "$code" -eq 0 ] || fail "exit code $code after SIGTERM"
}
