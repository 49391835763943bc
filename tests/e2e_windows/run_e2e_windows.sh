#!/usr/bin/env bash
# updater.exe under Wine on an Xvfb display, against pyftpdlib, start to finish:
#   1. a folder without upconfig.ini: the "文件丢失" box, no connection to the server, the end;
#   2. a program folder at 1.0 (GBK upconfig.ini with CRLF) updated to 1.1: the files installed,
#      upconfig.ini rewritten (GBK and CRLF kept), the table and the registry value (32-bit view,
#      read back with Wine's reg) at 1.1, and a click on 完成 ends the program.
# Wine's windows take mouse clicks from xdotool but not its keys, so buttons are clicked.
#
# Usage: run_e2e_windows.sh UPDATER_EXE UPDTOOL_EXE WINE64 [SCREENSHOT.png]
# The build's connection settings must be the demo defaults (127.0.0.1:2121, update/update2024).
# Runs in a private network namespace (needs root: exit 77 otherwise), so port 2121 is its own.
set -euo pipefail
updater=$1
updtool=$2
wine=$3
screenshot=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for a private network namespace"; exit 77; }
unshare -n true 2>/dev/null || { echo "SKIP: no network namespaces here"; exit 77; }
[ -x "$wine" ] || { echo "SKIP: no wine64"; exit 77; }

work=$(mktemp -d /tmp/updater-e2e-windows.XXXXXX)
trap 'rm -rf "$work"' EXIT
export work here fixtures updater updtool wine screenshot

unshare -n bash -s <<'INSIDE'
set -euo pipefail
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
pids=()
wineserver=$(dirname "$wine")/wineserver64
[ -x "$wineserver" ] || wineserver=$(dirname "$wine")/wineserver
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for f in "$work"/*.log; do echo "--- $f"; tail -n 40 "$f"; done
    exit 1
}
step() { echo "--- $*"; }

# Online: loopback and a veth pair with an address.
ip link set lo up
ip link add upd0 type veth peer name upd1
ip addr add 10.77.0.1/24 dev upd0
ip link set upd0 up
ip link set upd1 up

display=:$((200 + RANDOM % 300))
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
evilwm >/dev/null 2>&1 &
pids+=($!)

step "Wine prefix"
"$wine" wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot failed"
# Under Wine the Unix root is drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

step "release 1.1 published with updtool.exe"
mkdir -p "$work/src" "$work/ftproot" "$work/empty"
printf 'new readme\r\n' >"$work/src/readme.txt"
head -c 300000 /dev/urandom >"$work/src/data.bin"
printf '中文名的文件\r\n' >"$work/src/说明.txt"
"$wine" "$updtool" publish "$(winpath "$work/src")" "$(winpath "$work/ftproot")" --version 1.1 \
    --path 1.1 --date 2024-05-01 >"$work/publish.log" 2>&1 || fail "updtool.exe publish failed"
[ -f "$work/ftproot/UPDATE/1.1/UPDATE.XML" ] || fail "no file list published"

/usr/bin/python3 "$fixtures/ftp_server.py" --root "$work/ftproot" --port 2121 --user update \
    --password update2024 --log "$work/ftp-commands.log" >"$work/ftp.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ftp.log" ] && break; sleep 0.1; done

window_of() { xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
# Clicks at a point of a window given in its client coordinates.
click() {
    local id=$1 x=$2 y=$3 X Y
    eval "$(xdotool getwindowgeometry --shell "$id")"
    xdotool mousemove --sync $((X + x)) $((Y + y)) click 1
}

step "no upconfig.ini: 文件丢失"
cp "$updater" "$work/empty/updater.exe"
"$wine" "$work/empty/updater.exe" >"$work/updater-missing.log" 2>&1 &
missing_pid=$!
pids+=($missing_pid)
box=$(timeout 60 bash -c "$(declare -f window_of); window_of 文件丢失") || true
[ -n "$box" ] || fail "no 文件丢失 box"
eval "$(xdotool getwindowgeometry --shell "$box")"
# The box's only button, 确定, sits at the bottom right of the classic box.
click "$box" $((WIDTH - 50)) $((HEIGHT - 22))
for _ in $(seq 100); do kill -0 "$missing_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$missing_pid" 2>/dev/null && fail "the program did not end after the 文件丢失 box"
[ ! -s "$work/ftp-commands.log" ] || fail "the server was contacted: $(cat "$work/ftp-commands.log")"

step "program folder at 1.0, updated to 1.1"
mkdir -p "$work/program"
printf 'old readme\r\n' >"$work/program/readme.txt"
# GBK, as Windows' profile functions write it on a Chinese system; the window title names no
# running program, so no question is asked.
printf '[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nExename=\xce\xd2\xb5\xc4\xb3\xcc\xd0\xf2\r\nDataVer=0\r\n' \
    >"$work/program/upconfig.ini"
"$wine" "$updtool" initdb "$(winpath "$work/program/main.dat")" >"$work/initdb.log" 2>&1 ||
    fail "updtool.exe initdb failed"
cp "$updater" "$work/program/updater.exe"
"$wine" "$work/program/updater.exe" >"$work/updater.log" 2>&1 &
updater_pid=$!
pids+=($updater_pid)
for _ in $(seq 600); do
    grep -q '^VER=1.1' "$work/program/upconfig.ini" && break
    kill -0 "$updater_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^VER=1.1' "$work/program/upconfig.ini" ||
    fail "upconfig.ini was not written back: $(cat -A "$work/program/upconfig.ini")"
grep -q '^LastUpdate=2024-05-01' "$work/program/upconfig.ini" || fail "no LastUpdate"
for f in readme.txt data.bin 说明.txt; do
    cmp -s "$work/src/$f" "$work/program/$f" || fail "$f not installed"
done
# Only the version lines changed: the GBK title is the same bytes, every line ends in CRLF.
grep -q $'^Exename=\xce\xd2\xb5\xc4\xb3\xcc\xd0\xf2\r$' "$work/program/upconfig.ini" ||
    fail "the GBK line changed: $(cat -A "$work/program/upconfig.ini")"
[ "$(grep -c $'\r$' "$work/program/upconfig.ini")" = "$(wc -l <"$work/program/upconfig.ini")" ] ||
    fail "line ends changed: $(cat -A "$work/program/upconfig.ini")"
rows=$(/usr/bin/python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from updates where ver=\"1.1\"").fetchone()[0])' "$work/program/main.dat")
[ "$rows" = 3 ] || fail "table holds $rows records at 1.1"
"$wine" reg query 'HKLM\Software\Wow6432Node\KARVO' /v Ver >"$work/reg.log" 2>&1 ||
    fail "no registry value"
grep -q 'Ver.*REG_SZ.*1\.1' "$work/reg.log" || fail "registry: $(cat "$work/reg.log")"

window=$(timeout 30 bash -c "$(declare -f window_of); window_of 升级正在进行") || true
[ -n "$window" ] || fail "no update window"
sleep 1
if [ -n "$screenshot" ]; then
    import -window "$window" "$screenshot" 2>/dev/null || echo "(no screenshot: import failed)"
fi
# 完成 (btn_Finish) at 346,202, 81 x 28 in the form.
click "$window" 386 216
for _ in $(seq 100); do kill -0 "$updater_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$updater_pid" 2>/dev/null && fail "the program did not end after 完成"
wait "$updater_pid" || fail "the program ended with an error"
echo "PASS: 文件丢失 without upconfig.ini; updated 1.0 -> 1.1 under Wine, registry and upconfig.ini written, 完成 ended it"
INSIDE
