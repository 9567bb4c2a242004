#!/usr/bin/env bash
# Runs the whole service locally: installs what is missing, builds, starts the
# registry agent, the simulated peers (dev-platform) and the service in run/,
# waits until the service is registered and says what to try. Ctrl-C stops
# everything, the service draining first.
#
#   ./run.sh [--netns] [--instances N] [--build-dir DIR] [--run-dir DIR]
#
# --netns does the same inside a private network namespace (only loopback, so
# nothing listens on this machine's interfaces) and opens a shell there, with
# hpctl on the PATH; leaving the shell stops everything. Needs root.
# --instances N starts N instances of the service on the one registry agent
# and dev-platform; they share the users (hpctl owner USER names a user's).
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  echo "usage: ./run.sh [--netns] [--instances N] [--build-dir DIR] [--run-dir DIR]" >&2
  exit 2
}

netns= inside= build=build rundir=run instances=1
while (($#)); do
  case $1 in
    --netns) netns=1; shift ;;
    --instances) (($# >= 2)) && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage; instances=$2; shift 2 ;;
    --inside-netns) inside=1; shift ;;  # run.sh calling itself inside the namespace
    --build-dir) (($# >= 2)) || usage; build=$2; shift 2 ;;
    --run-dir) (($# >= 2)) || usage; rundir=$2; shift 2 ;;
    *) usage ;;
  esac
done

if [[ -z $inside ]]; then
  scripts/install-deps
  cmake -S . -B "$build" -G Ninja >/dev/null
  ninja -C "$build" highly_profitable dev-platform hpctl dev-registry
  if [[ $netns ]]; then
    exec scripts/netns-run "$0" --netns --inside-netns --instances "$instances" --build-dir "$build" --run-dir "$rundir"
  fi
fi

hpctl="$build/hpctl"
[[ -z $netns ]] || hpctl=hpctl
mkdir -p "$rundir"
rm -f "$rundir/ready"
# In the background, dev-platform-up ignores Ctrl-C: it is told with SIGTERM.
scripts/dev-platform-up --build "$build" --instances "$instances" "$rundir" &
up=$!
trap 'kill -TERM "$up" 2>/dev/null || true' INT TERM

until [[ -e $rundir/ready ]]; do
  if ! kill -0 "$up" 2>/dev/null; then
    wait "$up" && status=0 || status=$?
    if ((status == 0)); then
      echo "run.sh: stopped before the service was up"
      exit 0
    fi
    echo "run.sh: the platform did not start (status $status); see the logs in $rundir/" >&2
    exit 1
  fi
  sleep 0.2
done

cat <<EOF

run.sh: highly_profitable is registered and serving. Walk user 1001 through the stages:
  $hpctl hello world
  $hpctl get 1001         # the user's view: current stage (Schedule) and every stage
  $hpctl activate 1001    # buys the current stage's product: paid rewards, tasks created
  $hpctl finish 1001      # finishes the stage's tasks in the simulated task service
  $hpctl claim 1001       # claims the stage's award and moves on to the next stage
  $hpctl inventory 1001   # everything the simulated inventory granted the user
  $hpctl owner 1001       # the instance that owns the user (with --instances N); call any with --addr HOST:PORT
Logs: $rundir/highly_profitable.log, $rundir/dev-platform.log, $rundir/log/highly_profitable/
Stored records: $rundir/dev-platform.sqlite (rm -rf $rundir to start over)
EOF

if [[ $netns ]]; then
  echo "This shell runs in the namespace; leave it (exit or Ctrl-D) to stop everything."
  PATH="$(cd "$build" && pwd):$PATH" PS1='[hp netns] \w\$ ' bash --norc -i || true
  kill -TERM "$up" 2>/dev/null || true
else
  echo "Following the service's output; Ctrl-C stops everything."
  echo
  tail -n +1 -f "$rundir/highly_profitable.log" &
  follow=$!
fi

# The trap interrupts wait: wait again until dev-platform-up has stopped everything.
while kill -0 "$up" 2>/dev/null; do wait "$up" || true; done
wait "$up" && status=0 || status=$?
[[ -z ${follow:-} ]] || kill "$follow" 2>/dev/null || true
echo "run.sh: stopped (status $status)"
exit "$status"
