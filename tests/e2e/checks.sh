# What the end-to-end scripts use to skip, to count failures and to wait.
# Sourced by each of them.

skip() {
  echo "SKIP: $*"
  exit 77
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Polls a command every 50 ms for at most $1 seconds.
wait_for() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

