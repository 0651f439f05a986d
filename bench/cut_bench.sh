#!/bin/bash
# A 100 MiB patch from a loopback server that breaks every answer off after
# 20 MiB, against the same patch undisturbed, in alternating rounds of one run:
# the patcher continues each cut answer from the bytes it has, so it fetches
# the file about once and takes about as long as the undisturbed run plus its
# retry waits.
#
# usage: bench/cut_bench.sh [ROUNDS]
# environment:
#   TOOL      the vesk-tool to run (default BUILD_DIR/tools/vesk-tool)
#   BUILD_DIR release build folder (default build-bench)
#   SIZE_MIB  size of the patch's file (default 100); CUT_MIB the cut (20)
#   WORK      where the server folder and the game folders go (default /tmp)
# Prints two RESULT lines (bytes fetched / size <= 1.02; cut run / (undisturbed
# run + retry waits) <= 1.1) and exits 0 when both hold.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
size_mib=${SIZE_MIB:-100}
cut_mib=${CUT_MIB:-20}
build_dir=${BUILD_DIR:-$repo/build-bench}
tool=${TOOL:-$build_dir/tools/vesk-tool}
retry_wait=20 # ms; the waits double: 20, 40, 80, ...

work=$(mktemp -d "${WORK:-/tmp}/vesk-cutbench-XXXXXX")
# shellcheck source=bench/loopback-site.sh
. "$repo/bench/loopback-site.sh"
trap loopback_cleanup EXIT

mkdir -p "$work/srv/files" "$work/payload" "$work/skin"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/payload/big.bin"
"$tool" mkpatch -o "$work/srv/files/p1.vsk" --files "$work/payload" >/dev/null
size=$(stat -c %s "$work/srv/files/p1.vsk")
printf '1 p1.vsk\n' >"$work/srv/patchlist.txt"

start_server
served() { curl -s "$base/__served"; }

# One container per route; the remote configuration names the files' folder.
make_site plain "__flaky/plain/files/"
make_site cut "__flaky/cut,cutevery=$((cut_mib * 1024 * 1024))/files/"

run() { # NAME -> prints seconds and bytes
    rm -rf "$work/$1/game"
    mkdir -p "$work/$1/game"
    local before after t0 t1
    before=$(served)
    t0=$(date +%s.%N)
    "$tool" run --game-dir "$work/$1/game" --container "$work/$1/game.conf" \
        --retry-wait $retry_wait >"$work/$1.log" 2>&1
    t1=$(date +%s.%N)
    after=$(served)
    echo "$(echo "$t1 - $t0" | bc -l) $((after - before))"
}

# The waits of the retries a cut run makes: one per cut.
cuts=$(((size - 1) / (cut_mib * 1024 * 1024)))
waits=0
w=$retry_wait
for _ in $(seq "$cuts"); do waits=$((waits + w)); w=$((w * 2)); done

: >"$work/times"
for r in $(seq "$rounds"); do
    read -r tp bp < <(run plain)
    read -r tc bc_ < <(run cut)
    echo "$tp $bp $tc $bc_" >>"$work/times"
    echo "round $r: undisturbed ${tp}s ${bp} B, cut ${tc}s ${bc_} B" >&2
done

python3 - "$work/times" "$size" "$waits" "$cuts" "$size_mib" "$cut_mib" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
size, waits, cuts = int(sys.argv[2]), int(sys.argv[3]) / 1000.0, int(sys.argv[4])
size_mib, cut_mib = int(sys.argv[5]), int(sys.argv[6])
bytes_ratio = [r[3] / size for r in rows]
time_ratio = [r[2] / (r[0] + waits) for r in rows]
def span(v, fmt):
    return "%s (%s-%s)" % (fmt % statistics.median(v), fmt % min(v), fmt % max(v))
ok = True
for path, ours, floor, ratios, target in (
    ("download of %d MiB cut every %d MiB: bytes fetched / size" % (size_mib, cut_mib),
     span([r[3] for r in rows], "%.0f B"),
     "%d B" % size, bytes_ratio, 1.02),
    ("download of %d MiB cut every %d MiB: run / (undisturbed run + %.2f s waits)"
     % (size_mib, cut_mib, waits),
     span([r[2] for r in rows], "%.2f s"), span([r[0] for r in rows], "%.2f s"), time_ratio, 1.1),
):
    holds = max(ratios) <= target
    ok = ok and holds
    print("RESULT\t%s\t%s\t%s\t%s\t<= %.2f\t%s" % (path, ours, floor, span(ratios, "%.3f"), target,
                                                   "yes" if holds else "NO"))
print("%d cuts per cut run" % cuts, file=sys.stderr)
sys.exit(0 if ok else 1)
PY
