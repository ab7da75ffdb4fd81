#!/usr/bin/env bash
# Runs the README's command blocks as a reader of a fresh clone would: every
# ```sh block, in order, from the repository's root, with the builds the
# README names. A block whose opening line is preceded by
#   <!-- readme: not run here (REASON) -->
# is left out (builds of other presets and the long runs that CI makes
# itself). Each block runs in a scratch directory that shows the repository's
# files, so what it writes stays out of the tree; the first block that fails
# fails the check, with its line number and output. First, the README must
# name every option each command's --help lists and give every fault kind
# its row: the help comes from the one table of options and of kinds.
#
#   run_examples.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "${1:?usage: run_examples.sh SOURCE_DIR}")
readme=$source_dir/README.md
limit=${README_BLOCK_TIME_LIMIT:-120}  # seconds for one block
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
  [ -e "$entry" ] && ln -s "$entry" "$work/$(basename "$entry")"
done

# The README is checked against the one table of options and of fault
# kinds: every option a command's --help lists is named, and every kind has
# its row in the table of kinds.
zetrosim=$source_dir/build/default/tools/zetrosim
missing=""
for command in run trace shell explore; do
  for option in $("$zetrosim" "$command" --help | grep -oE '^  --[a-z0-9-]+' | sort -u); do
    grep -qF -- "\`$option" "$readme" || missing+=" $command:$option"
  done
done
for kind in $("$zetrosim" run --help | sed -n '/^fault kinds/,/^$/p' | grep -oE '^  [a-z]+'); do
  grep -qF "| \`$kind\` |" "$readme" || missing+=" kind:$kind"
done
if [ -n "$missing" ]; then
  echo "FAIL: README.md does not name what the help lists:$missing"
  exit 1
fi

run=0
skipped=0
block=""
start=0
in_block=0
skip=0
previous=""
number=0
while IFS= read -r line || [ -n "$line" ]; do
  number=$((number + 1))
  if [ $in_block = 0 ]; then
    if [ "$line" = '```sh' ]; then
      in_block=1
      block=""
      start=$number
      case "$previous" in "<!-- readme: not run here"*) skip=1 ;; *) skip=0 ;; esac
    fi
    [ -n "$line" ] && previous=$line
    continue
  fi
  if [ "$line" = '```' ]; then
    in_block=0
    if [ $skip = 1 ]; then
      skipped=$((skipped + 1))
      continue
    fi
    echo "+ README.md line $start:"
    printf '%s\n' "$block" | sed 's/^/    /'
    if ! (cd "$work" && timeout -k 5 "$limit" bash -euo pipefail -c "$block") >"$work/.out" 2>&1; then
      tail -40 "$work/.out"
      echo "FAIL: the block at README.md line $start did not run as written"
      exit 1
    fi
    run=$((run + 1))
    continue
  fi
  block+="$line"$'\n'
done <"$readme"
echo "PASS: $run blocks of README.md ran as written, $skipped left to CI's own stages"
