#!/usr/bin/env bash
# The video demo's path as a test. Works in a directory of its own under TMPDIR and removes it again.
#
#   tools/check_video_demo.sh <make_braxen_assets> <video host>
#       make_braxen_assets --small writes Wan checkpoints at reduced widths and a short clip with sound;
#       the host (built for those widths) restores it x4.
#   tools/check_video_demo.sh --full-shape <make_braxen_assets> <video host>
#       make_braxen_assets writes the checkpoints at the models' full shape and a tiny clip (3 frames
#       of 36 x 20 pixels, neither side a multiple of 16, with sound); the host restores it once in
#       every option set that takes a code path of its own: the x2 checkpoints with each attention
#       and projection kernel switched off in turn and with Wan streaming, the x4 checkpoints, and
#       the generic ones (no scale option).
#
# Every output must hold every frame at the scale times the clip's size, and the sound.
set -euo pipefail
full=0
if [ "${1:-}" = "--full-shape" ]; then
  full=1
  shift
fi
assets="$1"
host="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/video-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

if [ "$full" = 1 ]; then
  "$assets" --clip 36x20x3 "$work" > /dev/null
else
  "$assets" --small "$work" > /dev/null
fi

# One line per stream: type, width, height, frames counted by decoding.
probe() {
  ffprobe -v error -count_frames -show_entries stream=codec_type,width,height,nb_read_frames \
    -of csv=p=0 "$1"
}
input="$(probe "$work/clip.mp4")"
echo "input:"; echo "$input"
read -r in_w in_h in_frames < <(echo "$input" | awk -F, '$1 == "video" { print $2, $3, $4 }')

# restore <name> <scale> [host options...]: one run of the host, then the checks of its output.
restore() {
  local name="$1" scale="$2"
  shift 2
  local out="$work/clip-$name.mp4" started=$SECONDS
  "$host" "$@" "$work/models" "$work/clip.mp4" "$out" > "$work/host.txt" 2> "$work/host-errors.txt" || {
    echo "$name ($*): the host failed:"; cat "$work/host-errors.txt"; return 1
  }
  test "$(head -n 1 "$work/host.txt")" = "$out"
  local output out_w out_h out_frames
  output="$(probe "$out")"
  read -r out_w out_h out_frames < <(echo "$output" | awk -F, '$1 == "video" { print $2, $3, $4 }')
  echo "$name output:"; echo "$output"
  test "$out_w" -eq $((scale * in_w)) && test "$out_h" -eq $((scale * in_h))
  test "$out_frames" -eq "$in_frames"
  test "$(echo "$output" | grep -c '^audio,')" -eq 1
  test "$(echo "$output" | grep -c '^video,')" -eq 1
  echo "$name ($*): $in_frames frames ${in_w}x${in_h} -> ${out_w}x${out_h} with audio, $((SECONDS - started)) s"
  rm -f "$out"
}

if [ "$full" = 1 ]; then
  restore x2 2 --x2
  restore x2-no-flash-tensorops 2 --x2 --no-flash-tensorops
  restore x2-no-wan-tensorops 2 --x2 --no-wan-tensorops
  restore x2-wan-streaming 2 --x2 --wan-streaming
  restore x4 4 --x4
  restore generic 4
else
  restore x4 4 --x4 --expected 0.134
fi
