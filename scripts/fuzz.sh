#!/usr/bin/env bash
# Runs every libFuzzer target for a while: scripts/fuzz.sh BUILD_DIR SECONDS FW_DIR.
# Each target works on a copy of its seeds under BUILD_DIR/work (libFuzzer adds what it
# finds to the first corpus folder it is given; nothing of it goes back to fuzz/corpus).
# The targets run side by side; a crash, leak, time-out or sanitizer report fails the run
# and leaves its input in BUILD_DIR/artifacts.
set -euo pipefail
build=$1
seconds=$2
fw=$3
root="$(cd "$(dirname "$0")/.." && pwd)"

rm -rf "$build/work" "$build/logs"
mkdir -p "$build/work" "$build/logs" "$build/artifacts"

targets=()
while read -r name; do
  [ -n "$name" ] || continue
  targets+=("$name")
  mkdir -p "$build/work/$name"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp "$root/fuzz/corpus/$name"/* "$build/work/$name/"; fi
done <"$build/fuzz/targets.txt"
# The image target also starts from the crafted images and the real firmware.
"$build/fuzz/fuzz_image_seeds" "$build/work/image" >/dev/null
cp "$fw/firmware.elf" "$fw/firmware.bin" "$build/work/image/"
# The scenario target also starts from the acceptance scenarios.
if [ -d "$build/work/scenario" ] && compgen -G "$root/scenarios/*.yaml" >/dev/null; then
  cp "$root"/scenarios/*.yaml "$build/work/scenario/"
fi

echo "fuzz: ${targets[*]}, ${seconds} s each, side by side"
pids=()
for t in "${targets[@]}"; do
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$build/work/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$build/logs/$t.log" | tail -1)
  corpus=$(find "$build/work/$t" -type f | wc -l)
  printf 'fuzz: %-8s %-6s %12s executions in %s s, corpus %s inputs\n' "$t" "$status" "${runs:-?}" "${secs:-?}" "$corpus"
  if [ "$status" = FAILED ]; then
    echo "fuzz: $t failed; the end of $build/logs/$t.log:" >&2
    tail -40 "$build/logs/$t.log" >&2
  fi
done
exit $failed
