#!/usr/bin/env bash
# Installs the npm package "consul" (a pinned release) under DIR for the
# compatibility test, once per build tree. Never fails: without node or npm,
# or when the registry cannot be reached, the test that needs the package
# skips and says why (DIR/install.log keeps npm's words).
#   install_npm_consul.sh DIR
set -uo pipefail
dir=$1
version=2.0.1
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node or npm not found: the npm client's compatibility test will be skipped"
  exit 0
fi
mkdir -p "$dir"
installed=$(node -p "require('$dir/node_modules/consul/package.json').version" 2>/dev/null)
if [[ $installed == "$version" ]]; then
  echo "npm package consul $version already installed in $dir"
  exit 0
fi
if timeout 300 npm install --prefix "$dir" --no-audit --no-fund --no-save "consul@$version" >"$dir/install.log" 2>&1; then
  echo "installed npm package consul $version in $dir"
else
  echo "could not install npm package consul $version (see $dir/install.log): the npm client's test will be skipped"
fi
exit 0
