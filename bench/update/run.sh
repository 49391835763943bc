#!/usr/bin/env bash
# Benchmarks of an update against the tools people would otherwise use, side by side in one run
# against the same servers on 127.0.0.1 (vsftpd; an rsync daemon for the durable peer), printing
# ratios:
#   1. one 1 GiB file: the updater's pass vs curl downloading it, cp into place and sync
#   2. 1,000 files of 4 KiB: the updater's pass vs `rsync -a --fsync` from an rsync daemon (the
#      durable peer: every written file synced once) and vs `lftp -e mirror` (syncs nothing);
#      the updater also with its downloads on tmpfs (installs are then copies)
#   3. the same files with every sync made a no-op (eatmydata) for both the updater and lftp
#   4. the updater's peak memory during the 1 GiB update
#   5. the window's longest wait for an event during a transfer from a stalled server
#   6. the crash-order check: a pass under strace, each file's content, name and folder synced
#      before anything can make its record durable (the test tst_install_order)
#   7. the window's answers and the program's end (bench/update/responsive.sh): the worst gap
#      between the real window's event turns during a stalled transfer, a withheld 226, a
#      connection to a black hole, a 400 MB install and a 1,000,000-record list, and the time
#      from the last answer to the end of the process when the server ignores QUIT
# Usage: bench/update/run.sh [BUILD_DIR]   (default build; needs bench_update and updtool built,
# tst_install_order for step 6, bench_responsive for step 7)
# BIG_MIB (default 1024), SMALL_FILES (default 1000), RUNS (default 3) scale it down for a quick look.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
bench=$build/bench/update/bench_update
updtool=$build/tools/updtool/updtool
big_mib=${BIG_MIB:-1024}
small_files=${SMALL_FILES:-1000}
runs=${RUNS:-3}
source bench/update/common.sh
bench_setup updater-bench "$bench" "$updtool"

# --- the releases, served by vsftpd (anonymous, read-only root) ---
mkdir -p "$work/src-big" "$work/src-small" "$work/ftp"
echo "preparing a ${big_mib} MiB file and ${small_files} files of 4 KiB ..."
head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/src-big/big.bin"
for i in $(seq -w 1 "$small_files"); do head -c 4096 /dev/urandom >"$work/src-small/f$i.dat"; done
"$updtool" publish "$work/src-big" "$work/ftp" --version 2.0 --path big >/dev/null
"$updtool" publish "$work/src-small" "$work/ftp" --version 2.0 --path small >/dev/null
chmod -R a+rX "$work/ftp"

start_vsftpd "$work/ftp"
port=$vsftpd_port

# The same small files from an rsync daemon.
chmod -R a+rX "$work/src-small"
start_rsyncd small "$work/src-small" 4

prepare_program() { # $1 program dir, $2 server folder name; the peers' targets emptied too
    # Every data connection of a run leaves a socket in TIME_WAIT for a minute, and on loopback
    # both ends share one port space: with several thousand of them, the port the updater's
    # active mode listens on (bind to port 0) takes milliseconds to find, and a run of 1,000
    # files takes 5 times as long (a run against a server on another machine never sees that).
    # So each run, of every command, starts once fewer than 3,000 are left (at most 75 s).
    local waited
    for waited in $(seq 75); do
        [ "$(ss -s | sed -n 's/.*timewait \([0-9]*\).*/\1/p')" -lt 3000 ] && break
        sleep 1
    done
    rm -rf "$1" "$work/tmp" "$work/peer"
    mkdir -p "$1" "$work/tmp" "$work/peer"
    printf '[UPDATE]\r\nVER=1.0\r\nPATH=%s\r\n[COMMON]\r\nDatabase=main.dat\r\nDataVer=0\r\n' "$2" >"$1/upconfig.ini"
    "$updtool" initdb "$1/main.dat" >/dev/null
    sync # every run starts without the previous run's data still being written out
}
export -f prepare_program
export updtool work

run_updater() { # $1 program dir
    "$bench" update "$1" "$work/tmp" "127.0.0.1:$port" anonymous bench "$work/record.ini"
}

mean_of() { # hyperfine JSON -> mean seconds of command $2
    /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$1" "$2"
}
ratio() { /usr/bin/python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }

echo
echo "== 1. one ${big_mib} MiB file: updater vs curl + cp (+ sync, the same durability)"
hyperfine --shell bash --runs "$runs" --export-json "$work/big.json" \
    --prepare "prepare_program $work/prog big" \
    -n updater "$bench update $work/prog $work/tmp 127.0.0.1:$port anonymous bench $work/record.ini" \
    -n curl+cp "curl -s -o $work/tmp/big.bin ftp://127.0.0.1:$port/UPDATE/big/big.bin && cp $work/tmp/big.bin $work/prog/big.bin && sync $work/prog/big.bin"
big_ratio=$(ratio "$(mean_of "$work/big.json" 0)" "$(mean_of "$work/big.json" 1)")

echo
echo "== 2. ${small_files} files of 4 KiB: updater vs rsync --fsync (durable) and lftp mirror (not durable)"
# The peers must fetch what the updater installs: one trial run of each, counted.
prepare_program "$work/prog" small
rsync -a --fsync "rsync://127.0.0.1:$rsync_port/small/" "$work/peer/rsync/"
lftp -e "set cmd:at-exit; mirror --parallel=1 UPDATE/small $work/peer/mirror; quit" "ftp://anonymous:bench@127.0.0.1:$port" >/dev/null
for peer in rsync mirror; do
    [ "$(find "$work/peer/$peer" -type f -name 'f*.dat' | wc -l)" -eq "$small_files" ] \
        || { echo "$peer did not fetch every file" >&2; exit 1; }
done
# The updater also with its downloads on tmpfs, where $XDG_RUNTIME_DIR usually puts them: the
# installs are then copies (another file system), not second names of the downloads.
shm_tmp=$(mktemp -d /dev/shm/updater-bench.XXXXXX)
trap 'rm -rf "$shm_tmp"; bench_cleanup' EXIT INT TERM
hyperfine --shell bash --runs "$runs" --export-json "$work/small.json" \
    --prepare "prepare_program $work/prog small" \
    -n updater "$bench update $work/prog $work/tmp 127.0.0.1:$port anonymous bench $work/record.ini" \
    -n "rsync -a --fsync" "rsync -a --fsync rsync://127.0.0.1:$rsync_port/small/ $work/peer/rsync/" \
    -n lftp-mirror "lftp -e 'set cmd:at-exit; mirror --parallel=1 UPDATE/small $work/peer/mirror; quit' ftp://anonymous:bench@127.0.0.1:$port" \
    -n "updater, downloads on tmpfs" "$bench update $work/prog $shm_tmp 127.0.0.1:$port anonymous bench $work/record.ini"
small_updater=$(mean_of "$work/small.json" 0)
small_rsync_ratio=$(ratio "$small_updater" "$(mean_of "$work/small.json" 1)")
small_lftp_ratio=$(ratio "$small_updater" "$(mean_of "$work/small.json" 2)")
small_tmpfs_ratio=$(ratio "$(mean_of "$work/small.json" 3)" "$(mean_of "$work/small.json" 1)")
per_file_ms=$(/usr/bin/python3 -c "import sys; print(f'{float(sys.argv[1])*1000/int(sys.argv[2]):.2f}')" "$small_updater" "$small_files")

echo
echo "== 3. the same with every sync made a no-op (eatmydata): updater vs lftp mirror"
hyperfine --shell bash --runs "$runs" --export-json "$work/nosync.json" \
    --prepare "prepare_program $work/prog small" \
    -n "updater (eatmydata)" "eatmydata $bench update $work/prog $work/tmp 127.0.0.1:$port anonymous bench $work/record.ini" \
    -n "lftp-mirror (eatmydata)" "eatmydata lftp -e 'set cmd:at-exit; mirror --parallel=1 UPDATE/small $work/peer/mirror; quit' ftp://anonymous:bench@127.0.0.1:$port"
small_nosync_ratio=$(ratio "$(mean_of "$work/nosync.json" 0)" "$(mean_of "$work/nosync.json" 1)")

echo
echo "== 4. peak memory of the updater during the ${big_mib} MiB update"
prepare_program "$work/prog" big
/usr/bin/time -f '%M' -o "$work/rss" "$bench" update "$work/prog" "$work/tmp" "127.0.0.1:$port" anonymous bench "$work/record.ini"
peak_mb=$(( $(cat "$work/rss") / 1024 ))

echo
echo "== 5. event latency during a transfer from a stalled server (3 s)"
stall_port=$(free_port)
/usr/bin/python3 "$root/tests/fixtures/ftp_server.py" --root "$work/ftp" --port "$stall_port" \
    --user bench --password bench --stall-after 65536 >/dev/null &
pids+=($!)
wait_port "$stall_port"
latency=$("$bench" latency "127.0.0.1:$stall_port" bench bench UPDATE/big/big.bin "$work/stalled.bin" 3)
echo "$latency"
max_gap=$(echo "$latency" | awk '{print $4}')

echo
echo "== 6. crash order: a pass under strace, each file durable before its record can be"
order_test=$build/tests/install_order/tst_install_order
if [ ! -x "$order_test" ]; then
    crash_check="not run (build tst_install_order)"
elif QT_QPA_PLATFORM=offscreen "$order_test" >"$work/order.txt" 2>&1; then
    crash_check="passed"
else
    crash_check="FAILED"
fi
tail -n 3 "$work/order.txt" 2>/dev/null || true

echo
echo "================ summary ($(uptime | sed 's/.*load/load/')) ================"
printf '%-48s %s (goal <= 1.3, moonshot <= 1.0)\n' "${small_files} x 4 KiB update / rsync -a --fsync:" "$small_rsync_ratio"
printf '%-48s %s\n' "  ... downloads on tmpfs, / rsync -a --fsync:" "$small_tmpfs_ratio"
printf '%-48s %s (goal <= 1.3)\n' "  ... both with syncs skipped, / lftp mirror:" "$small_nosync_ratio"
printf '%-48s %s (lftp syncs nothing)\n' "  ... durable updater / lftp mirror:" "$small_lftp_ratio"
printf '%-48s %s ms\n' "updater cost per small file:" "$per_file_ms"
printf '%-48s %s (goal <= 1.0)\n' "${big_mib} MiB update / curl + cp + sync:" "$big_ratio"
printf '%-48s %s MB (goal < 40)\n' "updater peak memory, ${big_mib} MiB update:" "$peak_mb"
printf '%-48s %s ms (goal <= 100)\n' "longest event gap, stalled transfer:" "$max_gap"
printf '%-48s %s\n' "crash order (tst_install_order):" "$crash_check"

echo
echo "== 7. the window's answers and the program's end"
if [ -x "$build/bench/update/bench_responsive" ]; then
    "$root/bench/update/responsive.sh" "$build" | tail -n 7
else
    echo "not run (build bench_responsive)"
fi
