#!/usr/bin/env bash
# A file list of names the updater refuses, run by the real window (offscreen) and, side by side,
# by the same pass without a window (bench_update), each timed and its peak memory taken:
#   1. 1,000,000 refused names in a row (the walk gives up after a thousand of them)
#   2. 1,000,000 records where every 999th names a real one-byte file, so the walk goes through
#      them all: 998,999 refused names and 1,001 files fetched and installed
# against the goal of < 20 s and < 300 MB for the window, and the window's worst wait for an
# event; and as the peer of a refused name, 3. the same number of records, every one current.
# Usage: bench/update/refused_list.sh [BUILD_DIR]  (default build; needs bench_responsive,
# bench_update and updtool built). LIST_RECORDS (1000000) scales it down.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
driver=$build/bench/update/bench_responsive
headless=$build/bench/update/bench_update
updtool=$build/tools/updtool/updtool
list_records=${LIST_RECORDS:-1000000}
export QT_QPA_PLATFORM=offscreen
source bench/update/common.sh
bench_setup updater-refused "$driver" "$headless" "$updtool"

port=$(free_port)
for release in row mixed current; do
    mkdir -p "$work/ftp/UPDATE/$release"
    printf '[COMM]\r\nVER=2.0\r\nLastUpdate=2024-05-01\r\n' >"$work/ftp/UPDATE/$release/Ver.INI"
done
echo "preparing three ${list_records}-record lists ..."
/usr/bin/python3 bench/update/make_list.py "$list_records" "$work/ftp/UPDATE/row/UPDATE.XML" \
    "$work/row.dat" --refused
/usr/bin/python3 bench/update/make_list.py "$list_records" "$work/ftp/UPDATE/mixed/UPDATE.XML" \
    "$work/mixed.dat" --refused --fetch-every 999 "$work/ftp/UPDATE/mixed"
/usr/bin/python3 bench/update/make_list.py "$list_records" "$work/ftp/UPDATE/current/UPDATE.XML" \
    "$work/current.dat"
/usr/bin/python3 "$root/tests/fixtures/ftp_server.py" --root "$work/ftp" --port "$port" \
    --user bench --password bench >/dev/null 2>&1 &
pids+=($!)
wait_port "$port"

prepare_program() { # $1 release folder
    rm -rf "$work/prog" "$work/tmp"
    mkdir -p "$work/prog" "$work/tmp"
    printf '[UPDATE]\r\nVER=1.0\r\nPATH=%s\r\n[COMMON]\r\nDatabase=main.dat\r\nDataVer=0\r\n' "$1" >"$work/prog/upconfig.ini"
    cp "$work/$1.dat" "$work/prog/main.dat"
    sync
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / (b > 0.01 ? b : 0.01) }'; }
measure() { # $1 label, $2... the command; prints "label: S s, M MB" and the command's last line
    local out
    # The windowless pass exits 1 when the update did not finish, as here it must not.
    out=$({ /usr/bin/time -f 'time %e rss_kb %M' -o "$work/time" "${@:2}" 2>"$work/stderr" || true; } | tail -1)
    if [ -z "$out" ]; then
        if ! grep -q 'non-zero status' "$work/time"; then
            out="outcome finished"
        elif grep -q '^the update did not finish' "$work/stderr"; then
            out="outcome failed"
        else
            out="error: $(head -c 300 "$work/stderr")"
        fi
    fi
    # time writes "Command exited with non-zero status N" first then.
    read -r _ seconds _ rss < <(tail -1 "$work/time")
    printf '%-44s %7.1f s %7.0f MB   %s\n' "$1:" "$seconds" "$((rss / 1024))" "$out"
    echo "$seconds $((rss / 1024))" >"$work/last"
}

echo
for release in row mixed current; do
    prepare_program "$release"
    measure "$release, the window" "$driver" gaps "$work/prog" "$work/tmp" "127.0.0.1:$port" \
        bench bench "$work/record.ini" -1
    read -r window_s window_mb <"$work/last"
    prepare_program "$release"
    measure "$release, no window" "$headless" update "$work/prog" "$work/tmp" "127.0.0.1:$port" \
        bench bench "$work/record.ini"
    read -r headless_s headless_mb <"$work/last"
    installed=$(find "$work/prog" -name 'm*.d' | wc -l)
    printf '%-44s %s files installed by the last run; window/no window: %.2f x time, %.2f x memory\n' \
        "" "$installed" "$(ratio "$window_s" "$headless_s")" "$(ratio "$window_mb" "$headless_mb")"
    echo
done
echo "goal for the window: < 20 s and < 300 MB ($(uptime | sed 's/.*load/load/'))"
