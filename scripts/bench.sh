#!/usr/bin/env bash
# Measures the service against this machine's ceiling and against nginx, in
# one run inside a private network namespace:
#   1. native SayHello: the service and frame-echo at 1x1, 64x16 and 512x4
#      (connections x calls in flight);
#   2. GetHighlyProfitableActivity over 10,000 cached users, same shapes, then
#      three rounds at 64x16 of SayHello, those views and one single cached
#      user's views, back to back;
#   3. the HTTP gateway's SayHello and nginx serving a body of the same size,
#      both under wrk with the same connections and duration;
#   4. first loads of new users through the simulated peers, 1 to 64 callers;
#   5. resident memory per cached user, over 200,000 users;
#   6. the service's thread count before and after the sustained runs;
#   7. one, two and three instances behind random choice, a forwarded call's
#      CPU and heap allocations at the instance that relays it against a
#      direct view's, and the capacity of N instances projected from them.
# The service runs with bench/alloc-count preloaded, so that each load run
# also tells the service's heap allocations per call.
# Prints one table and a last line with the main ratios. Figures drift
# between runs and machines: compare only within one run.
#
#   scripts/bench.sh [--build DIR] [--seconds S] [--only instances]
#
# --seconds  measured seconds of each load run (default 3; one more of warm-up)
# --only instances  runs the instances' measurements alone (after the views' warm-up)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=$root/build
seconds=3
only=
while (($#)); do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: scripts/bench.sh [--build DIR] [--seconds S] [--only instances]" >&2; exit 2 ;;
  esac
done
[[ -z $only || $only == instances ]] || { echo "bench.sh: --only takes: instances" >&2; exit 2; }

if [[ ${HP_IN_NETNS:-} != 1 ]]; then
  "$root/scripts/install-deps" bench
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  ninja -C "$build" highly_profitable dev-registry dev-platform hpctl hp-load frame-echo alloc-count
  exec "$root/scripts/netns-run" "$0" --build "$build" --seconds "$seconds" ${only:+--only "$only"}
fi

for tool in nginx wrk ss curl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench.sh: $tool is missing" >&2; exit 1; }
done

say() { echo "bench: $*" >&2; }
cores=$(nproc)
tick=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/hp-bench.XXXXXX)
chmod 755 "$work"  # nginx's workers read its files as an unprivileged user
results=$work/results.jsonl
platform_pid= echo_pid= nginx_pid= extra_pids=()

cleanup() {
  local p
  for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null
  [[ -n $echo_pid ]] && kill "$echo_pid" 2>/dev/null
  if [[ -n $platform_pid ]]; then
    kill -TERM "$platform_pid" 2>/dev/null || true
    wait "$platform_pid" 2>/dev/null || true  # its status is not the run's
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# record KEY JSON: one measured figure set for the table.
record() { echo "{\"key\":\"$1\",\"data\":$2}" >>"$results"; }

# CPU time (user + system, in clock ticks) of processes (PID[,PID...]) and
# their children.
cpu_ticks() {
  local p
  for p in ${1//,/ }; do
    echo "$p"
    pgrep -P "$p" || true
  done | while read -r p; do cat "/proc/$p/stat" 2>/dev/null; done | awk '{s += $14 + $15} END {print s + 0}'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# Heap allocations of processes (PID[,PID...]) so far, as counted by
# alloc-count (written every 100 ms, so read after a pause); nothing when one
# is not counted.
allocs() {
  local p n total=0
  sleep 0.2
  for p in ${1//,/ }; do
    n=$(cat "$work/alloc/$p" 2>/dev/null) || return 0
    [[ -n $n ]] || return 0
    total=$((total + n))
  done
  echo "$total"
}

# load KEY PID[,PID...] ADDR HP-LOAD-ARGS...: one hp-load run, with the
# servers' CPU time and heap allocations.
load() {
  local key=$1 pid=$2 addr=$3 before out allocs_before
  shift 3
  allocs_before=$(allocs "$pid")
  before=$(cpu_ticks "$pid")
  local started=$(date +%s%N)
  out=$("$build/hp-load" --addr "$addr" --json "$@")
  local wall=$(($(date +%s%N) - started)) ticks=$(($(cpu_ticks "$pid") - before)) counted=
  [[ -n $allocs_before ]] && counted=",\"allocs\":$(($(allocs "$pid") - allocs_before))"
  record "$key" "{\"load\":$out,\"cpu_ticks\":$ticks,\"wall_ns\":$wall$counted}"
  say "$key: $out"
}

# --- the platform and the service --------------------------------------------
mkdir -p "$work/run/serviceconf" "$work/alloc"
cp "$root/tools/dev-platform/sandbox/serviceconf/"*.json "$work/run/serviceconf/"
printf '{"LogLevel":"release","FileLevel":"release"}\n' >"$work/run/serviceconf/highly_profitable.json"
HP_ALLOC_COUNT_DIR=$work/alloc LD_PRELOAD=$build/bench/alloc-count/liballoc-count.so \
  "$root/scripts/dev-platform-up" --build "$build" "$work/run" >"$work/platform.log" 2>&1 &
platform_pid=$!
for ((i = 0; i < 600; i++)); do
  [[ -e $work/run/ready ]] && break
  kill -0 "$platform_pid" 2>/dev/null || { cat "$work/platform.log" >&2; exit 1; }
  sleep 0.1
done
[[ -e $work/run/ready ]] || { say "the platform did not start within 60 s"; cat "$work/platform.log" >&2; exit 1; }
svc_pid=$(sed -n 's/.*started highly_profitable (pid \([0-9]*\).*/\1/p' "$work/platform.log")
svc_port=$(ss -Hltnp | awk -v pid="pid=$svc_pid," '$0 ~ pid {n = split($4, a, ":"); print a[n]}' | sort -n | head -1)
svc=127.0.0.1:$svc_port
say "service pid $svc_pid on $svc"

"$build/frame-echo" --port 7400 --threads "$cores" &
echo_pid=$!
ceiling=127.0.0.1:7400
for ((i = 0; i < 100; i++)); do (exec 3<>/dev/tcp/127.0.0.1/7400) 2>/dev/null && break; sleep 0.1; done

# settled: waits (at most 120 s) until the record writes that first loads
# leave behind are done, so that they do not weigh on the next measurement.
settled() {
  local i pending
  for ((i = 0; i < 1200; i++)); do
    pending=$(curl -sf "http://127.0.0.1:$((svc_port + 1000))/metrics" |
      awk '/^hp_highly_profitable_background_pending / {print $2}')
    [[ $pending == 0 ]] && return 0
    sleep 0.1
  done
  say "background work still pending after 120 s: $pending"
}

shapes=("1 1" "64 16" "512 4")
run=(--duration "$seconds" --warmup 1)

get=(--method GetHighlyProfitableActivity --users 10000 --user-base 1000000)
if [[ -z $only ]]; then
# --- 1. native SayHello --------------------------------------------------------
for shape in "${shapes[@]}"; do
  read -r c k <<<"$shape"
  load "hello.service.${c}x$k" "$svc_pid" "$svc" --connections "$c" --inflight "$k" "${run[@]}"
  load "hello.ceiling.${c}x$k" "$echo_pid" "$ceiling" --connections "$c" --inflight "$k" "${run[@]}"
done

# --- 2. the activity on cached users -----------------------------------------
load "get.warm" "$svc_pid" "$svc" --connections 64 --inflight 1 --each-once --duration 120 "${get[@]}"
settled
for shape in "${shapes[@]}"; do
  read -r c k <<<"$shape"
  load "get.service.${c}x$k" "$svc_pid" "$svc" --connections "$c" --inflight "$k" "${run[@]}" "${get[@]}"
done
# The views against SayHello, and one hot user's views (every call views the
# same cached user) against many users', in rounds of the three back to back:
# a shared machine's speed drifts over a run, so a ratio is taken from
# figures measured seconds apart, and the median of the rounds is judged.
for round in 1 2 3; do
  load "round.hello.$round" "$svc_pid" "$svc" --connections 64 --inflight 16 "${run[@]}"
  load "round.get.$round" "$svc_pid" "$svc" --connections 64 --inflight 16 "${run[@]}" "${get[@]}"
  load "round.hot.$round" "$svc_pid" "$svc" --connections 64 --inflight 16 "${run[@]}" \
    --method GetHighlyProfitableActivity --user 1000000
done

# --- 3. HTTP gateway against nginx --------------------------------------------
cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"Name":"abc"}'
wrk.headers["Rpc-Service-Path"] = "highly_profitable"
wrk.headers["Rpc-Service-Method"] = "SayHello"
wrk.headers["Rpc-Serialize-Type"] = "1"
EOF
body=$(curl -sf -X POST -H 'Rpc-Service-Path: highly_profitable' -H 'Rpc-Service-Method: SayHello' \
  -H 'Rpc-Serialize-Type: 1' --data '{"Name":"abc"}' "http://$svc/")
mkdir -p "$work/www" "$work/nginx/logs"
printf '%s' "$body" >"$work/www/hello"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $cores;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:7500 reuseport backlog=4096;
    root $work/www;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for ((i = 0; i < 100; i++)); do curl -sf -o /dev/null http://127.0.0.1:7500/hello && break; sleep 0.1; done

# wrk_run KEY PID URL ARGS...: requests per second and latency from wrk.
wrk_run() {
  local key=$1 pid=$2 url=$3 before out
  shift 3
  before=$(cpu_ticks "$pid")
  out=$(wrk -t1 -c64 -d"${seconds}s" --latency "$@" "$url")
  local rps p50 p99 cpu
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  cpu=$(( $(cpu_ticks "$pid") - before ))
  record "$key" "{\"rps\":$rps,\"p50\":\"$p50\",\"p99\":\"$p99\",\"cpu_ticks\":$cpu,\"seconds\":$seconds}"
  say "$key: $rps requests/s p50 $p50 p99 $p99"
}
wrk_run http.service "$svc_pid" "http://$svc/" -s "$work/post.lua"
wrk_run http.nginx "$nginx_pid" "http://127.0.0.1:7500/hello"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=

# --- 4. first loads ------------------------------------------------------------
base=2000000
for callers in 1 4 16 64; do
  load "first.$callers" "$svc_pid" "$svc" --connections "$callers" --inflight 1 --each-once --duration 120 \
    --method GetHighlyProfitableActivity --users 5000 --user-base "$base"
  base=$((base + 5000))
  settled
done

# --- 5. memory per cached user -------------------------------------------------
rss_before=$(rss_kib "$svc_pid")
load "memory.load" "$svc_pid" "$svc" --connections 64 --inflight 1 --each-once --duration 240 \
  --method GetHighlyProfitableActivity --users 200000 --user-base 3000000
settled
rss_after=$(rss_kib "$svc_pid")
record memory "{\"rss_before_kib\":$rss_before,\"rss_after_kib\":$rss_after,\"users\":200000}"

# --- 6. threads ----------------------------------------------------------------
threads_before=$(threads "$svc_pid")
load "hello.sustained" "$svc_pid" "$svc" --connections 64 --inflight 16 --duration 10 --warmup 1
record threads "{\"before\":$threads_before,\"after\":$(threads "$svc_pid")}"

fi  # [[ -z $only ]]

# --- 7. instances behind random choice ------------------------------------------
# More instances on the same registry and peers; hp-load's connections go to
# each in turn, so most calls reach a user's non-owner and are relayed to the
# owner. On this machine all instances share its cores: the projected rows
# tell what N instances on N machines would give, from the measured CPU of a
# direct view and of a relayed one.
if [[ -n $only ]]; then
  load "get.warm" "$svc_pid" "$svc" --connections 64 --inflight 1 --each-once --duration 120 "${get[@]}"
  settled
fi
# start_instance DIR: another instance; sets new_pid and new_addr once every
# instance's view lists it.
start_instance() {
  local dir=$work/$1 count=$2 i port
  mkdir -p "$dir/serviceconf"
  cp "$work/run/serviceconf/"*.json "$dir/serviceconf/"
  (cd "$dir" && HP_ALLOC_COUNT_DIR=$work/alloc LD_PRELOAD=$build/bench/alloc-count/liballoc-count.so \
    exec setpriv --pdeathsig KILL -- "$build/highly_profitable" >"$dir.log" 2>&1) &
  new_pid=$!
  extra_pids+=("$new_pid")
  for ((i = 0; i < 300; i++)); do
    "$build/hpctl" owner 0 2>/dev/null | grep -q "\"Instances\": $count" && break
    sleep 0.1
  done
  port=$(ss -Hltnp | awk -v pid="pid=$new_pid," '$0 ~ pid {n = split($4, a, ":"); print a[n]}' | sort -n | head -1)
  new_addr=127.0.0.1:$port
  sleep 1  # every view lists every instance
}
# forwarded PORT...: calls the instances on PORT... forwarded so far.
forwarded() {
  local port total=0 n
  for port in "$@"; do
    n=$(curl -sf "http://127.0.0.1:$((port + 1000))/metrics" | awk '/^hp_ownership_forwarded_calls_total / {print $2}')
    total=$((total + ${n:-0}))
  done
  echo "$total"
}
load "inst.1.64x16" "$svc_pid" "$svc" --connections 64 --inflight 16 "${run[@]}" "${get[@]}"

start_instance run2 2
svc2_pid=$new_pid svc2=$new_addr
load "get.two.warm" "$svc_pid,$svc2_pid" "$svc,$svc2" --connections 64 --inflight 1 --each-once --duration 120 "${get[@]}"
settled
forwarded_before=$(forwarded "${svc#*:}" "${svc2#*:}")
load "get.two.64x16" "$svc_pid,$svc2_pid" "$svc,$svc2" --connections 64 --inflight 16 "${run[@]}" "${get[@]}"
record two "{\"forwarded\":$(($(forwarded "${svc#*:}" "${svc2#*:}") - forwarded_before))}"

# One cached user that the first instance owns, viewed there directly and
# through the second, which relays every call: the relay's CPU per call at
# the second against the owner's for a direct view.
hop_user=
for ((u = 1000000; u < 1000100; u++)); do
  if [[ $("$build/hpctl" owner "$u" 2>/dev/null) == *"\"$svc\""* ]]; then hop_user=$u; break; fi
done
if [[ -n $hop_user ]]; then
  load "hop.direct" "$svc_pid" "$svc" --connections 64 --inflight 16 "${run[@]}" \
    --method GetHighlyProfitableActivity --user "$hop_user"
  load "hop.forwarded" "$svc2_pid" "$svc2" --connections 64 --inflight 16 "${run[@]}" \
    --method GetHighlyProfitableActivity --user "$hop_user"
else
  say "no user of the first instance among 100: no hop rows"
fi

start_instance run3 3
svc3_pid=$new_pid svc3=$new_addr
load "get.three.warm" "$svc_pid,$svc2_pid,$svc3_pid" "$svc,$svc2,$svc3" --connections 64 --inflight 1 --each-once \
  --duration 120 "${get[@]}"
settled
load "get.three.64x16" "$svc_pid,$svc2_pid,$svc3_pid" "$svc,$svc2,$svc3" --connections 64 --inflight 16 "${run[@]}" \
  "${get[@]}"
kill "$svc2_pid" "$svc3_pid" 2>/dev/null || true

/usr/bin/python3 "$root/scripts/bench_table.py" "$results" "$tick"
