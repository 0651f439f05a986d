# Sourced by the benchmarks that run whole patches against the loopback test
# server. Expects repo, tool and work to be set; the server's files go in
# $work/srv (patches under files/, patchlist.txt).
#   start_server        starts it, sets server_pid and base (http://127.0.0.1:PORT)
#   make_site NAME PATH [LINES]
#                       $work/NAME/game.conf: a container whose remote
#                       configuration (remote-NAME.ini) has file_url=$base/PATH
#                       and LINES (more "key=value\n" lines of [Main])
#   loopback_cleanup    stops the server and removes $work (for trap ... EXIT)

server_pid=""

loopback_cleanup() {
    # Each step may fail (the server killed reports so): under set -e a
    # failing step would end the trap before the work folder goes.
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}

start_server() {
    /usr/bin/python3 "$repo/tests/support/http_server.py" --root "$work/srv" --no-stdin \
        >"$work/port" 2>"$work/server.log" &
    server_pid=$!
    for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
    base="http://127.0.0.1:$(head -1 "$work/port")"
}

make_site() { # NAME PATH [LINES]
    mkdir -p "$work/$1/skin/Scripts"
    printf '[Main]\nallow=true\nfile_url=%s/%s\n%b[Patch]\nPatchList=patchlist.txt\n' \
        "$base" "$2" "${3:-}" >"$work/srv/remote-$1.ini"
    printf "[Config:Main]\nRootURL='%s/'\nRemoteConfigFile='remote-%s.ini'\nStatusFile='status.dat'\nDefaultGRF='data.grf'\nClientEXE='game.sh'\n" \
        "$base" "$1" >"$work/$1/skin/config.ini"
    printf '// nothing\n' >"$work/$1/skin/Scripts/main.js"
    "$tool" pack "$work/$1/skin" -o "$work/$1/game.conf" >/dev/null
}
