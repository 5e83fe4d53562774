#!/usr/bin/env bash
# The manual page as man shows it, in the POSIX locale and in UTF-8, on a
# terminal of 80 columns and on a wide one: groff finds every character and
# has nothing to warn about. scripts/check-package does the same with the
# page the package holds.
# Usage: tests/scripts/manual_page.sh
# Exits 77 (skipped) without man.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/e2e/checks.sh"
page="$root/packaging/tivalo-server.1"
tmp_err=$(mktemp)
trap 'rm -f "$tmp_err"' EXIT
command -v man >/dev/null || skip "man is missing (man-db)"

for locale in C C.UTF-8; do
  for width in 80 200; do
    how="LC_ALL=$locale MANWIDTH=$width man --warnings -l"
    if ! text=$(LC_ALL=$locale MANWIDTH=$width man --warnings -l "$page" 2>"$tmp_err"); then
      fail "$how failed: $(cat "$tmp_err")"
    elif [ -s "$tmp_err" ]; then
      fail "$how warns: $(tr '\n' ' ' <"$tmp_err")"
    elif ! grep -q '^SYNOPSIS' <<<"$text"; then
      fail "$how shows no SYNOPSIS"
    else
      ok "$how: $(wc -l <<<"$text") lines, no warning"
    fi
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all manual page checks passed"
