#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
#   ./test.sh          plain build (build/)
#   ./test.sh --asan   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   ./test.sh --tsan   ThreadSanitizer (build-tsan/), suppressions in scripts/tsan.supp
# Extra arguments after the mode are passed to ctest (for example -R rpc, or
# -L concurrency for the tests of threads, servers and child processes).
set -euo pipefail
cd "$(dirname "$0")"

build=build
options=()
case "${1:-}" in
  --asan) build=build-asan; options=(-DHP_ASAN=ON); shift ;;
  --tsan) build=build-tsan; options=(-DHP_TSAN=ON); shift ;;
esac

scripts/install-deps
if ((EUID != 0)); then
  echo "test.sh: the end-to-end tests create network namespaces and must run as root" >&2
  exit 1
fi
cmake -S . -B "$build" -G Ninja "${options[@]}" >/dev/null

# Sanitizer reports of every process go to files here. Children started
# through the tests' ChildProcess (the service, the registry agent,
# dev-platform) write theirs under children/<test program>/<test>, and that
# test fails; any report anywhere below fails the run as well, for processes
# started some other way.
reports=
if [[ $build != build ]]; then
  reports="$PWD/$build/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  log="log_path=$reports/report:log_exe_name=1"
  export ASAN_OPTIONS="$log${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="$log:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export TSAN_OPTIONS="$log:suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi

# Most tests wait on timers and on the processes they start rather than
# compute, so several run per core; under a sanitizer they compute several
# times as much, and one runs per core.
jobs=$(($(nproc) * 3))
[[ -z $reports ]] || jobs=$(nproc)
ctest=(ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs")
status=0
build_start=$SECONDS
if (($# == 0)); then
  # The whole suite: the fault tests take the longest, so they start as soon
  # as what they run is built, while the rest builds beside them at a lower
  # priority; their output follows the others'.
  ninja -C "$build" faults_tests registry_cut_test
  echo "test.sh: building what the fault tests run took $((SECONDS - build_start)) s; they start"
  faults_log="$build/fault-tests.log"
  "${ctest[@]}" -L faults >"$faults_log" 2>&1 &
  faults=$!
  if nice -n 19 ninja -C "$build"; then
    echo "test.sh: building $build took $((SECONDS - build_start)) s"
    "${ctest[@]}" -LE faults || status=$?
  else
    status=1
  fi
  wait "$faults" || status=1
  echo "==== the fault tests ($faults_log)"
  cat "$faults_log"
else
  ninja -C "$build"
  echo "test.sh: building $build took $((SECONDS - build_start)) s"
  "${ctest[@]}" "$@" || status=$?
fi

if [[ -n $reports ]] && [[ -n $(find "$reports" -type f -print -quit) ]]; then
  find "$reports" -type f | sort | while read -r f; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  echo "test.sh: sanitizer reports above (kept in $reports)" >&2
  status=1
fi
exit "$status"
