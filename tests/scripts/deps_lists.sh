#!/usr/bin/env bash
# The Debian packages each script asks scripts/deps for, read from the
# scripts themselves: running the program pulls in no test tool, the tests
# get everything they skip without, every task holds what running needs,
# and every name is a package apt can install here. Installs nothing.
# Usage: tests/scripts/deps_lists.sh
# Exits 77 (skipped) where apt has no package lists to look names up in.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/e2e/checks.sh"
cd "$root"

# The task a script names on its scripts/deps line.
task_of() {
  sed -n 's|^scripts/deps \([a-z]*\).*|\1|p' "scripts/$1"
}
list_of() {
  scripts/deps --list "$1"
}
# Lines of $2 that $1 lacks.
lacking() {
  comm -13 <(sort -u <<<"$1") <(sort -u <<<"$2")
}

declare -A lists
for script in run test bench package check-package; do
  task=$(task_of "$script")
  if [ -z "$task" ]; then
    fail "scripts/$script names no task on a scripts/deps line"
    continue
  fi
  if ! lists[$script]=$(list_of "$task") || [ -z "${lists[$script]}" ]; then
    fail "scripts/deps --list $task (for scripts/$script) printed nothing"
    continue
  fi
  ok "scripts/$script asks for '$task': $(wc -l <<<"${lists[$script]}") packages"
done
[ "${#lists[@]}" -eq 5 ] || { echo "$failures check(s) failed"; exit 1; }

# Test, sanitizer, emulator, browser, packaging-check and benchmark tools:
# each of these only the tests, the package check or the benchmark use.
not_for_running='^(chromium.*|mosquitto|mosquitto-clients|.*selenium.*|qemu.*|busybox.*|clang.*|libclang.*|llvm.*|lld.*|libgtest.*|googletest|gmock|lintian|desktop-file-utils|libxml2-utils|rt-tests|socat|locales|udev|e2fsprogs|cpio|xvfb)$'
extra=$(grep -E "$not_for_running" <<<"${lists[run]}" || true)
[ -z "$extra" ] && ok "the run list holds no test tool" \
  || fail "the run list holds test tools: $(tr '\n' ' ' <<<"$extra")"
# What building and starting the program cannot do without.
for p in cmake g++ qt6-base-dev qt6-httpserver-dev qt6-websockets-dev libsystemd-dev libmosquitto-dev; do
  grep -qx -- "$p" <<<"${lists[run]}" || fail "the run list lacks $p"
done

for script in test bench package check-package; do
  missing=$(lacking "${lists[$script]}" "${lists[run]}")
  [ -z "$missing" ] && ok "scripts/$script's list holds the run list" \
    || fail "scripts/$script's list lacks from the run list: $(tr '\n' ' ' <<<"$missing")"
done
# scripts/test checks the package too, so it needs that script's tools.
missing=$(lacking "${lists[test]}" "${lists[check-package]}")
[ -z "$missing" ] && ok "the test list holds the package check's list" \
  || fail "the test list lacks from the package check's: $(tr '\n' ' ' <<<"$missing")"
missing=$(lacking "${lists[check-package]}" "${lists[package]}")
[ -z "$missing" ] && ok "the package check's list holds the package list" \
  || fail "the package check's list lacks from the package list: $(tr '\n' ' ' <<<"$missing")"
# The tools whose absence the tests would only report as a skip.
for p in libgtest-dev clang libclang-rt-14-dev netcat-openbsd socat iproute2 python3 locales \
  qemu-system-x86 busybox-static cpio udev kmod e2fsprogs chromium chromium-driver \
  python3-selenium xvfb dpkg-dev lintian; do
  grep -qx -- "$p" <<<"${lists[test]}" || fail "the test list lacks $p"
done
grep -qx rt-tests <<<"${lists[bench]}" && ok "the benchmark's list has cyclictest's rt-tests" \
  || fail "the benchmark's list lacks rt-tests"
for p in lintian libgtest-dev chromium; do
  grep -qx -- "$p" <<<"${lists[package]}" && fail "the package list holds $p, which packaging never uses"
done

if ! scripts/deps --list nonsense >/dev/null 2>&1; then
  ok "an unknown task is refused"
else
  fail "scripts/deps --list nonsense succeeded"
fi

# Every name must be one apt knows and can install, not a typo or a
# virtual package that apt would refuse on a fresh machine.
shopt -s nullglob
indexes=(/var/lib/apt/lists/*_Packages*)
if [ "${#indexes[@]}" -eq 0 ]; then
  echo "$failures check(s) failed so far"
  [ "$failures" -eq 0 ] || exit 1
  skip "apt has no package lists (apt-get update) to look the names up in"
fi
all=$(printf '%s\n' "${lists[@]}" | sort -u)
# One query for all: a name apt does not know has no block at all; one it
# knows only from this machine's dpkg status has no repository line.
# shellcheck disable=SC2086  # one name a word
from_debian=$(apt-cache policy $all 2>/dev/null | awk '
  /^[^ ].*:$/ { name = substr($0, 1, length($0) - 1); next }
  /^  Candidate: / { candidate[name] = $2 }
  / Packages$/ && name != "" { repo[name] = 1 }
  END { for (n in repo) if (candidate[n] != "" && candidate[n] != "(none)") print n }')
unknown=$(lacking "$from_debian" "$all")
[ -z "$unknown" ] && ok "all $(wc -l <<<"$all") packages can be installed from apt's lists" \
  || fail "not installable from apt's lists: $(tr '\n' ' ' <<<"$unknown")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package list checks passed"
