#!/usr/bin/env bash
# The kernel forms' check (check_kernel_forms.sh) on objects compiled without optimisation: at -O0
# the compiler emits every inline function a form file calls as a weak copy of its own, where an
# optimised build inlines it and leaves nothing behind, so a form file that leans on some header's
# inline code passes the optimised check yet breaks a Debug build on older processors.
#   tools/check_kernel_forms_unoptimised.sh <build dir>
# Compiles the <family>_avx2.cpp / _avx512.cpp files of the engine library and of the image library
# with the build's own commands (from its compile_commands.json) at -O0 into a temporary directory,
# runs the check on them and removes the directory again.
set -euo pipefail
build="$1"
commands="$build/compile_commands.json"
test -f "$commands"
checker="$(dirname "$0")/check_kernel_forms.sh"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/kernel-forms-O0.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# One line per form file of the two libraries: directory, then command.
jq -r '.[] | select(.output // .command | test("(ombrel2_engine|ombrel2_image)\\.dir/"))
           | select(.file | test("_avx(2|512)\\.cpp$"))
           | "\(.directory)\t\(.command)"' "$commands" > "$scratch/commands.tsv"
test -s "$scratch/commands.tsv"
n=0
while IFS=$'\t' read -r dir cmd; do
  n=$((n + 1))
  # The build's command with its optimisation level replaced and the object sent to the scratch
  # directory, under the same file name (the check goes by it).
  out="$(sed -E 's/.* -o ([^ ]+) .*/\1/' <<< "$cmd")"
  object="$scratch/$n/$(basename "$out")"
  mkdir -p "$scratch/$n"
  cmd="$(sed -E -e 's/ -O([0-9sgz]|fast)( |$)/ -O0\2/g' -e "s# -o [^ ]+ # -o $object #" <<< "$cmd")"
  printf '%s\t%s\n' "$dir" "$cmd"
done < "$scratch/commands.tsv" > "$scratch/unoptimised.tsv"
# Two compilers at a time: the machine is shared with the rest of the test run.
while IFS=$'\t' read -r dir cmd; do
  printf 'cd %q && %s\n' "$dir" "$cmd"
done < "$scratch/unoptimised.tsv" | xargs -P 2 -I{} -d '\n' bash -c '{}'
objects=()
while IFS= read -r -d '' object; do objects+=("$object"); done < <(find "$scratch" -name '*.o' -print0)
test "${#objects[@]}" -eq "$n"
bash "$checker" "${objects[@]}"
