#!/bin/bash
# 200 patches of 50 KB from a loopback server that answers every request
# 0.1 s late (a distant server), downloaded one at a time (Connections=1)
# and three at once (Connections=3), in alternating rounds of one run: the
# run with three connections takes at most 0.4 x the run with one.
#
# usage: bench/connections_bench.sh [ROUNDS]
# environment:
#   TOOL      the vesk-tool to run (default BUILD_DIR/tools/vesk-tool)
#   BUILD_DIR release build folder (default build-bench)
#   PATCHES   number of patches (default 200); LATE_MS the delay (100)
#   WORK      where the server folder and the game folders go (default /tmp)
# Prints one RESULT line and exits 0 when every round holds.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
patches=${PATCHES:-200}
late=${LATE_MS:-100}
build_dir=${BUILD_DIR:-$repo/build-bench}
tool=${TOOL:-$build_dir/tools/vesk-tool}

work=$(mktemp -d "${WORK:-/tmp}/vesk-connbench-XXXXXX")
# shellcheck source=bench/loopback-site.sh
. "$repo/bench/loopback-site.sh"
trap loopback_cleanup EXIT

# Each patch brings one file of 50 KB that does not compress.
mkdir -p "$work/srv/files"
: >"$work/srv/patchlist.txt"
for i in $(seq "$patches"); do
    rm -rf "$work/payload"
    mkdir -p "$work/payload/data"
    head -c 50000 /dev/urandom >"$work/payload/data/f$i.bin"
    "$tool" mkpatch -o "$work/srv/files/p$i.vsk" --files "$work/payload" >/dev/null
    printf '%d p%d.vsk\n' "$i" "$i" >>"$work/srv/patchlist.txt"
done

start_server
for c in 1 3; do make_site "c$c" "__flaky/c$c,late=$late/files/" "Connections=$c\\n"; done

run() { # CONNECTIONS -> prints seconds
    rm -rf "$work/c$1/game"
    mkdir -p "$work/c$1/game"
    local t0 t1
    t0=$(date +%s.%N)
    "$tool" run --game-dir "$work/c$1/game" --container "$work/c$1/game.conf" \
        >"$work/c$1.log" 2>&1
    t1=$(date +%s.%N)
    # Every patch applied, or the round says nothing.
    [ "$(find "$work/c$1/game/data" -name 'f*.bin' | wc -l)" -eq "$patches" ] || {
        echo "the run with Connections=$1 did not apply every patch" >&2
        cat "$work/c$1.log" >&2
        exit 2
    }
    echo "$t1 - $t0" | bc -l
}

: >"$work/times"
for r in $(seq "$rounds"); do
    t1=$(run 1)
    t3=$(run 3)
    echo "$t1 $t3" >>"$work/times"
    echo "round $r: one connection ${t1}s, three ${t3}s" >&2
done

python3 - "$work/times" "$patches" "$late" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
patches, late = int(sys.argv[2]), int(sys.argv[3])
ratios = [r[1] / r[0] for r in rows]
def span(v, fmt):
    return "%s (%s-%s)" % (fmt % statistics.median(v), fmt % min(v), fmt % max(v))
holds = max(ratios) <= 0.4
print("RESULT\t%d patches of 50 KB, each answer %d ms late: Connections=3\t%s\t"
      "Connections=1 %s\t%s\t<= 0.40\t%s" % (patches, late, span([r[1] for r in rows], "%.2f s"),
                                           span([r[0] for r in rows], "%.2f s"),
                                           span(ratios, "%.3f"), "yes" if holds else "NO"))
sys.exit(0 if holds else 1)
PY
