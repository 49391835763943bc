#!/usr/bin/env bash
# Benchmark of signed releases: the updater's real pass over one 1 GiB file with signing off (no
# key: the updater reads the list and installs by size, as an updater built without a key) and on
# (the key handed to the pass: the version file and the list verified, the file hashed while it
# arrives and compared with its record), over the same release published with `updtool publish
# --sign` and served by one vsftpd on 127.0.0.1. The runs alternate off/on, so a machine whose
# load changes meanwhile weighs on both alike; prints the medians and their ratio.
# Usage: bench/update/run_signing.sh [BUILD_DIR]   (needs bench_update and updtool built)
# BIG_MIB (default 1024) and RUNS (default 5) scale it down for a quick look.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
bench=$build/bench/update/bench_update
updtool=$build/tools/updtool/updtool
big_mib=${BIG_MIB:-1024}
runs=${RUNS:-5}
source bench/update/common.sh
bench_setup updater-bench-signing "$bench" "$updtool"

# --- one release, signed by a key made for this run (unencrypted: it never leaves $work) ---
mkdir -p "$work/src" "$work/ftp"
echo "preparing a ${big_mib} MiB file ..."
head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/src/big.bin"
"$updtool" keygen "$work/bench.pub" "$work/bench.key" --unencrypted >/dev/null 2>&1
public_key=$(sed -n 2p "$work/bench.pub")
"$updtool" publish "$work/src" "$work/ftp" --version 2.0 --path signed --sign "$work/bench.key" >/dev/null
rm -f "$work/src/big.bin" # the release holds its own copy
chmod -R a+rX "$work/ftp"

start_vsftpd "$work/ftp"
port=$vsftpd_port

prepare_program() {
    rm -rf "$work/prog" "$work/tmp"
    mkdir -p "$work/prog" "$work/tmp"
    printf '[UPDATE]\r\nVER=1.0\r\nPATH=signed\r\n[COMMON]\r\nDatabase=main.dat\r\nDataVer=0\r\n' >"$work/prog/upconfig.ini"
    "$updtool" initdb "$work/prog/main.dat" >/dev/null
    sync # every run starts without the previous run's data still being written out
}

run_pass() { # $1: off | on; prints the pass's wall time in seconds
    local key=()
    [ "$1" = on ] && key=("$public_key")
    local start end
    start=$(date +%s.%N)
    "$bench" update "$work/prog" "$work/tmp" "127.0.0.1:$port" anonymous bench "$work/record.ini" "${key[@]}"
    end=$(date +%s.%N)
    cmp -s "$work/ftp/UPDATE/signed/big.bin" "$work/prog/big.bin" || { echo "big.bin was not installed" >&2; exit 1; }
    /usr/bin/python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end"
}

echo
echo "== one ${big_mib} MiB file, ${runs} runs each, alternating: signing off vs on"
: >"$work/times"
for i in $(seq "$runs"); do
    for mode in off on; do
        prepare_program
        t=$(run_pass "$mode")
        printf '%s %s\n' "$mode" "$t" >>"$work/times"
        printf '  run %d %-3s %.2f s\n' "$i" "$mode" "$t"
    done
done

# What bounds the "on" runs: the hash alone (libsodium's SHA-256 over the same file, its reads
# not counted) against the rate of the whole pass without it.
hash_rate=$("$bench" sha256 "$work/ftp/UPDATE/signed/big.bin" | awk '{print $2}')

/usr/bin/python3 - "$work/times" "$big_mib" "$hash_rate" <<'PY'
import statistics, sys
times = {"off": [], "on": []}
for line in open(sys.argv[1]):
    mode, t = line.split()
    times[mode].append(float(t))
off, on = statistics.median(times["off"]), statistics.median(times["on"])
print()
print("================ summary ================")
print(f"{'signing off (median):':44} {off:.2f} s  (mean {statistics.mean(times['off']):.2f})")
print(f"{'signing on (median):':44} {on:.2f} s  (mean {statistics.mean(times['on']):.2f})")
mb = int(sys.argv[2]) * 1048576 / 1e6
print(f"{'pass without signing:':44} {mb / off:.1f} MB/s")
print(f"{'SHA-256 alone (libsodium):':44} {float(sys.argv[3]):.1f} MB/s")
print(f"{'signing on / off:':44} {on / off:.3f} (goal <= 1.15)")
PY

# The "on" runs measured a real check: the same pass refuses the file once one byte changed.
prepare_program
/usr/bin/python3 -c 'import sys; f=open(sys.argv[1],"r+b"); f.seek(12345); b=f.read(1); f.seek(12345); f.write(bytes([b[0]^1]))' \
    "$work/ftp/UPDATE/signed/big.bin"
if "$bench" update "$work/prog" "$work/tmp" "127.0.0.1:$port" anonymous bench "$work/record.ini" \
    "$public_key" >/dev/null 2>&1 || [ -e "$work/prog/big.bin" ]; then
    echo "the signed pass installed a changed file" >&2
    exit 1
fi
echo "a changed byte: refused, nothing installed"
