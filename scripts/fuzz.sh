#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build-fuzz/, HP_FUZZ=ON)
# and runs each for SECONDS seconds on a scratch copy of its seed corpus, so
# the corpus in the tree stays as it is. Prints executions, executions per
# second and the outcome per target; inputs that crashed are kept under
# build-fuzz/crashes/<target>/. Exits non-zero when any target crashed.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     targets: the names in fuzz/corpus/
set -euo pipefail

usage="usage: scripts/fuzz.sh SECONDS [TARGET...]"
seconds=${1:?$usage}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "$usage" >&2; exit 2; }
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
if (($# > 0)); then
  targets=("$@")
else
  targets=(frame msgpack json gateway monitor_path config activity_config batch_gensql batch_raw journal_file relay_route)
fi
for t in "${targets[@]}"; do
  [[ -d $root/fuzz/corpus/$t ]] || { echo "unknown target: $t" >&2; exit 2; }
done

"$root/scripts/install-deps" fuzz
mkdir -p "$build"
build_start=$SECONDS
if ! { timeout 300 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${HP_FUZZ_CXX:-clang++-14}" \
         -DHP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" &&
       timeout 3600 ninja -C "$build" -j2 "${targets[@]/#/fuzz_}"; } >"$build/fuzz-build.log" 2>&1; then
  tail -n 30 "$build/fuzz-build.log" >&2
  echo "build failed; full log: $build/fuzz-build.log" >&2
  exit 2
fi
echo "fuzz.sh: building ${#targets[@]} targets took $((SECONDS - build_start)) s"

work=$(mktemp -d "${TMPDIR:-/tmp}/hp-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
printf '%-16s %8s %12s %9s  %s\n' target seconds executions exec/s result
for t in "${targets[@]}"; do
  dir=$work/$t
  mkdir -p "$dir/corpus" "$dir/crashes"
  cp -r "$root/fuzz/corpus/$t/." "$dir/corpus/"
  rc=0
  # TMPDIR: scratch files a target makes go where they are cleaned up.
  (cd "$dir" && TMPDIR=$dir timeout -k 10 $((seconds + 120)) "$build/fuzz/fuzz_$t" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 -artifact_prefix="$dir/crashes/" corpus) \
    >"$dir/log" 2>&1 || rc=$?
  # The last status line ("#<runs> ... exec/s: <n>") holds the figures, crash or not.
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -n 1 || true)
  runs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")
  rate=$(sed -nE 's/.*exec\/s: ([0-9]+).*/\1/p' <<<"$last")
  result=ok
  if ((rc != 0)) || [[ -n $(ls -A "$dir/crashes") ]]; then
    result="CRASHED (exit $rc)"
    status=1
    mkdir -p "$build/crashes/$t"
    cp -r "$dir/crashes/." "$build/crashes/$t/" 2>/dev/null || true
    cp "$dir/log" "$build/crashes/$t/log"
  fi
  printf '%-16s %8s %12s %9s  %s\n' "$t" "$seconds" "${runs:-?}" "${rate:-?}" "$result"
  if ((rc != 0)); then
    grep -E 'ERROR|property failed|SUMMARY|^artifact_prefix|Test unit written' "$dir/log" | head -n 8 | sed 's/^/    /' || true
    echo "    inputs and log: $build/crashes/$t/"
  fi
done
exit $status
