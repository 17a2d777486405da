#!/usr/bin/env bash
# run_fuzzer.sh FUZZER TARGET_DIR WORK_DIR SECONDS: replays TARGET_DIR/corpus, then fuzzes
# for SECONDS. New inputs go to WORK_DIR/corpus (the repository's corpus is only read);
# a crash leaves WORK_DIR/crash-<sha1>, to be added to TARGET_DIR/corpus with its fix.
set -euo pipefail
fuzzer=$1 dir=$2 work=$3 secs=$4
mkdir -p "$work/corpus"
args=(-max_total_time="$secs" -timeout=5 -rss_limit_mb=2048 -max_len=65536
      -print_final_stats=1 -artifact_prefix="$work/")
[ -f "$dir/dict" ] && args+=(-dict="$dir/dict")
exec "$fuzzer" "${args[@]}" "$work/corpus" "$dir/corpus"
