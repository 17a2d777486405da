#!/usr/bin/env bash
# Runs inside the private display: rounds of the program and the two peers, in turns.
set -euo pipefail
work=$1 tavori=$2 rounds=$3 dist=$4
source "$(dirname "$0")/../common.sh"
idle=${BENCH_IDLE_SECONDS:-3}

descendants() {
    local child
    for child in $(pgrep -P "$1" 2>/dev/null); do
        echo "$child"
        descendants "$child"
    done
}

pss_tree() {  # PSS in KiB of a process and all its descendants (web and network processes)
    local total=0 pid
    for pid in $1 $(descendants "$1"); do
        [ -r "/proc/$pid/smaps_rollup" ] || continue
        total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")))
    done
    echo "$total"
}

stop_tree() {  # ends a process and its descendants, waiting (at most 10 s) for them
    local pids pid
    pids=("$1" $(descendants "$1"))
    kill "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 100); do
        for pid in "${pids[@]}"; do [ -e "/proc/$pid" ] && continue 2; done
        return 0
    done 2>/dev/null
    kill -9 "${pids[@]}" 2>/dev/null || true
}

threads() {  # threads of the window's own process, and a census by name on standard error
    local names
    names=$(cat /proc/"$1"/task/*/comm 2>/dev/null | sed 's/[0-9]\+$/N/' | sort | uniq -c |
        sort -rn | awk '{n = $1; sub(/^ *[0-9]+ /, ""); printf "%s%s x%d", (NR > 1 ? ", " : ""), $0, n}')
    [ "$r" != 1 ] || echo "threads of $kind: $names" >&2
    find /proc/"$1"/task -mindepth 1 -maxdepth 1 2>/dev/null | wc -l
}

one() {  # window name, command... -> "paint_ms pss_kib threads", in fresh user folders
    local name=$1 line pid paint pss tasks
    shift
    # shellcheck disable=SC2046
    line=$(env $(user_folders "$(mktemp -d "$work/home.XXXX")") "$work/first_paint" "$name" "$@") || true
    pid=${line%% *}
    paint=${line##* }
    if [ -z "$line" ] || [ "$paint" = 0.0 ]; then
        [ -n "$pid" ] && stop_tree "$pid"
        echo "no first paint of $name within 30 s" >&2
        return 1
    fi
    sleep "$idle"
    pss=$(pss_tree "$pid")
    tasks=$(threads "$pid")
    stop_tree "$pid"
    echo "$paint $pss $tasks"
}

kinds=(tavori same minimal)
declare -A paint mem tasks
for r in $(seq "$rounds"); do
    for k in 0 1 2; do
        kind=${kinds[$(((r + k) % 3))]}
        case $kind in
            tavori) result=$(one Tavori "$tavori") ;;
            same) result=$(one Peer "$work/peer" "$dist" index.html) ;;
            minimal) result=$(one Peer "$work/peer" "$work/minimal" index.html) ;;
        esac
        read -r a b c <<<"$result"
        paint[$kind,$r]=$a mem[$kind,$r]=$b tasks[$kind,$r]=$c
    done
    echo "round $r: paint ms ${paint[tavori,$r]} ${paint[same,$r]} ${paint[minimal,$r]}," \
        "PSS KiB ${mem[tavori,$r]} ${mem[same,$r]} ${mem[minimal,$r]}," \
        "threads ${tasks[tavori,$r]} ${tasks[same,$r]} ${tasks[minimal,$r]}" >&2
done

values() {  # table, kind -> the rounds' values
    local -n t=$1
    for r in $(seq "$rounds"); do echo "${t[$2,$r]}"; done
}
ratios() {  # table, kind -> tavori / kind per round
    local -n t=$1
    for r in $(seq "$rounds"); do echo "${t[tavori,$r]} / ${t[$2,$r]}" | bc -l; done
}
m() { median $("$@"); }
printf '%-44s %10s %10s %8s\n' "measure ($rounds rounds, medians)" tavori peer ratio
printf '%-44s %10.0f %10.0f %8.2f\n' "first paint ms (bare window, same page)" \
    "$(m values paint tavori)" "$(m values paint same)" "$(m ratios paint same)"
printf '%-44s %10.1f %10.1f %8.2f\n' "idle PSS MiB (bare window, same page)" \
    "$(echo "$(m values mem tavori) / 1024" | bc -l)" "$(echo "$(m values mem same) / 1024" | bc -l)" \
    "$(m ratios mem same)"
printf '%-44s %10.0f %10.0f %8.2f\n' "first paint ms (bare window, minimal page)" \
    "$(m values paint tavori)" "$(m values paint minimal)" "$(m ratios paint minimal)"
printf '%-44s %10.1f %10.1f %8.2f\n' "idle PSS MiB (bare window, minimal page)" \
    "$(echo "$(m values mem tavori) / 1024" | bc -l)" \
    "$(echo "$(m values mem minimal) / 1024" | bc -l)" "$(m ratios mem minimal)"
printf '%-44s %10.0f %10.0f %8.2f\n' "window process threads (bare window, same page)" \
    "$(m values tasks tavori)" "$(m values tasks same)" "$(m ratios tasks same)"
