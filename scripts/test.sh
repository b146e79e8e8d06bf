#!/usr/bin/env bash
# Installs what is missing, builds the gateway, its tools, tests and benchmarks in build/,
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLITH_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)"
# four at a time: the integration tests spend their time waiting on lines and devices, not on the processor
ctest --test-dir build --output-on-failure -j4 --timeout 300
