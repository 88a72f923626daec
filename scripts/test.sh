#!/usr/bin/env bash
# Installs what is needed, builds the service and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole suite in parallel. The suite starts its
# own temporary PostgreSQL cluster and removes it at the end. Last, the service is also built
# in release mode, as the run command builds it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh
# The libraries' includes follow the layer order of src/CMakeLists.txt.
python3 scripts/check_layers.py
# The browser tests' packages (puppeteer-core, axe-core), exactly as the lock file pins them.
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=ON >/dev/null
cmake --build build/test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/test --output-on-failure -j "$(nproc)" "$@"
# The run command builds the service in release mode, where the optimiser's warnings differ.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=OFF >/dev/null
cmake --build build/release
