#!/usr/bin/env bash
# Runs inside Xvfb: alternating rounds of the program and the peer.
set -euo pipefail
work=$1 tavori=$2 rounds=$3 page=$4

pss_tree() {  # PSS in KiB of a process and all its descendants
    local total=0 pid
    for pid in $1 $(pgrep -P "$1" 2>/dev/null; for c in $(pgrep -P "$1" 2>/dev/null); do pgrep -P "$c" 2>/dev/null; done); do
        [ -r "/proc/$pid/smaps_rollup" ] || continue
        total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")))
    done
    echo "$total"
}

one() {  # name, command... -> "paint_ms pss_kib"
    local name=$1; shift
    local line pid paint
    line=$("$work/first_paint" "$name" "$@")
    pid=${line%% *}
    paint=${line##* }
    sleep 3
    local pss; pss=$(pss_tree "$pid")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    sleep 0.5
    echo "$paint $pss"
}

declare -a tp tm pp pm
for i in $(seq "$rounds"); do
    d=$(mktemp -d "$work/home.XXXX"); mkdir -m 700 "$d/run"
    read -r a b < <(HOME=$d XDG_DATA_HOME=$d/data XDG_RUNTIME_DIR=$d/run XDG_CACHE_HOME=$d/cache \
        XDG_CONFIG_HOME=$d/config one Tavori "$tavori")
    tp+=("$a"); tm+=("$b")
    read -r a b < <(HOME=$d XDG_DATA_HOME=$d/data XDG_RUNTIME_DIR=$d/run XDG_CACHE_HOME=$d/cache \
        XDG_CONFIG_HOME=$d/config one Peer "$work/peer" "file://$page")
    pp+=("$a"); pm+=("$b")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mt=$(median "${tp[@]}"); mp=$(median "${pp[@]}")
Mt=$(median "${tm[@]}"); Mp=$(median "${pm[@]}")
printf '%-8s %18s %22s\n' "" "first paint ms" "idle PSS MiB (all)"
printf '%-8s %18s %22.1f\n' tavori "$mt" "$(echo "$Mt / 1024" | bc -l)"
printf '%-8s %18s %22.1f\n' peer "$mp" "$(echo "$Mp / 1024" | bc -l)"
printf 'ratio (tavori / peer): paint %.2f, memory %.2f\n' "$(echo "$mt / $mp" | bc -l)" "$(echo "$Mt / $Mp" | bc -l)"
