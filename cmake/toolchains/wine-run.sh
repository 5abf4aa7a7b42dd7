#!/bin/sh
# Runs a Windows program under Wine for the tests. On a loaded machine Wine now and then fails on
# its own, and such a run is tried again, up to three times:
# - it fails to start a process at all ("ShellExecuteEx failed: internal error", status 1,
#   before the program ran);
# - the Wine process itself dies of a signal (a crash inside Windows code ends with a Windows
#   status instead), as it once did after the program had reported its tests passed.
# What the program itself printed, and any other status, pass through untouched.
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
tries=0
while :; do
  status=0
  "$@" >"$dir/out" 2>"$dir/err" || status=$?
  tries=$((tries + 1))
  if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
    why="Wine died of signal $((status - 128))"
  elif [ "$status" -ne 0 ] && grep -c ShellExecuteEx "$dir/out" >/dev/null &&
    ! grep -c '^\[==========\]\|^\[ *RUN *\]' "$dir/out" >/dev/null; then
    why="Wine did not start the program"
  else
    break
  fi
  [ "$tries" -ge 3 ] && break
  echo "wine-run: $why; trying again" >&2
  sleep 1
done
cat "$dir/out"
cat "$dir/err" >&2
exit "$status"
