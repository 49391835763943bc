#!/usr/bin/env bash
# How long the update window keeps the user waiting, and how soon the program ends. The real
# window (offscreen) runs its pass while a 5 ms timer ticks on its thread; the worst gap between
# two ticks is printed for:
#   1. a transfer that stalls (the server stops sending after 64 KiB), left after 3 s
#   2. a download whose final 226 the server withholds, left after 3 s
#   3. a connection to an address that never answers (SYNs vanish; a private network namespace,
#      needs root), left after 3 s
#   4. the install of a 400 MB file (its download, synced copy and rename)
#   5. a 1,000,000-record file list read and walked against a table of as many rows (every file
#      current, so nothing is fetched)
# each against a goal of <= 100 ms (<= 50 ms the better goal); and
#   6. the time from the last answer (the finish button) to the end of the process when the
#      server ignores QUIT (goal <= 1 s), best of 3.
# The pass's fixed pauses (200, 500, 1000 ms) are skipped: they handle no events by design.
# Usage: bench/update/responsive.sh [BUILD_DIR]  (default build; needs bench_responsive,
# and updtool built). INSTALL_MIB (400) and LIST_RECORDS (1000000) scale it down.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
driver=$build/bench/update/bench_responsive
updtool=$build/tools/updtool/updtool
install_mib=${INSTALL_MIB:-400}
list_records=${LIST_RECORDS:-1000000}
export QT_QPA_PLATFORM=offscreen
source bench/update/common.sh
bench_setup updater-responsive "$driver" "$updtool"

serve() { # $1..: options of the fixture server over $work/ftp; prints its port
    local port
    port=$(free_port)
    /usr/bin/python3 "$root/tests/fixtures/ftp_server.py" --root "$work/ftp" --port "$port" \
        --user bench --password bench "$@" >/dev/null 2>&1 &
    pids+=($!)
    wait_port "$port"
    echo "$port"
}
stop_servers() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
}
prepare_program() { # $1 server folder name; a program folder at 1.0 with an empty table
    rm -rf "$work/prog" "$work/tmp"
    mkdir -p "$work/prog" "$work/tmp"
    printf '[UPDATE]\r\nVER=1.0\r\nPATH=%s\r\n[COMMON]\r\nDatabase=main.dat\r\nDataVer=0\r\n' "$1" >"$work/prog/upconfig.ini"
    "$updtool" initdb "$work/prog/main.dat" >/dev/null
    sync
}
gaps() { # $1 host:port, $2 leave after (s, -1: never); prints the driver's line
    "$driver" gaps "$work/prog" "$work/tmp" "$1" bench bench "$work/record.ini" "$2" 2>"$work/boxes.txt"
}
worst() { sed -n 's/.*worst_gap_ms \([0-9.]*\).*/\1/p'; }

echo "preparing a ${install_mib} MiB release and a ${list_records}-record list ..."
mkdir -p "$work/src" "$work/ftp"
head -c $((install_mib * 1024 * 1024)) /dev/urandom >"$work/src/big.bin"
"$updtool" publish "$work/src" "$work/ftp" --version 2.0 --path big >/dev/null
mkdir -p "$work/src-small" && echo small >"$work/src-small/small.txt"
"$updtool" publish "$work/src-small" "$work/ftp" --version 2.0 --path small >/dev/null
mkdir -p "$work/ftp/UPDATE/list"
/usr/bin/python3 "$root/bench/update/make_list.py" "$list_records" "$work/ftp/UPDATE/list/UPDATE.XML" "$work/list.dat"
printf '[COMM]\r\nVER=2.0\r\nLastUpdate=2024-05-01\r\n' >"$work/ftp/UPDATE/list/Ver.INI"
echo "list: $(( $(stat -c %s "$work/ftp/UPDATE/list/UPDATE.XML") / 1024 )) KiB"

echo
echo "== 1. stalled transfer"
port=$(serve --stall-after 65536)
prepare_program big
stalled=$(gaps "127.0.0.1:$port" 3); echo "$stalled"
stop_servers

echo
echo "== 2. withheld 226"
port=$(serve --withhold-226)
prepare_program big
withheld=$(gaps "127.0.0.1:$port" 3); echo "$withheld"
stop_servers

echo
echo "== 3. connection to a black hole"
# v1 answers nothing: it has no address, and the neighbour entry keeps the kernel from failing
# the connection for want of an ARP reply.
prepare_program big
if black=$(unshare -n sh -c "ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 \
        && ip link set v0 up && ip link set v1 up \
        && ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev v0 \
        && exec \"\$0\" gaps \"\$1\" \"\$2\" 10.77.0.2:21 bench bench \"\$3\" 3" \
        "$driver" "$work/prog" "$work/tmp" "$work/record.ini" 2>"$work/black.err"); then
    echo "$black"
else
    black="not run ($(head -c 200 "$work/black.err"))"
    echo "$black"
fi

echo
echo "== 4. install of a ${install_mib} MiB file"
port=$(serve)
prepare_program big
install=$(gaps "127.0.0.1:$port" -1); echo "$install"
cmp -s "$work/src/big.bin" "$work/prog/big.bin" || { echo "the file was not installed" >&2; exit 1; }

echo
echo "== 5. ${list_records}-record file list, every file current"
prepare_program list
cp "$work/list.dat" "$work/prog/main.dat"
list=$(gaps "127.0.0.1:$port" -1); echo "$list"
stop_servers

echo
echo "== 6. from the finish button to the end of the process, the server ignoring QUIT"
port=$(serve --ignore-quit)
exit_ms=
for _ in 1 2 3; do
    prepare_program small
    ms=$(/usr/bin/python3 - "$driver" "$work/prog" "$work/tmp" "127.0.0.1:$port" "$work/record.ini" <<'PY'
import subprocess, sys, time
driver, prog, tmp, host, record = sys.argv[1:]
p = subprocess.Popen([driver, "exit", prog, tmp, host, "bench", "bench", record],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
answered = None
for line in p.stdout:
    if line.startswith("answered_ns "):
        answered = int(line.split()[1])
p.wait()
ended = time.monotonic_ns()  # CLOCK_MONOTONIC, the driver's steady clock
print(f"{(ended - answered) / 1e6:.0f}" if answered is not None and p.returncode == 0 else "failed")
PY
)
    echo "exit after ${ms} ms"
    if [ "$ms" != failed ] && { [ -z "$exit_ms" ] || [ "$ms" -lt "$exit_ms" ]; }; then exit_ms=$ms; fi
done
stop_servers

echo
echo "================ window answers ($(uptime | sed 's/.*load/load/')) ================"
printf '%-52s %s ms (goal <= 100, better <= 50)\n' "worst event gap, stalled transfer:" "$(echo "$stalled" | worst)"
printf '%-52s %s ms\n' "worst event gap, withheld 226:" "$(echo "$withheld" | worst)"
printf '%-52s %s\n' "worst event gap, connect to a black hole:" "$(echo "$black" | worst || true) ms"
printf '%-52s %s ms\n' "worst event gap, ${install_mib} MiB install:" "$(echo "$install" | worst)"
printf '%-52s %s ms\n' "worst event gap, ${list_records}-record list:" "$(echo "$list" | worst)"
printf '%-52s %s ms (goal <= 1000)\n' "last answer to exit, QUIT ignored (best of 3):" "${exit_ms:-failed}"
