"""Prints the table of scripts/bench.sh from its results file.

usage: bench_table.py RESULTS.jsonl CLOCK_TICKS_PER_SECOND
"""
import json
import statistics
import sys

SHAPES = ["1x1", "64x16", "512x4"]


def instances(results, rows, targets, load_row, ratio_row):
    """One, two and three instances, the relay's cost, the projection."""
    one = load_row("Get, one instance 64x16", results["inst.1.64x16"])
    scaled = {}
    for n, key in ((2, "get.two.64x16"), (3, "get.three.64x16")):
        if key not in results:
            continue
        load = load_row(f"Get, {n} instances, random choice 64x16", results[key])
        scaled[n] = (load["calls_per_sec"] / one["calls_per_sec"], load["p99_us"] / one["p99_us"])
        rows.append([f"  {n} / one instance (throughput, p99)", f"{scaled[n][0]:.2f}", "", f"{scaled[n][1]:.2f}x", "",
                     "", "", ""])
        if n == 2 and "two" in results:
            # Counted over the whole run, warm-up included, as the CPU is.
            calls = load["calls_per_sec"] * results[key]["wall_ns"] / 1e9
            rows.append(["  share of calls forwarded", f'{results["two"]["forwarded"] / max(calls, 1):.2f}',
                         "", "", "", "", "", ""])
    if 2 in scaled:
        targets.append(("two instances >= 0.5 of one instance's throughput", scaled[2][0] >= 0.5,
                        f"{scaled[2][0]:.2f}"))
        targets.append(("two instances' p99 <= 3x one instance's", scaled[2][1] <= 3, f"{scaled[2][1]:.2f}x"))
    if "hop.direct" not in results or "hop.forwarded" not in results:
        return
    direct = load_row("one user's views at its owner 64x16", results["hop.direct"])
    hop = load_row("  the same, relayed by another instance", results["hop.forwarded"])
    c_direct, c_hop = direct["cpu_per_million"], hop["cpu_per_million"]
    r = c_hop / c_direct
    ratio_row("  relaying instance's CPU per call / direct view's", r)
    targets.append(("a relayed call's CPU at the non-owner <= 1.0x a direct view's", r <= 1.0, f"{r:.2f}"))
    a = hop["allocs_per_call"]
    targets.append(("no heap allocation per relayed call", a is not None and a < 0.01,
                    "not counted" if a is None else f"{a:.2f} per call"))
    # N instances on N machines, users spread evenly, callers choosing at
    # random: each call costs a direct view at its owner and, (N-1)/N of the
    # time, a relay at another instance: N / (c_direct + (N-1)/N c_hop),
    # against one instance's 1 / c_direct.
    projected = {}
    for n in range(1, 9):
        projected[n] = n / (1 + (n - 1) / n * r)
        rows.append([f"  projected: {n} instances on {n} machines / one", f"{projected[n]:.2f}", "", "", "", "", "",
                     ""])
    targets.append(("projected capacity of 4 instances >= 2.2x one", projected[4] >= 2.2, f"{projected[4]:.2f}"))


def main():
    results = {}
    with open(sys.argv[1]) as f:
        for line in f:
            entry = json.loads(line)
            results[entry["key"]] = entry["data"]
    tick = float(sys.argv[2])
    rows = []
    targets = []

    def run_calls(entry):
        # CPU time and allocations are counted over the whole run, warm-up
        # included, so they are divided by the calls of the whole run:
        # estimated from the measured rate over the run's wall time.
        return entry["load"]["calls_per_sec"] * entry["wall_ns"] / 1e9

    def cpu_per_million(entry):
        calls = run_calls(entry)
        return entry["cpu_ticks"] / tick / calls * 1e6 if calls else float("nan")

    def allocs_per_call(entry):
        # None when not counted.
        if "allocs" not in entry:
            return None
        calls = run_calls(entry)
        return entry["allocs"] / calls if calls else None

    def load_row(name, entry):
        load = entry["load"]
        load["allocs_per_call"] = allocs = allocs_per_call(entry)
        load["cpu_per_million"] = cpu = cpu_per_million(entry)
        rows.append([name, f'{load["calls_per_sec"]:,.0f}/s', f'{load["p50_us"]:.0f}', f'{load["p99_us"]:.0f}',
                     f'{load["p999_us"]:.0f}', f'{cpu:.2f}',
                     "" if allocs is None else f"{allocs:.2f}", f'{load["errors"]}/{load["failed_connections"]}'])
        return load

    def ratio_row(name, value):
        rows.append([name, f"{value:.2f}", "", "", "", "", "", ""])

    full = "hello.service.1x1" in results  # not with --only
    if full:
        ratios = {}
        measured = {}
        ceilings = {}
        for group, label in (("hello", "SayHello"), ("get", "Get (10k cached users)")):
            for shape in SHAPES:
                service = load_row(f"{label} service {shape}", results[f"{group}.service.{shape}"])
                ceiling = load_row(f"  ceiling (frame-echo) {shape}", results[f"hello.ceiling.{shape}"])
                ratio = service["calls_per_sec"] / ceiling["calls_per_sec"]
                ratio_row("  service / ceiling", ratio)
                ratios[(group, shape)] = ratio
                measured[(group, shape)] = service
                if group == "hello":
                    ceilings[shape] = ceiling
                    ratio_row("  service / ceiling, CPU per call", service["cpu_per_million"] / ceiling["cpu_per_million"])
        get_vs_hello_rounds, hot_rounds = [], []
        for r in (1, 2, 3):
            hello_r = load_row(f"round {r}: SayHello 64x16", results[f"round.hello.{r}"])
            get_r = load_row(f"round {r}: Get (10k users) 64x16", results[f"round.get.{r}"])
            hot_r = load_row(f"round {r}: Get, one hot user, 64x16", results[f"round.hot.{r}"])
            get_vs_hello_rounds.append(get_r["calls_per_sec"] / hello_r["calls_per_sec"])
            hot_rounds.append(hot_r["calls_per_sec"] / get_r["calls_per_sec"])
            ratio_row("  Get / SayHello", get_vs_hello_rounds[-1])
            ratio_row("  hot user / 10k users", hot_rounds[-1])
        get_vs_hello = statistics.median(get_vs_hello_rounds)
        hot_ratio = statistics.median(hot_rounds)

        hello = measured[("hello", "64x16")]
        targets.append(("SayHello at 64x16 >= 0.6 of ceiling (stretch 0.75)", ratios[("hello", "64x16")] >= 0.6,
                        f'{ratios[("hello", "64x16")]:.2f}'))
        # The ceiling's own figure beside it: the kernel's share of a call moves
        # a lot between machines and days.
        targets.append(("SayHello at 64x16 <= 0.7 CPU s per million calls", hello["cpu_per_million"] <= 0.7,
                        f'{hello["cpu_per_million"]:.2f} (frame-echo: {ceilings["64x16"]["cpu_per_million"]:.2f})'))
        targets.append(("SayHello at 1x1 >= 0.9 of ceiling", ratios[("hello", "1x1")] >= 0.9,
                        f'{ratios[("hello", "1x1")]:.2f}'))
        targets.append(("SayHello p99 at 1x1 <= 60 us", measured[("hello", "1x1")]["p99_us"] <= 60,
                        f'{measured[("hello", "1x1")]["p99_us"]:.0f} us'))
        targets.append(("Get (cached) at 64x16 >= 0.8 of SayHello (median of the rounds)", get_vs_hello >= 0.8,
                        f"{get_vs_hello:.2f}"))
        targets.append(("one hot user >= 0.8 of 10k users (median of the rounds)", hot_ratio >= 0.8, f"{hot_ratio:.2f}"))
        for name, load in (("SayHello", hello), ("cached Get", measured[("get", "64x16")])):
            a = load["allocs_per_call"]
            targets.append((f"no heap allocation per call, {name} 64x16", a is not None and a < 0.01,
                            "not counted" if a is None else f"{a:.2f} per call"))

        http, nginx = results["http.service"], results["http.nginx"]
        for name, entry in (("HTTP SayHello service (wrk -c64)", http), ("  nginx, same body size", nginx)):
            requests = entry["rps"] * entry["seconds"]
            rows.append([name, f'{entry["rps"]:,.0f}/s', entry["p50"], entry["p99"], "",
                         f'{entry["cpu_ticks"] / tick / requests * 1e6:.2f}', "", ""])
        http_ratio = http["rps"] / nginx["rps"]
        ratio_row("  service / nginx", http_ratio)
        targets.append(("HTTP gateway >= 0.8 of nginx", http_ratio >= 0.8, f"{http_ratio:.2f}"))

        first = {}
        for callers in (1, 4, 16, 64):
            load = load_row(f"first loads, {callers} callers", results[f"first.{callers}"])
            first[callers] = load["calls_per_sec"]
            rows.append([f"  x of 1 caller", f"{first[callers] / first[1]:.2f}", "", "", "", "", "", ""])

        memory = results["memory"]
        per_user = (memory["rss_after_kib"] - memory["rss_before_kib"]) * 1024 / memory["users"]
        load_row("200,000 first loads (memory run)", results["memory.load"])
        rows.append(["RSS before / after (MiB)",
                     f'{memory["rss_before_kib"] / 1024:.0f} / {memory["rss_after_kib"] / 1024:.0f}', "", "", "", "", "", ""])
        rows.append(["  bytes per cached user", f"{per_user:.0f}", "", "", "", "", "", ""])
        targets.append(("<= 328 bytes per cached user (no growth)", per_user <= 328, f"{per_user:.0f} B"))

        threads = results["threads"]
        load_row("sustained SayHello 64x16", results["hello.sustained"])
        rows.append(["service threads before / after", f'{threads["before"]} / {threads["after"]}', "", "", "", "", "", ""])
        targets.append(("no threads created by steady load", threads["after"] <= threads["before"],
                        f'{threads["before"]} -> {threads["after"]}'))

    if "inst.1.64x16" in results:
        instances(results, rows, targets, load_row, ratio_row)

    header = ["measurement", "rate", "p50 us", "p99 us", "p99.9 us", "CPU s/M", "allocs/call", "err/conn"]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: "  ".join(str(v).ljust(widths[i]) if i == 0 else str(v).rjust(widths[i]) for i, v in enumerate(r))
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    print()
    for name, ok, value in targets:
        print(f'{"PASS" if ok else "MISS"}  {name}: {value}')
    if not full:
        return
    print()
    print(f'native_vs_ceiling={ratios[("hello", "64x16")]:.2f} activity_vs_ceiling={ratios[("get", "64x16")]:.2f} '
          f"activity_vs_hello={get_vs_hello:.2f} hot_vs_many={hot_ratio:.2f} "
          f"http_vs_nginx={http_ratio:.2f} bytes_per_user={per_user:.0f}")


if __name__ == "__main__":
    main()
