#!/bin/sh
# Runs a Windows program under Wine for the tests. On a loaded machine Wine now and then fails to
# start a process at all ("ShellExecuteEx failed: internal error", status 1, before the program
# ran); such a start is tried again, up to three times. What the program itself printed, and its
# status once it ran, pass through untouched.
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
tries=0
while :; do
  status=0
  "$@" >"$dir/out" 2>"$dir/err" || status=$?
  tries=$((tries + 1))
  if [ "$status" -eq 0 ] || [ "$tries" -ge 3 ] || ! grep -c ShellExecuteEx "$dir/out" >/dev/null ||
    grep -c '^\[==========\]\|^\[ *RUN *\]' "$dir/out" >/dev/null; then
    break
  fi
  echo "wine-run: Wine did not start the program; trying again" >&2
  sleep 1
done
cat "$dir/out"
cat "$dir/err" >&2
exit "$status"
