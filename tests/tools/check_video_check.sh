#!/usr/bin/env bash
# The video check must fail when the host's output is wrong: run against a stand-in host that gets
# one thing wrong at a time (width, frame count, sound), it fails; against one that gets nothing
# wrong, it passes.
#   check_video_check.sh <check_video_demo.sh> <make_braxen_assets> <fake_braxen_host.sh>
set -uo pipefail
check="$1"
assets="$2"
fake="$3"
log="$(mktemp "${TMPDIR:-/tmp}/video-check.XXXXXX")"
trap 'rm -f "$log"' EXIT
failed=0
for fault in "" width frames sound; do
  FAKE_HOST_FAULT="$fault" bash "$check" "$assets" "$fake" > "$log" 2>&1
  status=$?
  if [ -z "$fault" ] && [ "$status" -ne 0 ]; then
    echo "the check failed on a correct output:"; cat "$log"; failed=1
  elif [ -n "$fault" ] && [ "$status" -eq 0 ]; then
    echo "the check passed an output with the wrong $fault:"; cat "$log"; failed=1
  else
    echo "fault '${fault:-none}': the check exited with $status, as it should"
  fi
done
exit "$failed"
