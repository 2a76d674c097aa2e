#!/usr/bin/env bash
# Builds the engine benchmark and whisper-cli, then runs the benchmark.
#   bench/stt/run.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-7}
cmake --build "$build" --target stt_engine_bench whisper-cli
"$build/bench/stt/stt_engine_bench" "$runs"
