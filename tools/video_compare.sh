# Comparisons of two movies frame by frame in decoded RGB, sourced by the video checks. The caller
# sets `work` to its directory: <name> stands for $work/<name>.mp4, decoded once into $work/<name>.rgb.
# Every comparison prints what it measured and returns its verdict as its own status (0: holds), so it
# gives the same answer under `set -e`, in an `if` or after `!`.

# rgb <name>: the decoded RGB frames of the movie, as one raw file.
rgb() {
  ffmpeg -v error -i "$work/$1.mp4" -map 0:v:0 -f rawvideo -pix_fmt rgb24 "$work/$1.rgb"
}

# differ <a> <b>: "<bytes> <differing bytes> <largest difference> <sum of differences>" between the
# decoded frames of two outputs; fails when either cannot be decoded or their sizes differ.
differ() {
  if [ ! -f "$work/$1.rgb" ]; then rgb "$1" || return 1; fi
  if [ ! -f "$work/$2.rgb" ]; then rgb "$2" || return 1; fi
  local bytes
  bytes="$(stat -c %s "$work/$1.rgb")" || return 1
  if [ "$(stat -c %s "$work/$2.rgb")" != "$bytes" ]; then
    echo "compare $1 / $2: decoded sizes differ" >&2
    return 1
  fi
  { cmp -l "$work/$1.rgb" "$work/$2.rgb" || true; } | awk -v bytes="$bytes" '
    function octal(s,   v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
    { d = octal($2) - octal($3); if (d < 0) d = -d; if (d > largest) largest = d; n++; sum += d }
    END { printf "%d %d %d %d\n", bytes, n, largest, sum }'
}

# measure <a> <b>: sets bytes, n, largest and sum (differ's four figures) in the caller's locals.
measure() {
  local figures
  figures="$(differ "$1" "$2")" || return 1
  read -r bytes n largest sum <<< "$figures"
  [ "$bytes" -gt 0 ]
}

# same <a> <b>: bit for bit.
same() {
  local bytes n largest sum
  measure "$1" "$2" || return 1
  echo "compare $1 / $2: $n of $bytes bytes differ, largest difference $largest"
  [ "$n" -eq 0 ]
}

# within <largest> <mean in hundredths>: the measured figures stay inside both limits.
within() {
  if [ "$largest" -gt "$1" ]; then return 1; fi
  [ $((sum * 100)) -le $((bytes * $2)) ]
}

# near <a> <b> <largest> <mean in hundredths>: no byte differs by more than <largest>, and the
# differences average at most <mean> hundredths of a level.
near() {
  local bytes n largest sum
  measure "$1" "$2" || return 1
  echo "compare $1 / $2: $n of $bytes bytes differ, largest difference $largest, mean $((sum * 100 / bytes))" \
       "hundredths (allowed: $3, $4 hundredths)"
  within "$3" "$4"
}

# far <a> <b> <largest> <mean in hundredths>: not near: some byte differs by more than <largest>, or the
# differences average more than <mean> hundredths of a level. A wrong model must be this far from the
# right one for `near` with the same limits to be able to tell them apart.
far() {
  local bytes n largest sum
  measure "$1" "$2" || return 1
  echo "compare $1 / $2: $n of $bytes bytes differ, largest difference $largest, mean $((sum * 100 / bytes))" \
       "hundredths (must exceed: $3 or $4 hundredths)"
  ! within "$3" "$4"
}

# apart <a> <b>: the differences average at least one level: a faint pattern over the whole picture.
apart() {
  local bytes n largest sum
  measure "$1" "$2" || return 1
  echo "compare $1 / $2: $n of $bytes bytes differ, largest difference $largest, mean $((sum * 100 / bytes))" \
       "hundredths (at least 100)"
  [ "$sum" -ge "$bytes" ]
}
