#!/usr/bin/env bash
# The updater over an emulated wide-area link, side by side with the tools people would otherwise
# use, against the same release:
#   - an FTP server (bench/wan/ftp_link.py, pyftpdlib) that sends every reply one round trip after
#     the command that caused it, and every data connection's first byte one round trip after the
#     transfer begins: the updater's pass (bench_update, active mode as it is built), `lftp mirror`
#     and `lftp mirror --parallel=8` (both active mode, as the updater);
#   - an rsync daemon behind a proxy (bench/wan/delay_proxy.py) that passes every byte on half a
#     round trip later in each direction: `rsync -a --fsync` (the durable peer).
# It first checks the link (one command, and the rsync daemon's greeting, each take about RTT),
# then counts the FTP commands each client sends (from the server's log) in one trial run of each,
# then times RUNS runs of each (hyperfine; medians) and prints the times and the ratios
# updater / peer.
#
# Usage: bench/wan/run.sh [RTT_MS] [FILES] [SIZE]   (defaults 20, 200, 4K; SIZE in bytes or with
#        a K/M suffix, as numfmt --from=iec reads it)
# BUILD_DIR (default build) must hold bench_update and updtool; RUNS (default 3) runs of each.
# UPDATER_TRANSFER_CONNECTIONS, if set, is passed on to bench_update (and printed): the number of
# files in transfer at once, instead of the build's UpdaterTransferConnections.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
rtt_ms=${1:-20}
files=${2:-200}
size_text=${3:-4K}
size=$(numfmt --from=iec "$size_text")
build=$(cd "${BUILD_DIR:-build}" && pwd)
bench=$build/bench/update/bench_update
updtool=$build/tools/updtool/updtool
runs=${RUNS:-3}
source bench/update/common.sh
bench_setup updater-wan "$bench" "$updtool"

if [ -n "${UPDATER_TRANSFER_CONNECTIONS+set}" ]; then
    connections="UPDATER_TRANSFER_CONNECTIONS=$UPDATER_TRANSFER_CONNECTIONS"
    updater_env="env UPDATER_TRANSFER_CONNECTIONS=$UPDATER_TRANSFER_CONNECTIONS"
else
    connections="the build's UpdaterTransferConnections (UPDATER_TRANSFER_CONNECTIONS not set)"
    updater_env=""
fi
echo "RTT ${rtt_ms} ms, ${files} files of ${size} bytes, ${runs} runs each; updater transfer connections: $connections"
echo "start: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uptime | sed 's/.*load/load/')"

# --- the release: published for the updater and lftp, the same files served by rsync
mkdir -p "$work/src" "$work/ftp"
for i in $(seq -w 1 "$files"); do head -c "$size" /dev/urandom >"$work/src/f$i.dat"; done
"$updtool" publish "$work/src" "$work/ftp" --version 2.0 --path rel >/dev/null
chmod -R a+rX "$work/ftp" "$work/src"

start_listener() { # $1 output file, then the command: its first line (the port) in $listening
    local out=$1
    shift
    "$@" >"$out" &
    pids+=($!)
    for _ in $(seq 150); do
        [ -s "$out" ] && { listening=$(head -n 1 "$out"); return 0; }
        sleep 0.1
    done
    echo "no port from $*" >&2
    return 1
}

start_listener "$work/ftp.port" /usr/bin/python3 "$root/bench/wan/ftp_link.py" \
    --root "$work/ftp" --rtt-ms "$rtt_ms" --log "$work/commands.log"
port=$listening

start_rsyncd rel "$work/src" 16
start_listener "$work/proxy.port" /usr/bin/python3 "$root/bench/wan/delay_proxy.py" \
    --target-port "$rsync_port" --rtt-ms "$rtt_ms"
proxy_port=$listening

echo
echo "== the link (RTT ${rtt_ms} ms): measured"
/usr/bin/python3 - "$port" "$proxy_port" "$rtt_ms" <<'PY'
import ftplib, socket, statistics, sys, time
port, proxy_port, rtt = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port)
ftp.login("bench", "bench")
times = []
for _ in range(7):
    t = time.monotonic()
    ftp.voidcmd("NOOP")
    times.append((time.monotonic() - t) * 1000)
ftp.quit()
print("one FTP command (NOOP, median of 7): %.1f ms (min %.1f, max %.1f)"
      % (statistics.median(times), min(times), max(times)))
times = []
for _ in range(3):
    t = time.monotonic()
    with socket.create_connection(("127.0.0.1", proxy_port)) as s:
        s.recv(64)
    times.append((time.monotonic() - t) * 1000)
print("rsync daemon's greeting through the proxy (connection to first byte, median of 3): %.1f ms"
      % statistics.median(times))
PY

prepare_program() { # $1 program dir; the peers' targets emptied too
    # Every data connection leaves a socket in TIME_WAIT; with thousands of them the port active
    # mode listens on takes long to find on loopback (see bench/update/run.sh): each run starts
    # once fewer than 3,000 are left.
    for _ in $(seq 75); do
        [ "$(ss -s | sed -n 's/.*timewait \([0-9]*\).*/\1/p')" -lt 3000 ] && break
        sleep 1
    done
    rm -rf "$1" "$work/tmp" "$work/peer"
    mkdir -p "$1" "$work/tmp" "$work/peer"
    printf '[UPDATE]\r\nVER=1.0\r\nPATH=rel\r\n[COMMON]\r\nDatabase=main.dat\r\nDataVer=0\r\n' >"$1/upconfig.ini"
    "$updtool" initdb "$1/main.dat" >/dev/null
    sync
}
export -f prepare_program
export updtool work

updater_cmd="$updater_env $bench update $work/prog $work/tmp 127.0.0.1:$port bench bench $work/record.ini"
lftp_cmd="lftp -e 'set cmd:at-exit; set ftp:passive-mode off; mirror UPDATE/rel $work/peer/mirror; quit' ftp://bench:bench@127.0.0.1:$port"
lftp8_cmd="lftp -e 'set cmd:at-exit; set ftp:passive-mode off; mirror --parallel=8 UPDATE/rel $work/peer/mirror; quit' ftp://bench:bench@127.0.0.1:$port"
rsync_cmd="rsync -a --fsync rsync://127.0.0.1:$proxy_port/rel/ $work/peer/rsync/"

count_commands() { # $1 name: the commands of the server's log, those a file needs and the rest
    /usr/bin/python3 - "$work/commands.log" "$files" "$1" <<'PY'
import collections, re, sys
files, name = int(sys.argv[2]), sys.argv[3]
# A command naming a release file (f001.dat ...) is that file's, and so is every data connection
# or type command before it on the same connection; everything else is the run's.
release_file = re.compile(r"(^|/)f[0-9]+\.dat$")
lead_in = {"PORT", "EPRT", "PASV", "EPSV", "TYPE", "REST"}
total, per_file, per_run = 0, collections.Counter(), collections.Counter()
waiting = collections.defaultdict(list)  # connection -> lead-in commands not yet placed
for line in open(sys.argv[1], errors="replace"):
    parts = line.split(None, 2)
    if len(parts) < 2:
        continue
    total += 1
    conn, verb, arg = parts[0], parts[1].upper(), parts[2].strip() if len(parts) > 2 else ""
    if verb in lead_in:
        waiting[conn].append(verb)
    elif release_file.search(arg):
        per_file.update(waiting.pop(conn, []) + [verb])
    else:
        per_run.update(waiting.pop(conn, []) + [verb])
for rest in waiting.values():
    per_run.update(rest)
show = lambda c: " ".join("%s %g" % (v, round(n / files, 2) if c is per_file else n)
                          for v, n in sorted(c.items(), key=lambda kv: -kv[1]))
print("%-26s %6.2f commands a file (%s), %d for the run (%s); %d in all"
      % (name, sum(per_file.values()) / files, show(per_file), sum(per_run.values()),
         show(per_run), total))
PY
}

check_fetched() { # $1 folder, $2 name
    [ "$(find "$1" -type f -name 'f*.dat' | wc -l)" -eq "$files" ] \
        || { echo "$2 did not fetch every file" >&2; exit 1; }
}
echo
echo "== FTP commands sent (one trial run each, from the server's log)"
for peer in updater lftp lftp8; do
    prepare_program "$work/prog"
    : >"$work/commands.log"
    case $peer in
    updater) bash -c "$updater_cmd" && check_fetched "$work/prog" updater ;;
    lftp) bash -c "$lftp_cmd" >/dev/null && check_fetched "$work/peer/mirror" "lftp mirror" ;;
    lftp8) bash -c "$lftp8_cmd" >/dev/null && check_fetched "$work/peer/mirror" "lftp mirror --parallel=8" ;;
    esac
    sleep 0.5 # the last replies' commands (QUIT) reach the log
    case $peer in
    updater) count_commands updater ;;
    lftp) count_commands "lftp mirror" ;;
    lftp8) count_commands "lftp mirror --parallel=8" ;;
    esac
done
prepare_program "$work/prog"
bash -c "$rsync_cmd" && check_fetched "$work/peer/rsync" rsync

echo
echo "== times: ${runs} runs each"
hyperfine --shell bash --runs "$runs" --export-json "$work/times.json" \
    --prepare "prepare_program $work/prog" \
    -n updater "$updater_cmd" \
    -n "lftp mirror" "$lftp_cmd" \
    -n "lftp mirror --parallel=8" "$lftp8_cmd" \
    -n "rsync -a --fsync" "$rsync_cmd"

echo
echo "================ RTT ${rtt_ms} ms, ${files} x ${size_text} ($(date -u '+%Y-%m-%d %H:%M UTC'), $(uptime | sed 's/.*load/load/')) ================"
echo "updater transfer connections: $connections"
/usr/bin/python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
updater = results[0]["median"]
print("| %-26s | %-24s | %-12s |" % ("", "median (min-max)", "updater / it"))
print("|%s|%s|%s|" % ("-" * 28, "-" * 26, "-" * 14))
for r in results:
    print("| %-26s | %7.2f s (%.2f-%.2f) %s | %-12s |"
          % (r["command"], r["median"], r["min"], r["max"],
             " " * max(0, 11 - len("%.2f-%.2f" % (r["min"], r["max"]))),
             "" if r is results[0] else "%.2f" % (updater / r["median"])))
PY
