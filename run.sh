#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service in run/ (its
# working directory, holding serviceconf/ and receiving log/).
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps
cmake -S . -B build -G Ninja >/dev/null
ninja -C build highly_profitable

mkdir -p run/serviceconf
[[ -f run/serviceconf/highly_profitable.json ]] ||
  echo '{"LogLevel":"debug","FileLevel":"release"}' >run/serviceconf/highly_profitable.json

echo "run.sh: starting build/highly_profitable in run/"
echo "run.sh: this build loads serviceconf/highly_profitable.json and sets up its log;"
echo "run.sh: RPC serving, the registry agent and the simulated peers are not built yet."
cd run
exec ../build/highly_profitable
