#!/usr/bin/env bash
# Installs what is missing, builds the gateway, its tools and the benchmarks in build-bench/,
# and runs every benchmark: the micro benchmarks, the end-to-end comparison (direct TCP, the
# gateway with Low_Latency 0 and 1, the libmodbus forwarder) and the 247-device scale and
# idle runs. Everything is printed and kept in build-bench/bench-results.txt.
#
# Settings (environment): BENCH_N transactions per configuration (2000), BENCH_SCALE_N
# transactions of the scale run (10000), BENCH_IDLE seconds of each idle phase (60),
# BENCH_NICE niceness of the end-to-end runs when root (-10; 0 leaves it alone), so that
# other work on the machine disturbs the latencies less. The benchmark processes sleep
# nearly all the time, so this takes almost nothing from that other work.
set -euo pipefail
cd "$(dirname "$0")/.."
n="${BENCH_N:-2000}"
scale_n="${BENCH_SCALE_N:-10000}"
idle="${BENCH_IDLE:-60}"
niceness="${BENCH_NICE:--10}"

scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLITH_BENCH=ON -DQUENLITH_TESTS=OFF >/dev/null
cmake --build build-bench -j2

prio=()
if [ "$(id -u)" -eq 0 ] && [ "$niceness" != "0" ]; then prio=(nice -n "$niceness"); fi

results=build-bench/bench-results.txt
{
  echo "== quenlith benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "   $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "   end-to-end runs at niceness ${prio[2]:-0}"
  echo
  echo "== micro benchmarks (5 repetitions; the CPU column is the figure: it does not count time the"
  echo "   benchmark waited for a core)"
  build-bench/micro_bench --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
    --benchmark_min_time=0.2 2>&1
  echo
  echo "== end to end: build-bench/e2e_bench compare --transactions $n"
  "${prio[@]}" build-bench/e2e_bench compare --transactions "$n"
  echo
  echo "== scale: build-bench/e2e_bench scale --transactions $scale_n --idle-seconds $idle"
  "${prio[@]}" build-bench/e2e_bench scale --transactions "$scale_n" --idle-seconds "$idle"
} 2>&1 | tee "$results"
echo "figures kept in $results"
