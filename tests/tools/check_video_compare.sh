#!/usr/bin/env bash
# The video checks' comparisons must tell a wrong output from a right one: each is fed pairs of tiny
# lossless clips made here (two frames of 16 x 8 mid-grey pixels) that differ in known ways, and
# must hold or fail as the table says, both under `set -e` and when its status is tested.
#   check_video_compare.sh <video_compare.sh>
set -uo pipefail
compare="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/video-compare.XXXXXX")"
trap 'rm -rf "$work"' EXIT
. "$compare"

# clip <name> <size> <red expression>: two frames, green and blue 128, red as given (geq, X and Y).
clip() {
  ffmpeg -v error -f lavfi -i "color=c=0x808080:s=$2:r=4:d=0.5,format=rgb24,geq=r='$3':g=128:b=128" \
    -c:v libx264rgb -qp 0 -pix_fmt rgb24 "$work/$1.mp4"
}
set -e
clip grey 16x8 128
clip copy 16x8 128
# One red byte per frame 40 levels up: a large difference in a tiny spot (a mean of 0.10 levels).
clip spot 16x8 'if(eq(X\,3)*eq(Y\,2)\,168\,128)'
# Every red byte one level up: a mean of a third of a level, no byte more than 1 apart.
clip tint 16x8 129
# Every red byte three levels up: a mean of one level.
clip shade 16x8 131
clip taller 16x10 128
set +e

failed=0
# expect <0 or 1> <comparison and its arguments...>: the comparison's verdict (0 holds, 1 fails),
# tested as a status and as a command under `set -e`.
expect() {
  local want="$1" got errexit
  shift
  if "$@" > /dev/null 2>&1; then got=0; else got=1; fi
  (set -e; "$@" > /dev/null 2>&1; exit 0)
  errexit=$(($? != 0))
  if [ "$got" != "$want" ] || [ "$errexit" != "$want" ]; then
    echo "$*: expected $([ "$want" = 0 ] && echo to hold || echo to fail), held: status $got, under set -e $errexit"
    failed=1
  else
    echo "$*: $([ "$want" = 0 ] && echo holds || echo fails), as it should"
  fi
}

expect 0 same grey copy
expect 1 same grey spot
expect 1 same grey tint
expect 1 same grey taller

expect 0 near grey copy 8 30
expect 0 near grey tint 8 34
expect 1 near grey tint 8 33      # the mean over its limit
expect 1 near grey spot 8 30      # one byte over the largest difference
expect 0 near grey spot 40 11
expect 1 near grey taller 8 30

expect 1 far grey copy 8 30
expect 1 far grey tint 8 34
expect 0 far grey tint 8 33
expect 0 far grey spot 8 30
expect 1 far grey spot 40 11
expect 1 far grey taller 8 30     # outputs that cannot be compared are not far, only wrong

expect 0 apart grey shade
expect 1 apart grey tint
expect 1 apart grey spot
expect 1 apart grey taller
exit "$failed"
