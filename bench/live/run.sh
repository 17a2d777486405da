#!/usr/bin/env bash
# The page work of one live-room lookup on 2 MB and 20 MB pages beside GNU grep -oP with the
# same two patterns on the same files, in CPU time, in alternating rounds. Each round starts
# one fresh process of ours (its first call, then BENCH_WARM warm calls) and runs the two
# greps, once on the page and once on an empty file: grep's start-up, taken off its time.
# BENCH_ROUNDS rounds (default 7); medians of the per-round ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TAVORI_BUILD:-$root/build}
rounds=${BENCH_ROUNDS:-7}
warm=${BENCH_WARM:-5}
[ -f "$build/build.ninja" ] || { echo "build first: bash scripts/build" >&2; exit 1; }
cmake --build "$build" -j4 --target live_extract_bench >/dev/null
bench=$build/bench/live/live_extract_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/empty.html"
# Bytes, the quicker of grep's two modes (a UTF-8 locale adds its own checks).
export LC_ALL=C

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

row() { printf '%-5s %-30s %10s %10s %9s %11s %8s\n' "$@"; }
header() { row page "call (peer: grep -oP CPU)" "tavori ms" "grep ms" "start ms" "decode ms" "$1"; }
for mb in 20 2; do
    page="$work/page-${mb}mb.html"
    "$bench" page "$page" "$mb"
    first=() warm_cpu=() first_ratio=() warm_ratio=() grep_net=() grep_start=() decode=() wdecode=()
    for r in $(seq "$rounds"); do
        ours() { read -r fc _ fd wc _ wd < <("$bench" ours "$page" "$warm"); }
        peer() {
            read -r g _ < <("$bench" grep "$page")
            read -r s _ < <("$bench" grep "$work/empty.html")
        }
        if ((r % 2)); then ours; peer; else peer; ours; fi
        net=$(echo "$g - $s" | bc -l)
        # A round where the start-up alone took as long as the whole search says nothing.
        if (($(echo "$net <= 0" | bc -l))); then continue; fi
        first+=("$fc") warm_cpu+=("$wc") decode+=("$fd") wdecode+=("$wd")
        grep_net+=("$net") grep_start+=("$s")
        first_ratio+=("$(echo "$fc / $net" | bc -l)") warm_ratio+=("$(echo "$wc / $net" | bc -l)")
    done
    [ "${#first[@]}" -gt 0 ] || { echo "no round of ${mb} MB measured grep's search" >&2; exit 1; }
    m() { printf '%.2f' "$(median "$@")"; }
    net=$(m "${grep_net[@]}") start=$(m "${grep_start[@]}")
    first_row=("${mb}MB" "first call CPU" "$(m "${first[@]}")" "$net" "$start" "$(m "${decode[@]}")")
    warm_row=("${mb}MB" "warm call CPU" "$(m "${warm_cpu[@]}")" "$net" "$start" "$(m "${wdecode[@]}")")
    if [ "$mb" = 20 ]; then
        header ratio
        row "${first_row[@]}" "$(m "${first_ratio[@]}")"
        row "${warm_row[@]}" "$(m "${warm_ratio[@]}")"
    else
        # On a small page grep's start-up dwarfs its search: times only, no ratio.
        echo
        header ""
        row "${first_row[@]}" ""
        row "${warm_row[@]}" ""
    fi
done
echo
echo "tavori: decode + ended test + unique id + room + room text, the text released; first call in"
echo "a fresh process. grep: CPU of the two runs (user + system, wait4) less their start-up."
