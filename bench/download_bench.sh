#!/bin/bash
# Downloads one large file from a loopback HTTP server with the patcher's HTTP
# client (download_bench) and with the curl program, in alternating rounds of
# the same run, and compares their best throughput. Also reports the client's
# peak resident memory.
#
# usage: bench/download_bench.sh [ROUNDS]
# environment:
#   SERVER     nginx (default; installed with apt-get when missing) or python
#   SIZE_MIB   size of the file (default 1024)
#   OUT_DIR    where both write the download (default /dev/shm, so the disk's
#              write-back does not add noise; any folder works)
#   BUILD_DIR  release build folder (default build-bench); BENCH_BIN skips the build
# Passes (exit 0) when the client reaches 90% of curl's throughput with a
# peak resident memory under 32 MiB.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
size_mib=${SIZE_MIB:-1024}
server=${SERVER:-nginx}
out_dir=${OUT_DIR:-/dev/shm}
[ -d "$out_dir" ] && [ -w "$out_dir" ] || out_dir=${TMPDIR:-/tmp}
build_dir=${BUILD_DIR:-$repo/build-bench}

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-dlbench-XXXXXX")
server_pid=""
cleanup() {
    # Under set -e a failing step (the killed server's status) would end the
    # trap before the files go.
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work" "$out_dir/vesk-dlbench-curl.$$" "$out_dir/vesk-dlbench-ours.$$"
}
trap cleanup EXIT

if [ -z "${BENCH_BIN:-}" ]; then
    echo "building download_bench (Release) in $build_dir" >&2
    cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVESK_TESTS=OFF -DVESK_BENCH=ON >/dev/null
    cmake --build "$build_dir" --target download_bench >/dev/null
    BENCH_BIN=$build_dir/bench/download_bench
fi
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }

mkdir -p "$work/www"
echo "writing a $size_mib MiB file" >&2
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/payload.bin"

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

case "$server" in
nginx)
    if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
        echo "installing nginx-light for the benchmark" >&2
        if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
        export DEBIAN_FRONTEND=noninteractive
        $SUDO apt-get update -qq
        $SUDO apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
    fi
    port=$(free_port)
    mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
    cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
    PATH=$PATH:/usr/sbin nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" \
        -c "$work/nginx/nginx.conf" &
    server_pid=$!
    ;;
python)
    /usr/bin/python3 "$repo/tests/support/http_server.py" --root "$work/www" --no-stdin \
        >"$work/port" &
    server_pid=$!
    for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
    port=$(head -1 "$work/port")
    ;;
*)
    echo "unknown SERVER $server" >&2
    exit 2
    ;;
esac

url="http://127.0.0.1:$port/payload.bin"
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done
curl -sf -o /dev/null "$url" # warms the page cache

ours_out="$out_dir/vesk-dlbench-ours.$$"
curl_out="$out_dir/vesk-dlbench-curl.$$"
curl_rates=()
ours_rates=()
curl_cpus=()
ours_cpus=()
peak_rss=0
TIMEFORMAT='%U %S'
# Each sets RATE (MiB/s, wall clock) and CPU (user + system seconds).
run_curl() {
    local bps t
    t=$({ time curl -sf -o "$curl_out" -w '%{speed_download}' "$url" >"$work/curl.rate"; } 2>&1)
    bps=$(cat "$work/curl.rate")
    rm -f "$curl_out"
    RATE=$(awk -v b="$bps" 'BEGIN { printf "%.1f", b / 1048576 }')
    CPU=$(awk '{ printf "%.2f", $1 + $2 }' <<<"$t")
}
run_ours() {
    local line t
    t=$({ time "$BENCH_BIN" "$url" "$ours_out" >"$work/ours.out"; } 2>&1)
    line=$(tail -1 "$work/ours.out")
    rm -f "$ours_out"
    RATE=$(sed -n 's/.*best_mib_s=\([0-9.]*\).*/\1/p' <<<"$line")
    RSS=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
    CPU=$(awk '{ printf "%.2f", $1 + $2 }' <<<"$t")
}
stat() { # stat best|median|min VALUES...
    local how=$1
    shift
    printf '%s\n' "$@" | sort -g | awk -v how="$how" '{ v[NR] = $1 }
        END { if (how == "best") print v[NR]; else if (how == "min") print v[1];
              else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

for r in $(seq "$rounds"); do
    # Alternate who goes first so neither always gets the quieter moment.
    if [ $((r % 2)) = 1 ]; then
        run_curl; c=$RATE; cc=$CPU
        run_ours; o=$RATE; oc=$CPU
    else
        run_ours; o=$RATE; oc=$CPU
        run_curl; c=$RATE; cc=$CPU
    fi
    printf 'round %d: curl %s MiB/s (%s s CPU), client %s MiB/s (%s s CPU), client peak RSS %s KiB\n' \
        "$r" "$c" "$cc" "$o" "$oc" "$RSS"
    curl_rates+=("$c"); ours_rates+=("$o"); curl_cpus+=("$cc"); ours_cpus+=("$oc")
    [ "$RSS" -gt "$peak_rss" ] && peak_rss=$RSS
done

# One more download, checked byte for byte.
"$BENCH_BIN" "$url" "$ours_out" >/dev/null
cmp -s "$ours_out" "$work/www/payload.bin" || { echo "download differs from the file" >&2; exit 1; }
rm -f "$ours_out"

best_curl=$(stat best "${curl_rates[@]}")
best_ours=$(stat best "${ours_rates[@]}")
ratio=$(awk -v o="$best_ours" -v c="$best_curl" 'BEGIN { printf "%.1f", 100 * o / c }')
med_curl=$(stat median "${curl_rates[@]}")
med_ours=$(stat median "${ours_rates[@]}")
rss_mib=$(awk -v k="$peak_rss" 'BEGIN { printf "%.1f", k / 1024 }')
echo "server: $server, file: $size_mib MiB, output: $out_dir, rounds: $rounds, load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "curl:   best $best_curl MiB/s, median $med_curl MiB/s, least CPU $(stat min "${curl_cpus[@]}") s"
echo "client: best $best_ours MiB/s, median $med_ours MiB/s, least CPU $(stat min "${ours_cpus[@]}") s"
echo "client best throughput: $ratio% of curl's; client peak RSS: $rss_mib MiB"
ratios=()
for i in "${!ours_rates[@]}"; do
    ratios+=("$(awk -v o="${ours_rates[$i]}" -v c="${curl_rates[$i]}" 'BEGIN { printf "%.2f", o / c }')")
done
holds=NO
awk -v r="$ratio" -v k="$peak_rss" 'BEGIN { exit !(r >= 90 && k < 32 * 1024) }' && holds=yes
printf 'RESULT\tdownload a %s MiB file over loopback HTTP (%s)\t%s MiB/s (%s-%s), peak %s MiB\tcurl %s MiB/s (%s-%s)\t%s x (%s-%s)\tbest >= 0.90 x curl, < 32 MiB\t%s\n' \
    "$size_mib" "$server" "$med_ours" "$(stat min "${ours_rates[@]}")" "$best_ours" "$rss_mib" \
    "$med_curl" "$(stat min "${curl_rates[@]}")" "$best_curl" \
    "$(stat median "${ratios[@]}")" "$(stat min "${ratios[@]}")" "$(stat best "${ratios[@]}")" "$holds"
# Best against best: on a shared machine the best round is the least disturbed.
if awk -v r="$ratio" -v k="$peak_rss" 'BEGIN { exit !(r >= 90 && k < 32 * 1024) }'; then
    echo "PASS"
else
    echo "FAIL (needs >= 90% of curl and < 32 MiB)"
    exit 1
fi
