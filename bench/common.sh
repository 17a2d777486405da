# shellcheck shell=bash
# Sourced by the benchmarks that run the real program beside a peer: a private network
# namespace and display, the program in its own folders, nginx, CPU time of processes,
# alternating wrk rounds and medians. The scripts set work (a temporary folder), rounds,
# seconds, wrk_threads and connections before they compare servers.
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVORI_BUILD:-$bench_root/build}
tick=$(getconf CLK_TCK)

# Runs the calling script ("$0" "$@") again in a network namespace of its own with loopback
# up, under its own Xvfb: the program binds 127.0.0.1:28801, which other runs on this
# machine may hold, and nothing of ours reaches theirs.
private_display() {
    [ "${BENCH_PRIVATE:-}" = 1 ] && return 0
    exec unshare -n env BENCH_PRIVATE=1 bash -c \
        'ip link set lo up && exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$@"' bash "$@"
}

# A fresh set of user folders under $1; prints the environment assignments for env(1).
user_folders() {
    local d=$1
    mkdir -p "$d/home/Documents" "$d/data" "$d/config" "$d/cache"
    mkdir -m 700 -p "$d/run"
    echo "HOME=$d/home XDG_DATA_HOME=$d/data XDG_RUNTIME_DIR=$d/run XDG_CONFIG_HOME=$d/config" \
        "XDG_CACHE_HOME=$d/cache"
}

# utime + stime of the given processes, in clock ticks.
cpu_ticks() {
    local total=0 pid fields
    for pid in "$@"; do
        [ -r "/proc/$pid/stat" ] || continue
        # After "pid (comm) " the fields start at the third, the state.
        read -r -a fields < <(sed 's/^.*) //' "/proc/$pid/stat")
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}

# Waits (at most $1 seconds) until the processes $2... use under a tenth of a core: the
# program's start-up work must not count against the first round.
settle() {
    local limit=$1 before after
    shift
    for _ in $(seq "$((limit * 2))"); do
        before=$(cpu_ticks "$@")
        sleep 0.5
        after=$(cpu_ticks "$@")
        [ $((after - before)) -le $((tick / 20)) ] && return 0
    done
}

# Starts build/tavori with the user folders of $1 (see user_folders) and waits (at most 60 s)
# until its service answers; sets TAVORI_PID. Its console goes to $1/tavori.out.
start_tavori() {
    local d=$1
    # shellcheck disable=SC2046
    env $(user_folders "$d") "$build/tavori" >"$d/tavori.out" 2>"$d/tavori.err" &
    TAVORI_PID=$!
    for _ in $(seq 600); do
        curl -sf -o /dev/null http://127.0.0.1:28801/api && return 0
        kill -0 "$TAVORI_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "build/tavori did not answer on 127.0.0.1:28801" >&2
    cat "$d/tavori.err" >&2
    return 1
}

# nginx in $1 on 127.0.0.1:28802 (free: the namespace is ours), with the http-level
# directives $2 and the server block's body $3; sets NGINX_PIDS (master and workers).
start_nginx() {
    local d=$1
    mkdir -p "$d"
    cat >"$d/nginx.conf" <<CONF
worker_processes auto;
daemon off;
error_log $d/error.log;
pid $d/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  $2
  client_body_temp_path $d; proxy_temp_path $d; fastcgi_temp_path $d;
  uwsgi_temp_path $d; scgi_temp_path $d;
  server {
    listen 127.0.0.1:28802;
    $3
  }
}
CONF
    nginx -c "$d/nginx.conf" -p "$d" &
    local master=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null http://127.0.0.1:28802/ && break
        sleep 0.1
    done
    # shellcheck disable=SC2207
    NGINX_PIDS=("$master" $(pgrep -P "$master"))
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One wrk run of $BENCH_SECONDS against URL $1 while the server processes $2... serve it.
# Prints: req/s, server CPU microseconds per request, the client's busy share of its
# threads (near 1: wrk itself is the limit), p50 and p99 latency.
wrk_round() {
    local url=$1 out=$work/wrk.out before after
    shift
    before=$(cpu_ticks "$@")
    /usr/bin/time -f "%U %S" -o "$work/wrk.time" \
        wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency "$url" >"$out"
    after=$(cpu_ticks "$@")
    if grep -q "Non-2xx\|Socket errors" "$out"; then
        echo "wrk saw failed requests at $url:" >&2
        cat "$out" >&2
        return 1
    fi
    awk -v ticks=$((after - before)) -v tick="$tick" -v threads="$wrk_threads" -v secs="$seconds" \
        -v client="$(cat "$work/wrk.time")" '
        / requests in / { requests = $1 }
        /^Requests\/sec/ { rps = $2 }
        $1 == "50%" { p50 = $2 }
        $1 == "99%" { p99 = $2 }
        END {
            split(client, c, " ")
            printf "%.0f %.2f %.2f %s %s\n", rps, ticks * 1e6 / tick / requests,
                (c[1] + c[2]) / (threads * secs), p50, p99
        }' "$out"
}

# Alternating wrk rounds against tavori (URL $2, processes $3) and the peer (URL $4,
# processes $5), named $1 with the peer $6; prints the table of medians and per-round ratios.
compare_servers() {
    local name=$1 ours_url=$2 ours_pids=$3 peer_url=$4 peer_pids=$5 peer=$6 r
    local o_rps=() p_rps=() o_cpu=() p_cpu=() o_busy=() p_busy=() rps_ratio=() cpu_ratio=()
    local o_lat=() p_lat=() line
    # One short run each first: connections, caches and the allocator warm up.
    local saved=$seconds
    seconds=1
    # shellcheck disable=SC2086
    wrk_round "$ours_url" $ours_pids >/dev/null && wrk_round "$peer_url" $peer_pids >/dev/null || return 1
    seconds=$saved
    for r in $(seq "$rounds"); do
        local a b
        # shellcheck disable=SC2086
        if ((r % 2)); then
            a=$(wrk_round "$ours_url" $ours_pids) && b=$(wrk_round "$peer_url" $peer_pids) || return 1
        else
            b=$(wrk_round "$peer_url" $peer_pids) && a=$(wrk_round "$ours_url" $ours_pids) || return 1
        fi
        read -r -a line <<<"$a"
        o_rps+=("${line[0]}") o_cpu+=("${line[1]}") o_busy+=("${line[2]}") o_lat+=("${line[3]}/${line[4]}")
        read -r -a peer_line <<<"$b"
        p_rps+=("${peer_line[0]}") p_cpu+=("${peer_line[1]}") p_busy+=("${peer_line[2]}")
        p_lat+=("${peer_line[3]}/${peer_line[4]}")
        rps_ratio+=("$(echo "${line[0]} / ${peer_line[0]}" | bc -l)")
        cpu_ratio+=("$(echo "${line[1]} / ${peer_line[1]}" | bc -l)")
        echo "round $r: tavori $a | $peer $b" >&2
    done
    printf '%-46s %12s %12s %8s\n' "measure ($rounds rounds of ${seconds} s, medians)" tavori "$peer" ratio
    printf '%-46s %12.0f %12.0f %8.2f\n' "$name req/s ($peer)" "$(median "${o_rps[@]}")" \
        "$(median "${p_rps[@]}")" "$(median "${rps_ratio[@]}")"
    printf '%-46s %12.2f %12.2f %8.2f\n' "$name server CPU us/request ($peer)" \
        "$(median "${o_cpu[@]}")" "$(median "${p_cpu[@]}")" "$(median "${cpu_ratio[@]}")"
    echo
    printf '%-46s %12s %12s\n' "wrk -t$wrk_threads -c$connections busy share" \
        "$(median "${o_busy[@]}")" "$(median "${p_busy[@]}")"
    printf '%-46s %12s %12s\n' "latency p50/p99, last round" "${o_lat[-1]}" "${p_lat[-1]}"
}
