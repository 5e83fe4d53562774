#!/usr/bin/env bash
# The summary scripts/test ends with: a small CTest project with a
# GoogleTest case that skips with a reason, one that gives none, a script
# that exits 77 with its reason and tests that pass, run as two trees; the
# summary counts the skips of each tree, names each test once with the
# trees it skipped in, and gives its reason; without skips it says so.
# Usage: tests/scripts/skip_summary.sh
# Exits 77 (skipped) without cmake, a C++ compiler or GoogleTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/e2e/checks.sh"
for tool in cmake ctest python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(skips CXX)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(cases cases.cpp)
target_link_libraries(cases GTest::gtest GTest::gtest_main)
gtest_discover_tests(cases)
add_test(NAME script_skips COMMAND sh -c "echo looking; echo 'SKIP: no frobnicator here'; exit 77")
set_tests_properties(script_skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME script_runs COMMAND sh -c "echo 'not a SKIP: line'")
CMAKE
cat >"$tmp/cases.cpp" <<'CPP'
#include <gtest/gtest.h>
TEST(Root, Skips) { GTEST_SKIP() << "needs root here: the kernel refuses it (EPERM)"; }
TEST(Root, SkipsSilently) { GTEST_SKIP(); }
TEST(Root, Passes) { EXPECT_EQ(1 + 1, 2); }
CPP
cmake -S "$tmp" -B "$tmp/b" >"$tmp/cmake.log" 2>&1 \
  || skip "the project does not configure (GoogleTest or a compiler missing): $(tail -n3 "$tmp/cmake.log" | tr '\n' ' ')"
cmake --build "$tmp/b" >>"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; echo "FAIL: build"; exit 1; }

# Runs the tests that match $2 as tree $1; prints nothing.
run_tree() {
  mkdir -p "$tmp/$1/Testing"
  ctest --test-dir "$tmp/b" -R "$2" --output-junit "$tmp/$1/Testing/results.xml" >"$tmp/ctest.log" 2>&1 \
    || { cat "$tmp/ctest.log"; fail "ctest -R $2 failed"; }
}
summary() {
  python3 "$root/tests/skip_summary.py" "$tmp/build/Testing/results.xml" \
    "$tmp/build-asan/Testing/results.xml"
}

run_tree build .
run_tree build-asan script
want="3 of 5 tests skipped in build/, 1 of 2 in build-asan/:
  Root.Skips (build/): needs root here: the kernel refuses it (EPERM)
  Root.SkipsSilently (build/): no reason given
  script_skips (build/, build-asan/): no frobnicator here"
got=$(summary) || fail "the summary failed"
[ "$got" = "$want" ] && ok "skips counted per tree, each test once with its trees and reason" \
  || fail "the summary is:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"

run_tree build 'Passes|runs'
run_tree build-asan runs
want="no test skipped: 2 ran in build/, 1 ran in build-asan/"
got=$(summary) || fail "the summary failed"
[ "$got" = "$want" ] && ok "no skips: '$got'" || fail "without skips the summary is '$got'"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all skip summary checks passed"
