#!/usr/bin/env bash
# Benchmarks of an update against the tools people would otherwise use, side by side in one run
# against the same vsftpd server on 127.0.0.1, printing ratios:
#   1. one 1 GiB file: the updater's pass vs curl downloading it and copying it into place
#   2. 2,000 files of 4 KiB: the updater's pass vs `lftp -e mirror`
#   3. the updater's peak memory during the 1 GiB update
#   4. the window's longest wait for an event during a transfer from a stalled server
# Usage: bench/update/run.sh [BUILD_DIR]   (default build; needs bench_update and updtool built)
# BIG_MIB (default 1024), SMALL_FILES (default 2000), RUNS (default 3) scale it down for a quick look.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
bench=$build/bench/update/bench_update
updtool=$build/tools/updtool/updtool
big_mib=${BIG_MIB:-1024}
small_files=${SMALL_FILES:-2000}
runs=${RUNS:-3}
work=$(mktemp -d /var/tmp/updater-bench.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

for tool in "$bench" "$updtool"; do
    [ -x "$tool" ] || { echo "build $tool first (cmake --build $build)" >&2; exit 1; }
done

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- the releases, served by vsftpd (anonymous, read-only root) ---
mkdir -p "$work/src-big" "$work/src-small" "$work/ftp" "$work/empty"
echo "preparing a ${big_mib} MiB file and ${small_files} files of 4 KiB ..."
head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/src-big/big.bin"
for i in $(seq -w 1 "$small_files"); do head -c 4096 /dev/urandom >"$work/src-small/f$i.dat"; done
"$updtool" publish "$work/src-big" "$work/ftp" --version 2.0 --path big >/dev/null
"$updtool" publish "$work/src-small" "$work/ftp" --version 2.0 --path small >/dev/null
chmod -R a+rX "$work/ftp"

port=$(free_port)
cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/ftp
local_enable=NO
write_enable=NO
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
port_enable=YES
connect_from_port_20=NO
pasv_enable=YES
pasv_address=127.0.0.1
xferlog_enable=NO
CONF
vsftpd "$work/vsftpd.conf" &
pids+=($!)
sleep 0.5

prepare_program() { # $1 program dir, $2 server folder name
    rm -rf "$1" "$work/tmp"
    mkdir -p "$1" "$work/tmp"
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
echo "== 2. ${small_files} files of 4 KiB: updater vs lftp mirror"
hyperfine --shell bash --runs "$runs" --export-json "$work/small.json" \
    --prepare "prepare_program $work/prog small" \
    -n updater "$bench update $work/prog $work/tmp 127.0.0.1:$port anonymous bench $work/record.ini" \
    -n lftp-mirror "lftp -e 'set cmd:at-exit; mirror --parallel=1 UPDATE/small $work/tmp/mirror; quit' ftp://anonymous:bench@127.0.0.1:$port" \
    -n "updater, syncs skipped (eatmydata)" "eatmydata $bench update $work/prog $work/tmp 127.0.0.1:$port anonymous bench $work/record.ini"
small_updater=$(mean_of "$work/small.json" 0)
small_ratio=$(ratio "$small_updater" "$(mean_of "$work/small.json" 1)")
# What the two syncs per file (the installed file, then its record) cost: the same pass with
# fsync turned into a no-op. lftp syncs nothing.
small_nosync_ratio=$(ratio "$(mean_of "$work/small.json" 2)" "$(mean_of "$work/small.json" 1)")
per_file_ms=$(/usr/bin/python3 -c "import sys; print(f'{float(sys.argv[1])*1000/int(sys.argv[2]):.2f}')" "$small_updater" "$small_files")

echo
echo "== 3. peak memory of the updater during the ${big_mib} MiB update"
prepare_program "$work/prog" big
/usr/bin/time -f '%M' -o "$work/rss" "$bench" update "$work/prog" "$work/tmp" "127.0.0.1:$port" anonymous bench "$work/record.ini"
peak_mb=$(( $(cat "$work/rss") / 1024 ))

echo
echo "== 4. event latency during a transfer from a stalled server (3 s)"
stall_port=$(free_port)
/usr/bin/python3 "$root/tests/fixtures/ftp_server.py" --root "$work/ftp" --port "$stall_port" \
    --user bench --password bench --stall-after 65536 >/dev/null &
pids+=($!)
sleep 0.5
latency=$("$bench" latency "127.0.0.1:$stall_port" bench bench UPDATE/big/big.bin "$work/stalled.bin" 3)
echo "$latency"
max_gap=$(echo "$latency" | awk '{print $4}')

echo
echo "================ summary ================"
printf '%-44s %s (goal <= 1.10)\n' "1 GiB update / curl+cp:" "$big_ratio"
printf '%-44s %s (goal <= 1.5)\n' "${small_files} x 4 KiB update / lftp mirror:" "$small_ratio"
printf '%-44s %s (the same pass without its 2 syncs per file)\n' "  ... with syncs skipped / lftp mirror:" "$small_nosync_ratio"
printf '%-44s %s ms\n' "updater cost per small file:" "$per_file_ms"
printf '%-44s %s MB (goal < 100)\n' "updater peak memory, 1 GiB update:" "$peak_mb"
printf '%-44s %s ms (goal <= 100)\n' "longest event gap, stalled transfer:" "$max_gap"
