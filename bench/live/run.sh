#!/usr/bin/env bash
# Extraction on 2 MB and 20 MB live-room pages, beside GNU grep -oP with the same
# patterns on the same files in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j3 --target live_extract_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== tavori: decode + ended test + unique id + room + room text"
"$build/bench/live/live_extract_bench" "$work" 2 20

room='roomInfo\\":\{\\"room\\":(.*?),\\"toolbar_data'
uid='user_unique_id\\":\\"(.*?)\\"}'
echo
echo "== grep -oP, the unique-id and the room pattern (best of 3)"
printf '%-8s %14s\n' page ms/page
for mb in 2 20; do
    f="$work/page-${mb}mb.html"
    best=""
    for _ in 1 2 3; do
        t0=$(date +%s%N)
        grep -oP "$uid" "$f" >/dev/null
        grep -oP "$room" "$f" >/dev/null
        t1=$(date +%s%N)
        ms=$(( (t1 - t0) / 1000000 ))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    printf '%-8s %14s\n' "${mb}MB" "$best"
done
