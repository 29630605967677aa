#!/usr/bin/env bash
# The objects compiled for one instruction set (<family>_avx2.cpp.o, <family>_avx512.cpp.o) must not
# define a weak function that uses instructions of that set (VEX or EVEX encoded, any ymm/zmm use).
# Such a function is an inline function of some header, compiled once more with the wider
# instruction set; the linker keeps one copy of it for the whole library, possibly this one, and a
# processor without that set would then fault in code that never checked for it.
#   tools/check_kernel_forms.sh <object>...   (other objects are ignored; an argument may also be a
#   ;-separated list, as CMake hands a target's objects over)
set -euo pipefail
checked=0
failed=0
objects=()
for arg in "$@"; do
  IFS=';' read -r -a parts <<< "$arg"
  objects+=("${parts[@]}")
done
for obj in "${objects[@]}"; do
  case "$obj" in *_avx2.cpp.o | *_avx512.cpp.o) ;; *) continue ;; esac
  checked=$((checked + 1))
  weak="$(nm --defined-only "$obj" | awk '$2 == "W" || $2 == "u" { print $3 }')"
  [ -n "$weak" ] || continue
  offenders="$(objdump -d --no-show-raw-insn "$obj" | awk -v list="$weak" '
    BEGIN { n = split(list, names, "\n"); for (i = 1; i <= n; i++) weak[names[i]] = 1 }
    /^[0-9a-f]+ <.*>:$/ { name = $2; sub(/^</, "", name); sub(/>:$/, "", name); current = (name in weak) ? name : ""; next }
    current != "" && ($0 ~ /%[xyz]mm/ && $0 ~ /\tv[a-z]/ || $0 ~ /%[yz]mm/) { print current; current = "" }')"
  if [ -n "$offenders" ]; then
    echo "$obj: weak functions with instructions of its set (move what they come from out of the file):"
    echo "$offenders" | sed 's/^/  /'
    failed=1
  fi
done
echo "checked $checked instruction-set objects"
test "$checked" -gt 0
test "$failed" -eq 0
