#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time on its seed
# corpus, several at once, with a fixed seed (DBS_FUZZ_SEED, default 1) so
# that a finding can be repeated. Usage: fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
list="$build/fuzzers.txt"
[ -s "$list" ] || { echo "no fuzz targets"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
pids=()
names=()
parallel=$(nproc)
while read -r name; do
  [ -n "$name" ] || continue
  exe=$(find "$build/fuzz" -name "$name" -type f -perm -u+x | head -n 1)
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  # A target's dictionary, when it has one, sits beside its corpus.
  dict=()
  [ -f "$root/fuzz/corpus/$name.dict" ] && dict=(-dict="$root/fuzz/corpus/$name.dict")
  # fuzz/<name>.options: extra libFuzzer flags of one target (e.g. -max_len),
  # one a line; blank lines and lines starting with # are skipped.
  opts=()
  if [ -f "$root/fuzz/$name.options" ]; then
    while read -r line; do
      case "$line" in ''|'#'*) ;; *) opts+=("$line") ;; esac
    done <"$root/fuzz/$name.options"
  fi
  "$exe" -seed="${DBS_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    ${dict[@]+"${dict[@]}"} ${opts[@]+"${opts[@]}"} "$corpus" \
    >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
  if [ ${#pids[@]} -ge "$parallel" ]; then
    for i in "${!pids[@]}"; do
      if ! wait "${pids[$i]}"; then status=1; echo "FUZZ FAILED: ${names[$i]}"; tail -n 40 "$work/${names[$i]}.log"; fi
    done
    pids=(); names=()
  fi
done <"$list"
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; echo "FUZZ FAILED: ${names[$i]}"; tail -n 40 "$work/${names[$i]}.log"; fi
done
[ $status -eq 0 ] && echo "fuzz: every target ran ${seconds}s without a finding"
exit $status
