#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build on its seed corpus, as many at once
# as there are cores (DBS_FUZZ_JOBS), with a fixed seed (DBS_FUZZ_SEED,
# default 1) so that a finding can be repeated.
# Usage: fuzz.sh BUILD_DIR [SECONDS]
#   SECONDS is each target's time. Without it the targets share a budget of
#   DBS_FUZZ_BUDGET wall-clock seconds (default 180) over the cores, each
#   running between 5 and 20 seconds, so that the run stays short on a small
#   machine as targets are added.
# Beside a target's seed corpus fuzz/corpus/<name>/ it may have:
#   fuzz/corpus/<name>.dict     a libFuzzer dictionary
#   fuzz/corpus/<name>.options  more libFuzzer options, one "name = value" a
#                               line ("#" starts a comment; a "[libfuzzer]"
#                               section header is allowed, other sections
#                               are skipped)
# A finding is kept in BUILD_DIR/fuzz-findings/.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
list="$build/fuzzers.txt"
[ -s "$list" ] || { echo "no fuzz targets"; exit 0; }

mapfile -t targets < <(grep -v '^$' "$list")
count=${#targets[@]}
parallel=${DBS_FUZZ_JOBS:-$(nproc)}
[ "$parallel" -le "$count" ] || parallel=$count
if [ $# -ge 2 ] && [ -n "$2" ]; then
  seconds=$2
else
  seconds=$(( ${DBS_FUZZ_BUDGET:-180} * parallel / count ))
  [ "$seconds" -ge 5 ] || seconds=5
  [ "$seconds" -le 20 ] || seconds=20
fi

trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  printf '%s' "${s%"${s##*[![:space:]]}"}"
}

# Prints the libFuzzer flags of a target's options file, one a line.
option_flags() {
  local section=libfuzzer line
  while IFS= read -r line || [ -n "$line" ]; do
    line=$(trim "${line%%#*}")
    [ -n "$line" ] || continue
    if [[ $line =~ ^\[(.*)\]$ ]]; then
      section=${BASH_REMATCH[1]}
    elif [ "$section" = libfuzzer ]; then
      local key
      key=$(trim "${line%%=*}")
      echo "-${key#-}=$(trim "${line#*=}")"
    fi
  done <"$1"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz-findings"
mkdir -p "$findings"
status=0
declare -A running=()

# Waits for one running target and reports it when it failed.
reap_one() {
  local pid name
  if wait -n -p pid; then
    unset "running[$pid]"
    return
  fi
  name=${running[$pid]}
  unset "running[$pid]"
  status=1
  echo "FUZZ FAILED: $name (findings in $findings)"
  tail -n 40 "$work/$name.log"
}

for name in "${targets[@]}"; do
  exe=$(find "$build/fuzz" -name "$name" -type f -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "FUZZ FAILED: $name is not built"
    status=1
    continue
  fi
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  flags=()
  [ -f "$root/fuzz/corpus/$name.dict" ] && flags+=("-dict=$root/fuzz/corpus/$name.dict")
  [ -f "$root/fuzz/corpus/$name.options" ] &&
    mapfile -t -O ${#flags[@]} flags < <(option_flags "$root/fuzz/corpus/$name.options")
  "$exe" -seed="${DBS_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix="$findings/$name-" "${flags[@]}" "$corpus" \
    >"$work/$name.log" 2>&1 &
  running[$!]=$name
  while [ ${#running[@]} -ge "$parallel" ]; do reap_one; done
done
while [ ${#running[@]} -gt 0 ]; do reap_one; done
[ $status -eq 0 ] && echo "fuzz: $count targets ran ${seconds}s each, $parallel at a time, without a finding"
exit $status
