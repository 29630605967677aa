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
#                turn and with Wan streaming, and the x4 checkpoints. Wan streaming must equal the
#                plain x2 run bit for bit, the kernels' switches must stay within their tolerance.
#       generic: the generic checkpoints (no scale option) through the Core ML feed-forward hybrid,
#                and on the device alone from a bundle without resources; the two within their
#                tolerance. A second run must reuse the asset cache's entry, and a third one, after a
#                byte of a derived weight blob was damaged, must rebuild it.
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
# The INT8 TensorOps counters: projections above zero, or exactly zero.
counted='^Braxen TensorOps quantizations=[1-9][0-9]* projections=[1-9][0-9]* fused_gelu=[1-9][0-9]*$'
uncounted='^Braxen TensorOps quantizations=0 projections=0 fused_gelu=0$'
# The hybrid's prediction counts are fixed by the clip (3 frames of 36 x 20): any other count means a
# block or a frame went another way.
hybrid_ran='^Braxen hybrid completed predictions wan=60 flash=48 mps_fallback=0$'

# The decoded RGB frames of a movie, as one raw file.
rgb() {
  ffmpeg -v error -i "$work/$1.mp4" -map 0:v:0 -f rawvideo -pix_fmt rgb24 "$work/$1.rgb"
}
# differ <a> <b>: "<bytes> <differing bytes> <largest difference> <sum of differences>" between the
# decoded frames of two outputs.
differ() {
  test -f "$work/$1.rgb" || rgb "$1"
  test -f "$work/$2.rgb" || rgb "$2"
  local bytes
  bytes="$(stat -c %s "$work/$1.rgb")"
  test "$(stat -c %s "$work/$2.rgb")" -eq "$bytes"
  { cmp -l "$work/$1.rgb" "$work/$2.rgb" || true; } | awk -v bytes="$bytes" '
    function octal(s,   v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
    { d = octal($2) - octal($3); if (d < 0) d = -d; if (d > largest) largest = d; n++; sum += d }
    END { printf "%d %d %d %d\n", bytes, n, largest, sum }'
}
# same <a> <b>: bit for bit.
same() {
  local bytes n largest sum
  read -r bytes n largest sum < <(differ "$1" "$2")
  echo "compare $1 / $2: $n of $bytes bytes differ, largest difference $largest"
  test "$n" -eq 0
}
# near <a> <b> <largest> <mean in hundredths>: no byte differs by more than <largest>, and the
# differences average at most <mean> hundredths of a level.
near() {
  local bytes n largest sum
  read -r bytes n largest sum < <(differ "$1" "$2")
  echo "compare $1 / $2: $n of $bytes bytes differ, largest difference $largest, mean $((sum * 100 / bytes))" \
       "hundredths (allowed: $3, $4 hundredths)"
  test "$largest" -le "$3"
  test $((sum * 100)) -le $((bytes * $4))
}
# apart <a> <b>: the differences average at least one level: a faint pattern over the whole picture.
apart() {
  local bytes n largest sum
  read -r bytes n largest sum < <(differ "$1" "$2")
  echo "compare $1 / $2: $n of $bytes bytes differ, largest difference $largest, mean $((sum * 100 / bytes))" \
       "hundredths (at least 100)"
  test "$sum" -ge "$bytes"
}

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

  same x2-wan-streaming x2
  near x2-no-wan-tensorops x2 8 45
  near x2-no-flash-tensorops x2 8 30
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

# The bound is one for movies of this clip's size (144 x 80 pixels out). The writer's 8 Mbit/s leave a
# larger frame fewer bits per pixel, and the encoder then spreads the last-bit differences of the
# two paths: on one 200 x 112 frame the movies differ by a mean of 1.17 levels, at most 12, while the
# frames before encoding differ by a mean of 0.02 levels, at most 1, there as here (see the README).
near generic generic-device 8 30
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
