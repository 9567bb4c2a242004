#!/bin/sh
# Runs promtool with the given arguments. Without it the check fails rather
# than being skipped: rules nobody checked must not pass for checked ones.
if ! command -v promtool >/dev/null 2>&1; then
  echo "promtool not found: it comes with Debian's prometheus package (scripts/install-deps installs it)" >&2
  exit 1
fi
exec promtool "$@"
