#!/usr/bin/env bash
# make_braxen_assets replaces only what it wrote: over a models directory or a clip.mp4 of someone
# else it fails with status 1 and changes nothing; over its own output it runs again. Works in a
# directory of its own under TMPDIR and removes it again.
# Usage: tools/check_make_braxen_assets.sh <make_braxen_assets>
set -euo pipefail
assets="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/braxen-assets.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# refused <dir> <path named in the message>: the tool fails with 1 and leaves <dir> as it was.
refused() {
  local before after status=0
  before="$(cd "$1" && find . -printf '%p %s %T@\n' | sort)"
  "$assets" --small "$1" > /dev/null 2> "$work/errors.txt" || status=$?
  after="$(cd "$1" && find . -printf '%p %s %T@\n' | sort)"
  test "$status" -eq 1
  grep -qF "$2 exists and was not written by make_braxen_assets" "$work/errors.txt"
  test "$before" = "$after"
}

# Someone's models directory, and someone's clip beside nothing.
mkdir -p "$work/a/models/vae" "$work/b"
echo weights > "$work/a/models/vae/mine.safetensors"
refused "$work/a" "$work/a/models"
echo movie > "$work/b/clip.mp4"
refused "$work/b" "$work/b/clip.mp4"
# A symbolic link in place of the models directory is not the tool's either.
mkdir -p "$work/c"
ln -s "$work/a/models" "$work/c/models"
refused "$work/c" "$work/c/models"

# Its own output: written, then written again.
"$assets" --small "$work/d" > /dev/null
test -s "$work/d/clip.mp4"
test -s "$work/d/models/wan.safetensors"
test -s "$work/d/models/flash.safetensors"
"$assets" --small --clip 20x12x2 "$work/d" > /dev/null
test "$(ffprobe -v error -show_entries stream=width,height -select_streams v -of csv=p=0 "$work/d/clip.mp4")" = "20,12"
# Once the clip is replaced by another, it is no longer the tool's; nor is a models directory whose
# marker was removed.
echo movie > "$work/d/clip.mp4"
refused "$work/d" "$work/d/clip.mp4"
rm "$work/d/clip.mp4" "$work/d/models/.make_braxen_assets"
refused "$work/d" "$work/d/models"

# The hybrid's template folder in a bundle's resources: someone else's (or a link in its place) is
# refused before anything is written, also in the asset directory.
mkdir -p "$work/r/BraxenANE" "$work/s"
echo recipe > "$work/r/BraxenANE/recipe.json"
ln -s "$work/r/BraxenANE" "$work/s/BraxenANE"
for resources in "$work/r" "$work/s"; do
  before="$(cd "$work" && find r s -printf '%p %s %T@\n' | sort)"
  status=0
  "$assets" --clip 20x12x2 --resources "$resources" "$work/f" > /dev/null 2> "$work/errors.txt" || status=$?
  test "$status" -eq 1
  grep -qF "$resources/BraxenANE exists and was not written by make_braxen_assets" "$work/errors.txt"
  test "$before" = "$(cd "$work" && find r s -printf '%p %s %T@\n' | sort)"
  test ! -e "$work/f"
done
# The quick check's assets and the bicubic reference write no templates.
"$assets" --small --resources "$work/t" "$work/g" > /dev/null
test ! -e "$work/t"

# Usage errors: status 2.
for args in "" "--clip 20x12 $work/e" "--clip 0x12x2 $work/e" "--bogus $work/e" "$work/e extra" "--resources"; do
  status=0
  # shellcheck disable=SC2086
  "$assets" $args > /dev/null 2>&1 || status=$?
  test "$status" -eq 2
done
test ! -e "$work/e"
echo "make_braxen_assets: refuses what it did not write, rewrites its own output"
