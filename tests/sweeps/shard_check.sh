#!/usr/bin/env bash
# Sharded explorations and sweeps, from the outside:
#   - scripts/seed-shard: for every shard count 1..7 and range sizes 0..20,
#     the shards, in order, cover the range exactly once in contiguous
#     blocks whose sizes differ by one at most;
#   - 12 explored seeds in 5 shards, merged, add up to the one unsharded run
#     of the same seeds (seeds, interleavings, requests);
#   - merge refuses a missing shard, a repeated one and one of another
#     range, and carries a failed shard's replay line through;
#   - 7 single-thread runs of scripts/seed-sweep in 3 shards merge.
#
#   shard_check.sh REPOSITORY ZETROSIM WORKDIR
set -uo pipefail
repo=$1 zetrosim=$2 work=$3
scripts=$repo/scripts
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for n in 1 2 3 4 5 6 7; do
  for count in $(seq 0 20); do
    for first in 1 1000; do
      next=$first small=$count large=0
      for k in $(seq 1 "$n"); do
        read -r from size <<<"$("$scripts/seed-shard" "$k/$n" "$first" "$count")"
        [ "$from" -eq "$next" ] || fail "shard $k/$n of $first+$count starts at $from, not $next"
        next=$((from + size))
        [ "$size" -lt "$small" ] && small=$size
        [ "$size" -gt "$large" ] && large=$size
      done
      [ "$next" -eq $((first + count)) ] || fail "$n shards of $first+$count end at $next"
      [ $((large - small)) -le 1 ] || fail "$n shards of $first+$count: sizes $small..$large"
    done
  done
done
"$scripts/seed-shard" 4/3 1 10 >/dev/null 2>&1 && fail "seed-shard took shard 4 of 3"
"$scripts/seed-shard" 0/3 1 10 >/dev/null 2>&1 && fail "seed-shard took shard 0 of 3"

# Short seeds (no resets, two phases): what is checked is the split, not the
# explorer.
explore=(--reset-rate=0 --phases=2 --seed=3 --seeds=12)
for k in 1 2 3 4 5; do
  "$scripts/explore-shard" run "$k/5" "$zetrosim" "${explore[@]}" >"$work/explore-$k.txt" ||
    fail "explore shard $k/5 failed"
done
merged=$("$scripts/explore-shard" merge "$work"/explore-*.txt) || fail "merge of 5 explore shards failed"
whole=$("$zetrosim" explore "${explore[@]}")
whole_line=$(grep '^explored' <<<"$whole")
read -r _ seeds _ _ _ interleavings _ <<<"$whole_line"
requests=$(sed -n 's/.* \([0-9]*\) requests,.*/\1/p' <<<"$whole_line")
expected="explore-shard: 5 shards of seeds 3+12: $seeds seeds run, $interleavings interleavings, $requests requests, 0 failed"
grep -qxF "$expected" <<<"$merged" || fail "merged: $(head -1 <<<"$merged"), unsharded: $expected"
[ "$seeds" = 12 ] || fail "the unsharded run explored $seeds seeds"

"$scripts/explore-shard" merge "$work"/explore-{1,2,4,5}.txt >/dev/null 2>&1 && fail "merge took 4 of 5 shards"
"$scripts/explore-shard" merge "$work"/explore-{1,2,3,3,4,5}.txt >/dev/null 2>&1 && fail "merge took shard 3 twice"
"$scripts/explore-shard" run 2/5 "$zetrosim" --reset-rate=0 --phases=2 --seed=3 --seeds=13 >"$work/other.txt"
"$scripts/explore-shard" merge "$work"/explore-{1,3,4,5}.txt "$work/other.txt" >/dev/null 2>&1 &&
  fail "merge took a shard of another range"
sed -e 's/^shard 4\/5: PASS$/shard 4\/5: FAIL/' -e '/^result:/i replay: zetrosim explore --seed=99 --seeds=1' \
  "$work/explore-4.txt" >"$work/failed-4.txt"
failed=$("$scripts/explore-shard" merge "$work"/explore-{1,2,3,5}.txt "$work/failed-4.txt")
[ $? -eq 1 ] || fail "merge passed a failed shard"
grep -qxF "replay: zetrosim explore --seed=99 --seeds=1" <<<"$failed" || fail "merge lost the replay line"

for k in 1 2 3; do
  "$scripts/seed-sweep" --shard "$k/3" "$zetrosim" single 7 1 2 >"$work/sweep-$k.txt" || fail "sweep shard $k/3 failed"
done
merged=$("$scripts/explore-shard" merge "$work"/sweep-*.txt) || fail "merge of 3 sweep shards failed"
grep -q '^explore-shard: 3 shards of seeds 1+7: 7 seeds run' <<<"$merged" || fail "sweep merge: $merged"

[ "$failures" -eq 0 ] || exit 1
echo "shard check: passed"
