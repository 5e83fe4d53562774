#!/usr/bin/env bash
# The README and docs/ hold together: every relative link and anchor leads
# somewhere, the README stays within 250 lines and links every page of
# docs/, the settings lines it shows stand in the shipped settings file as
# they are and in its order, and that file puts no comment behind a value,
# where systemd would take it for part of it.
# Usage: tests/scripts/docs.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/e2e/checks.sh"
cd "$root"
export LC_ALL=C.UTF-8

# GitHub's anchor for a heading: lower case, punctuation dropped, spaces to -.
anchors_of() {
  sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr '[:upper:]' '[:lower:]' \
    | sed 's/[^[:alnum:] _-]//g; s/ /-/g'
}

pages=(README.md docs/*.md)
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  bad=()
  # Links and images, outside code spans; absolute addresses are not ours.
  while IFS= read -r target; do
    case "$target" in http://* | https://* | mailto:*) continue ;; esac
    file=${target%%#*}
    anchor=${target#"$file"}
    anchor=${anchor#\#}
    path=$page
    [ -z "$file" ] || path="$dir/$file"
    if [ ! -e "$path" ]; then
      bad+=("$target (no such file)")
    elif [ -n "$anchor" ] && ! anchors_of "$path" | grep -qxF -- "$anchor"; then
      bad+=("$target (no such heading)")
    fi
  done < <(sed 's/`[^`]*`//g' "$page" | grep -o '\]([^) ]*)' | sed 's/^](//; s/)$//')
  [ "${#bad[@]}" -eq 0 ] && ok "$page: every link leads somewhere" \
    || fail "$page: broken links: ${bad[*]}"
done

# A first read, with the detail in docs/.
lines=$(wc -l <README.md)
[ "$lines" -le 250 ] && ok "README.md has $lines lines, at most 250" \
  || fail "README.md has $lines lines, more than 250: move detail to docs/"

unlinked=()
for doc in docs/*.md; do
  grep -qF -e "](${doc})" -e "](${doc}#" README.md || unlinked+=("$doc")
done
[ "${#unlinked[@]}" -eq 0 ] && ok "the README links every page of docs/" \
  || fail "the README does not link: ${unlinked[*]}"

# The settings lines the README shows, each as it stands in the file.
shipped=packaging/tivalo-server.default
block=$(awk '/as shipped:$/ { want = 1; next }
             want && /^    / { print substr($0, 5); seen = 1; next }
             want && seen { exit }' README.md)
if [ -z "$block" ]; then
  fail "the README shows no settings lines after 'as shipped:'"
else
  absent=$(grep -vxF -f "$shipped" <<<"$block" || true)
  [ -z "$absent" ] && ok "the README's $(wc -l <<<"$block") settings lines stand in $shipped" \
    || fail "README settings lines not in $shipped: $absent"
  # In the file's order, so that a reader finds them as shown.
  where=$(while IFS= read -r line; do
    grep -nxF -- "$line" "$shipped" | head -n1 | cut -d: -f1
  done <<<"$block")
  if [ -z "$absent" ]; then
    if awk 'NR > 1 && $1 <= last { exit 1 } { last = $1 }' <<<"$where"; then
      ok "the README shows them in the order of $shipped (its lines $(paste -sd' ' <<<"$where"))"
    else
      fail "the README's settings lines stand in another order in $shipped (its lines $(paste -sd' ' <<<"$where"))"
    fi
  fi
fi

# systemd keeps a '#' after a value as part of the value; quoted text aside.
behind=$(grep -E '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*=' "$shipped" \
  | sed "s/\"[^\"]*\"//g; s/'[^']*'//g" | grep '#' || true)
[ -z "$behind" ] && ok "$shipped has no comment behind a value" \
  || fail "$shipped has comments behind values: $behind"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all documentation checks passed"
