#!/usr/bin/env bash
# The video demo's path as a test. Works in a directory of its own under TMPDIR and removes it again;
# the asset cache goes to a Caches directory inside it, never to the user's.
#
#   tools/check_video_demo.sh <make_braxen_assets> <video host>
#       make_braxen_assets --small writes Wan checkpoints at reduced widths and a short clip with sound;
#       the host (built for those widths) restores it x4.
#   tools/check_video_demo.sh --full-shape scaled|generic <make_braxen_assets> <video host>
#       The released host at the models' full shape on a tiny clip (3 frames of 36 x 20 pixels,
#       neither side a multiple of 16, with sound), once in every option set that takes a code path
#       of its own; each run's own lines must show the path it took, and the outputs are compared.
#       Both programs are placed in a bundle inside the work directory, as the build places them
#       beside each other, and make_braxen_assets writes the checkpoints, the clip and the hybrid's
#       templates (into that bundle's resources). The plain bicubic enlargement, the reference every
#       mode must differ from, is the same scale restored with a zero residual projection.
#       scaled:  the x2 checkpoints plain, with each attention and projection kernel switched off in
#                turn and with Wan streaming, and the x4 checkpoints. Wan streaming and the Flash
#                kernel's switch must equal the plain x2 run bit for bit, the Wan kernel's switch must
#                stay within its tolerance. Two wrong x2 Wan checkpoints must not: one with Wan's
#                output projection zeroed (make_braxen_assets --no-wan), one with a copy of a Wan
#                block in the place of another (--copy-wan-block).
#       generic: the generic checkpoints (no scale option) through the Core ML feed-forward hybrid,
#                and on the device alone from a bundle without resources; the two within their
#                tolerance; the device alone on the two wrong sets of generic checkpoints outside
#                it. A second run must reuse the asset cache's entry, and a third one, after a byte
#                of a derived weight blob was damaged, must rebuild it.
# The comparisons are those of tools/video_compare.sh.
#
# Every output must hold every frame at the scale times the clip's size, and the sound.
set -euo pipefail
full=0
if [ "${1:-}" = "--full-shape" ]; then
  full=1
  matrix="$2"
  shift 2
  case "$matrix" in scaled | generic) ;; *) echo "unknown matrix $matrix" >&2; exit 2 ;; esac
fi
assets="$1"
host="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/video-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
export XDG_CACHE_HOME="$work/caches"
export HOME="$work/home"
mkdir -p "$XDG_CACHE_HOME" "$HOME"

# place <program> <folder>: the program in <folder>, by a hard link where the file system allows it.
place() {
  mkdir -p "$2"
  ln "$1" "$2/" 2> /dev/null || cp "$1" "$2/"
}

if [ "$full" = 1 ]; then
  # A bundle holding both programs: make_braxen_assets puts the templates into its own resources
  # folder, which is the host's. A second bundle holds the host alone.
  place "$assets" "$work/Braxen.app/MacOS"
  place "$host" "$work/Braxen.app/MacOS"
  place "$host" "$work/Plain.app/MacOS"
  assets="$work/Braxen.app/MacOS/$(basename "$assets")"
  host="$work/Braxen.app/MacOS/$(basename "$host")"
  plain_host="$work/Plain.app/MacOS/$(basename "$host")"
  "$assets" --clip 36x20x3 "$work" > /dev/null
  test -f "$work/Braxen.app/Resources/BraxenANE/recipe.json"
  test ! -e "$work/Plain.app/Resources"
  # The plain bicubic enlargement: the same checkpoints with a zero residual projection.
  "$assets" --clip 36x20x3 --bicubic "$work/bicubic" > /dev/null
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

# restore <name> <scale> <program> <model dir> [host options...]: one run of the host, then the checks
# of its output, which is kept as $work/<name>.mp4 with the host's lines in $work/<name>.log.
restore() {
  local name="$1" scale="$2" program="$3" models="$4"
  shift 4
  local out="$work/$name.mp4" log="$work/$name.log" started=$SECONDS
  "$program" "$@" "$models" "$work/clip.mp4" "$out" > "$work/host.txt" 2> "$log" || {
    echo "$name ($*): the host failed:"; cat "$log"; return 1
  }
  test "$(head -n 1 "$work/host.txt")" = "$out"
  local output out_w out_h out_frames
  output="$(probe "$out")"
  read -r out_w out_h out_frames < <(echo "$output" | awk -F, '$1 == "video" { print $2, $3, $4 }')
  echo "$name output:"; echo "$output"
  test "$out_w" -eq $((scale * in_w))
  test "$out_h" -eq $((scale * in_h))
  test "$out_frames" -eq "$in_frames"
  test "$(echo "$output" | grep -c '^audio,')" -eq 1
  test "$(echo "$output" | grep -c '^video,')" -eq 1
  echo "$name ($*): $in_frames frames ${in_w}x${in_h} -> ${out_w}x${out_h} with audio, $((SECONDS - started)) s"
}

if [ "$full" = 0 ]; then
  restore x4 4 "$host" "$work/models" --x4 --expected 0.134
  exit 0
fi

# has <name> <extended regular expression>: the run's lines hold exactly one line matching it.
has() {
  test "$(grep -cE "$2" "$work/$1.log")" -eq 1 || {
    echo "$1: expected one line matching '$2' in:"; cat "$work/$1.log"; return 1
  }
}
# lacks <name> <extended regular expression>: no line of the run matches it.
lacks() {
  test "$(grep -cE "$2" "$work/$1.log")" -eq 0 || {
    echo "$1: unexpected line matching '$2' in:"; cat "$work/$1.log"; return 1
  }
}
# The INT8 TensorOps counters, fixed by the clip like the hybrid's counts: two keyframes (frames 0 and
# 2), each through 30 blocks of eight projections on six quantized inputs with one fused GELU, and the
# blocks' cross-attention keys and values (two projections on one quantized input) once per run. Or
# exactly zero.
counted='^Braxen TensorOps quantizations=390 projections=540 fused_gelu=60$'
uncounted='^Braxen TensorOps quantizations=0 projections=0 fused_gelu=0$'
# The hybrid's prediction counts are fixed by the clip (3 frames of 36 x 20): any other count means a
# block or a frame went another way.
hybrid_ran='^Braxen hybrid completed predictions wan=60 flash=48 mps_fallback=0$'

. "$(dirname "${BASH_SOURCE[0]}")/video_compare.sh"

m="$work/models"
if [ "$matrix" = scaled ]; then
  restore x2 2 "$host" "$m" --x2
  has x2 '^Braxen ConvRot backend=tensorops-w8a8$'; has x2 "$counted"
  has x2 '^Braxen Flash backend=tensorops-window$'; has x2 '^Braxen Wan SSD streaming enabled=0$'

  restore x2-no-flash-tensorops 2 "$host" "$m" --x2 --no-flash-tensorops
  has x2-no-flash-tensorops '^Braxen Flash backend=metal-window$'; has x2-no-flash-tensorops "$counted"

  restore x2-no-wan-tensorops 2 "$host" "$m" --x2 --no-wan-tensorops
  has x2-no-wan-tensorops '^Braxen ConvRot backend=mps-w8a16$'; has x2-no-wan-tensorops "$uncounted"
  has x2-no-wan-tensorops '^Braxen Flash backend=tensorops-window$'

  restore x2-wan-streaming 2 "$host" "$m" --x2 --wan-streaming
  has x2-wan-streaming '^Braxen Wan SSD streaming enabled=1$'
  has x2-wan-streaming '^Braxen Wan SSD summary blocks=[1-9]'; has x2-wan-streaming "$counted"

  restore x4 4 "$host" "$m" --x4
  has x4 '^Braxen ConvRot backend=tensorops-w8a8$'; has x4 "$counted"

  restore bicubic-x2 2 "$host" "$work/bicubic/models" --x2 --wan-streaming
  restore bicubic-x4 4 "$host" "$work/bicubic/models" --x4 --wan-streaming

  # Wan's arithmetic reaches the picture: with its output projection zeroed (the latent is then the
  # noise alone), or with a copy of block 15 in the place of block 14, the output leaves the Wan
  # tensor-ops bound, the loosest of this matrix (measured: 2.65 and 0.62 levels on average, at most
  # 14 and 6).
  "$assets" --clip 36x20x3 --no-wan "$work/no-wan" > /dev/null
  "$assets" --clip 36x20x3 --copy-wan-block "$work/copied" > /dev/null
  restore x2-no-wan 2 "$host" "$work/no-wan/models" --x2
  restore x2-copied 2 "$host" "$work/copied/models" --x2

  same x2-wan-streaming x2
  near x2-no-wan-tensorops x2 8 45
  far x2-no-wan x2 8 45
  far x2-copied x2 8 45
  # The Flash window attention computes the same sums with and without tensor ops.
  same x2-no-flash-tensorops x2
  for mode in x2 x2-no-flash-tensorops x2-no-wan-tensorops x2-wan-streaming; do apart "$mode" bicubic-x2; done
  apart x4 bicubic-x4
  echo "every scaled mode took its own path; outputs compared"
  exit 0
fi

# The generic checkpoints through the hybrid: every Wan and Flash feed-forward layer predicted
# through Core ML, no fall-back. The first run derives the cache entry.
restore generic 4 "$host" "$m"
has generic "$hybrid_ran"; lacks generic '^Braxen (INT8 using MPS|FFNs falling back|attention using MPS)'
# ... and on the device alone, from the bundle without resources.
restore generic-device 4 "$plain_host" "$m"
has generic-device '^Braxen INT8 using MPS: missing bundle resources$'; lacks generic-device '^Braxen hybrid'
restore bicubic-x4 4 "$host" "$work/bicubic/models" --x4 --wan-streaming

# The hybrid's bound is one for movies of this clip's size (144 x 80 pixels out). The writer's
# 8 Mbit/s leave a larger frame fewer bits per pixel, and the encoder then spreads the last-bit
# differences of the two paths: on one 200 x 112 frame the movies differ by a mean of 1.17 levels, at
# most 12, while the frames before encoding differ by a mean of 0.02 levels, at most 1, there as here
# (see the README). Measured here: 0.13 levels on average, at most 4.
# Wan's arithmetic must reach the picture: on the device alone, checkpoints with Wan's output
# projection zeroed (measured: 0.81 levels on average, at most 6) and with a copy of block 15 in the
# place of block 14 (0.28 levels, at most 6) must each leave the bound the hybrid keeps; hence its
# mean of 0.20 levels, between the real checkpoints' 0.13 and the copied block's 0.28.
"$assets" --clip 36x20x3 --no-wan "$work/no-wan" > /dev/null
restore generic-device-no-wan 4 "$plain_host" "$work/no-wan/models"
has generic-device-no-wan '^Braxen INT8 using MPS: missing bundle resources$'
"$assets" --clip 36x20x3 --copy-wan-block "$work/copied-block" > /dev/null
restore generic-device-copied-block 4 "$plain_host" "$work/copied-block/models"
has generic-device-copied-block '^Braxen INT8 using MPS: missing bundle resources$'

near generic generic-device 8 20
far generic-device-no-wan generic 8 20
far generic-device-copied-block generic 8 20
apart generic bicubic-x4
apart generic-device bicubic-x4

# The asset cache: one entry, named after the recipe, reused by the next run without being derived
# again (its folder and blobs untouched).
entry="$(find "$XDG_CACHE_HOME/Quillmend/BraxenANE" -mindepth 1 -maxdepth 1 -type d)"
test "$(echo "$entry" | wc -l)" -eq 1
test "$(basename "$entry")" = "$(sha256sum "$work/Braxen.app/Resources/BraxenANE/recipe.json" | cut -c1-64)"
blob="$entry/wan/block-7.mlmodelc/weights/weight.bin"
before="$(stat -c '%i %Y' "$entry" "$blob")"
echo "cache entry: $(du -sb "$entry" | cut -f1) bytes"
restore generic-again 4 "$host" "$m"
has generic-again "$hybrid_ran"
test "$(stat -c '%i %Y' "$entry" "$blob")" = "$before"
same generic-again generic
# A damaged blob is found and the entry rebuilt.
entry_inode="$(stat -c %i "$entry")"
blob_digest="$(sha256sum "$blob" | cut -c1-64)"
printf '\377' | dd of="$blob" bs=1 seek=4096 conv=notrunc status=none
restore generic-repaired 4 "$host" "$m"
has generic-repaired "$hybrid_ran"
test "$(stat -c %i "$entry")" != "$entry_inode"
test "$(sha256sum "$blob" | cut -c1-64)" = "$blob_digest"
same generic-repaired generic
echo "the generic checkpoints took the hybrid and the device path; outputs compared; the cache entry was reused and repaired"
