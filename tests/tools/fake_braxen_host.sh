#!/usr/bin/env bash
# A stand-in for the video host, for testing the video check itself: it upscales the input with
# ffmpeg instead of restoring it, and FAKE_HOST_FAULT picks one thing to get wrong ("width": eight
# columns too many, "frames": one frame short, "sound": no audio track; unset or empty: nothing).
#   fake_braxen_host.sh [--x2|--x4] [--expected S] <model dir> <input> <output>
set -euo pipefail
scale=4
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --x2) scale=2 ;;
    --x4) scale=4 ;;
    --expected | --start | --duration) shift ;;
  esac
  shift
done
input="$2"
output="$3"
width="iw*$scale"
frames=()
audio=(-c:a copy)
case "${FAKE_HOST_FAULT:-}" in
  width) width="iw*$scale+8" ;;
  frames)
    count="$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$input")"
    frames=(-frames:v "$((count - 1))")
    ;;
  sound) audio=(-an) ;;
esac
ffmpeg -v error -i "$input" -vf "scale=$width:ih*$scale" "${frames[@]}" -c:v libx264 "${audio[@]}" "$output"
echo "$output"
