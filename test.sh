#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
#   ./test.sh          plain build (build/)
#   ./test.sh --asan   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   ./test.sh --tsan   ThreadSanitizer (build-tsan/)
# Extra arguments after the mode are passed to ctest (for example -R rpc).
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
ninja -C "$build"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j2 "$@"
