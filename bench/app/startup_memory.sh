#!/usr/bin/env bash
# Prints two figures of the real program on the current display:
#  - start to first page script: from exec until the page's first command
#    reaches the program (the interface asks for its settings as it loads);
#  - memory of the whole process tree (the program and WebKit's processes),
#    as proportional set size, with both windows open and idle.
# Usage: bench/app/startup_memory.sh [build-dir]   (needs DISPLAY and a session bus)
set -euo pipefail
build=${1:-build}
binary="$build/src/app/murenta"
[ -x "$binary" ] || { echo "build the program first ($binary)"; exit 1; }
home=$(mktemp -d)
trap 'kill -- -$pid 2>/dev/null || true; rm -rf "$home"' EXIT

fifo="$home/out.fifo"
mkfifo "$fifo"
start_ns=$(date +%s%N)
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" setsid "$binary" >"$fifo" 2>/dev/null &
pid=$!
first_ms=""
exec 3<"$fifo"
while IFS= read -r -t 10 line <&3; do
  case "$line" in
    *"get_settings chamado"*) first_ms=$(( ($(date +%s%N) - start_ns) / 1000000 )); break ;;
  esac
done
# Keep draining the program's output so that it never blocks on a full pipe.
cat <&3 >/dev/null &
echo "start to first page script: ${first_ms:-not seen} ms (goal: 700 ms)"

descendants() {
  local parent=$1
  echo "$parent"
  for child in $(ps -o pid= --ppid "$parent"); do descendants "$child"; done
}
tree_pss() {
  local total_kb=0 kb name
  for p in $(descendants "$pid"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    name=$(cat "/proc/$p/comm" 2>/dev/null || echo "?")
    printf '  %-24s %8d kB\n' "$name" "${kb:-0}"
    total_kb=$((total_kb + ${kb:-0}))
  done
  echo "$1: $((total_kb / 1024)) MB (goal: 200 MB)"
}
# The audio layer comes up in the background 2 s after start; measure both sides.
sleep 1
tree_pss "idle memory, whole tree (PSS), before the audio layer"
sleep 3
tree_pss "idle memory, whole tree (PSS), audio layer up"
