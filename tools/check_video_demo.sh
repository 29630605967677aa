#!/usr/bin/env bash
# The video demo's path at a small size, as a test: make_braxen_assets --small writes the models and a
# short clip with sound, the video host restores it x4, and the output must hold every frame at four
# times the size, with the sound. Works in a directory of its own under TMPDIR and removes it again.
# Usage: tools/check_video_demo.sh <make_braxen_assets> <video host>
set -euo pipefail
assets="$1"
host="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/video-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

"$assets" --small "$work" > /dev/null
"$host" --x4 --expected 0.134 "$work/models" "$work/clip.mp4" "$work/clip-x4.mp4" > "$work/host.txt"
test "$(head -n 1 "$work/host.txt")" = "$work/clip-x4.mp4"

# One line per stream: type, width, height, frames counted by decoding.
probe() {
  ffprobe -v error -count_frames -show_entries stream=codec_type,width,height,nb_read_frames \
    -of csv=p=0 "$1"
}
input="$(probe "$work/clip.mp4")"
output="$(probe "$work/clip-x4.mp4")"
echo "input:"; echo "$input"; echo "output:"; echo "$output"

read -r in_w in_h in_frames < <(echo "$input" | awk -F, '$1 == "video" { print $2, $3, $4 }')
read -r out_w out_h out_frames < <(echo "$output" | awk -F, '$1 == "video" { print $2, $3, $4 }')
test "$out_w" -eq $((4 * in_w)) && test "$out_h" -eq $((4 * in_h))
test "$out_frames" -eq "$in_frames"
test "$(echo "$output" | grep -c '^audio,')" -eq 1
test "$(echo "$output" | grep -c '^video,')" -eq 1
echo "video demo: $in_frames frames ${in_w}x${in_h} -> ${out_w}x${out_h} with audio"
