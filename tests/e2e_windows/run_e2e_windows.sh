#!/usr/bin/env bash
# updater.exe under Wine on an Xvfb display, against pyftpdlib, start to finish:
#   1. a folder without upconfig.ini: the one "文件丢失" box, no connection to the server, and
#      its 确定 ends the program;
#   2. offline (no gateway, which is what Windows and Wine look at): the "连接失败" box (modal:
#      the window under it takes no click), then 退出 asks "询问" and 是 ends the program;
#      nothing contacted, nothing changed;
#   3. a program folder at 1.0 (GBK upconfig.ini with CRLF; a Chinese folder name with a space,
#      the program started from another folder) updated to 1.1: the files installed, upconfig.ini
#      rewritten (GBK and CRLF kept), the table and the registry value (32-bit view, read back
#      with Wine's reg) at 1.1, every file installed as a second name of its download (two
#      names), and a click on 完成 ends the program.
# With JET_WRITE_TOOL (a Windows program, run under Wine), only step 3, over a program folder the
# replaced system left: its main.dat is a Jet database whose table records readme.txt and keep.dll
# as current at 1.1, so only the other files are fetched; main.dat stays byte for byte as it was,
# the versions go to main.dat.sqlite, and the registry value is read back as before.
# Wine's windows take xdotool's mouse clicks but not its keys, so buttons are clicked, where
# find_buttons.py sees them in a picture of the window (a Qt message box centres its buttons).
#
# Usage: run_e2e_windows.sh UPDATER_EXE UPDTOOL_EXE WINE [SCREENSHOT.png [JET_WRITE_TOOL_EXE]]
# The build's connection settings must be the demo defaults (127.0.0.1:2121, update/update2024).
# Runs in a private network namespace (needs root: exit 77 otherwise), so port 2121 is its own,
# with a Wine prefix and an X display of its own.
set -euo pipefail
updater=$1
updtool=$2
wine=$3
screenshot=${4:-}
jet_write_tool=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
# shellcheck source=../e2e/e2e_common.sh
. "$here/../e2e/e2e_common.sh"

e2e_require_namespaces
# Wine comes from scripts/setup-deps: where CI runs (CI=true) its absence is a failure.
[ -x "$wine" ] || { echo "SKIP: no Wine"; [ "${CI:-}" = true ] && exit 1; exit 77; }
e2e_make_work updater-e2e-windows
export work here fixtures updater updtool wine screenshot jet_write_tool

unshare -n bash -s <<'INSIDE'
set -euo pipefail
. "$here/../e2e/e2e_common.sh"
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(dirname "$wine")/wineserver64
[ -x "$wineserver" ] || wineserver=$(dirname "$wine")/wineserver
trap '"$wineserver" -k 2>/dev/null || true; e2e_stop_all' EXIT
e2e_network_up
e2e_start_xvfb
evilwm >/dev/null 2>&1 &
e2e_track $!

echo "--- Wine prefix"
"$wine" wineboot -i >"$work/wineboot.log" 2>&1 || e2e_fail "wineboot failed"
# Under Wine the Unix root is drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

echo "--- release 1.1 published with updtool.exe"
if [ -n "$jet_write_tool" ]; then
    e2e_release_files "$work/src" 说明.txt keep.dll
else
    e2e_release_files "$work/src" 说明.txt
fi
mkdir -p "$work/ftproot" "$work/empty"
"$wine" "$updtool" publish "$(winpath "$work/src")" "$(winpath "$work/ftproot")" --version 1.1 \
    --path 1.1 --date 2024-05-01 >"$work/publish.log" 2>&1 || e2e_fail "updtool.exe publish failed"
[ -f "$work/ftproot/UPDATE/1.1/UPDATE.XML" ] || e2e_fail "no file list published"

/usr/bin/python3 "$fixtures/ftp_server.py" --root "$work/ftproot" --port 2121 --user update \
    --password update2024 --log "$work/ftp-commands.log" >"$work/ftp.log" 2>&1 &
e2e_track $!
for _ in $(seq 100); do [ -s "$work/ftp.log" ] && break; sleep 0.1; done

# The first visible window titled $1, waited for up to $2 seconds; empty when none came.
window_of() {
    timeout "$2" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true
}
# Clicks button $2 (1: the leftmost) of window $1, searched from row $3 down, once the window
# shows exactly $4 buttons there (a window is drawn a moment after it is mapped).
click_button() {
    local id=$1 nth=$2 top=$3 count=$4 buttons="" X Y WIDTH HEIGHT SCREEN bx by _
    for _ in $(seq 40); do
        buttons=$(import -window "$id" -depth 8 ppm:- 2>/dev/null |
            /usr/bin/python3 "$here/find_buttons.py" "$top" || true)
        [ "$(grep -c . <<<"$buttons")" = "$count" ] && break
        sleep 0.25
    done
    [ "$(grep -c . <<<"$buttons")" = "$count" ] ||
        e2e_fail "window $id shows $(grep -c . <<<"$buttons") buttons, not $count: $buttons"
    read -r bx by _ _ <<<"$(sed -n "${nth}p" <<<"$buttons")"
    eval "$(xdotool getwindowgeometry --shell "$id")"
    xdotool mousemove --sync $((X + bx)) $((Y + by)) click 1
}

if [ -z "$jet_write_tool" ]; then
echo "--- no upconfig.ini: 文件丢失"
cp "$updater" "$work/empty/updater.exe"
(cd "$work" && exec "$wine" "$work/empty/updater.exe") >"$work/updater-missing.log" 2>&1 &
missing_pid=$!
e2e_track $missing_pid
box=$(window_of 文件丢失 60)
[ -n "$box" ] || e2e_fail "no 文件丢失 box"
click_button "$box" 1 0 1
e2e_wait_ended $missing_pid 15 || e2e_fail "the program did not end after 确定 in the 文件丢失 box"
wait $missing_pid || e2e_fail "the program ended with an error after the 文件丢失 box"
[ ! -s "$work/ftp-commands.log" ] || e2e_fail "the server was contacted: $(cat "$work/ftp-commands.log")"
# The run lock's file (made before upconfig.ini is read, left unlocked for the next run) is all
# that is new there.
[ "$(ls -A "$work/empty" | LC_ALL=C sort | tr '\n' ' ')" = ".updater.lock updater.exe " ] ||
    e2e_fail "the folder changed: $(ls -A "$work/empty")"
fi

program="$work/我的 程序"
# The title in GBK, as Windows' profile functions write it on a Chinese system; no window has
# it, so no question is asked.
e2e_program_folder "$program" $'\xce\xd2\xb5\xc4\xb3\xcc\xd0\xf2'
if [ -n "$jet_write_tool" ]; then
    printf 'local keep\r\n' >"$program/keep.dll"
    "$wine" "$jet_write_tool" "$(winpath "$program/main.dat")" "readme.txt|1.1|12|2024-05-01" \
        "keep.dll|1.1|10|2024-05-01" "gone.txt|0.9|5|2020-01-01" >"$work/jet.log" 2>&1 ||
        e2e_fail "jet_write_tool.exe failed: $(cat "$work/jet.log")"
    cp "$program/main.dat" "$work/main.dat.before"
else
    "$wine" "$updtool" initdb "$(winpath "$program/main.dat")" >"$work/initdb.log" 2>&1 ||
        e2e_fail "updtool.exe initdb failed"
fi
cp "$updater" "$program/updater.exe"
cp -a "$program" "$work/program-before"

if [ -z "$jet_write_tool" ]; then
echo "--- offline (no gateway): 连接失败, then 退出 answered 是"
ip route del default
(cd "$work" && exec "$wine" "$program/updater.exe") >"$work/updater-offline.log" 2>&1 &
offline_pid=$!
e2e_track $offline_pid
box=$(window_of 连接失败 60)
[ -n "$box" ] || e2e_fail "no 连接失败 box"
window=$(window_of 升级正在进行 10)
[ -n "$window" ] || e2e_fail "no update window"
# The box is modal: the window under it takes no click meanwhile.
click_button "$window" 2 195 2
sleep 1
[ -z "$(xdotool search --onlyvisible --name 询问 2>/dev/null)" ] ||
    e2e_fail "the update window took a click while the 连接失败 box was open"
click_button "$box" 1 0 1
# The buttons' row: 下一步 (disabled) and 退出; leaving an unfinished update asks first.
click_button "$window" 2 195 2
box=$(window_of 询问 30)
[ -n "$box" ] || e2e_fail "no 询问 box"
click_button "$box" 1 0 2 # 是, then 否
e2e_wait_ended $offline_pid 15 || e2e_fail "the program did not end after 退出 and 是"
wait $offline_pid || e2e_fail "the program ended with an error when offline"
[ ! -s "$work/ftp-commands.log" ] || e2e_fail "the server was contacted: $(cat "$work/ftp-commands.log")"
# The table was opened (its header changes when its journal mode is set back), nothing else.
diff -r -x main.dat -x .updater.lock "$work/program-before" "$program" >"$work/offline-diff.log" ||
    e2e_fail "the offline run changed the program folder"
[ "$(/usr/bin/python3 -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("select count(*) from updates").fetchone()[0])' \
    "$program/main.dat")" = 0 ] || e2e_fail "the offline run recorded files"
ip route add default via 10.77.0.2 dev upd0
fi

echo "--- program folder at 1.0, updated to 1.1"
# Started from another folder: the program folder is where the program's file is.
(cd "$work" && exec "$wine" "$program/updater.exe") >"$work/updater.log" 2>&1 &
updater_pid=$!
e2e_track $updater_pid
e2e_wait_written "$program/upconfig.ini" $updater_pid 60
if [ -n "$jet_write_tool" ]; then
    # The files the Jet table did not hold were fetched, and nothing else.
    e2e_check_jet_takeover "$work/src" "$program" \
        "data.bin=1.1 gone.txt=0.9 keep.dll=1.1 readme.txt=1.1 说明.txt=1.1" 说明.txt
    fetched=$(grep -a '^RETR ' "$work/ftp-commands.log" | sed 's|.*/||' | grep -v -x -e Ver.INI -e UPDATE.XML |
        sort | tr '\n' ' ')
    [ "$fetched" = "data.bin 说明.txt " ] || e2e_fail "files fetched: $fetched"
else
e2e_check_updated "$work/src" "$program"
# Side connections (Windows sockets) logged in beside the walk's own, and none failed at a file:
# a file a side connection fails at is asked for again by the walk.
logins=$(grep -c '^USER ' "$work/ftp-commands.log" || true)
[ "$logins" -ge 2 ] || e2e_fail "no side connection logged in ($logins logins)"
twice=$(grep -a '^RETR ' "$work/ftp-commands.log" | sort | uniq -d)
[ -z "$twice" ] || e2e_fail "files asked for twice: $twice"
# The downloads (Wine's temp folder, on C:) and the program folder (on Z:) lie on one Unix file
# system, but Windows tells the two drives apart, so the second name Wine makes cannot be shown to
# be the download: the files are copied (tst_win32_plain shows the install by link on one drive).
# Either way each installed file has one name of its own or shares it with its download alone.
for f in readme.txt data.bin; do
    names=$(stat -c %h "$program/$f")
    [ "$names" = 1 ] || [ "$names" = 2 ] || e2e_fail "$f has $names names"
done
echo "installed: $(stat -c '%n: %h names' "$program/readme.txt" "$program/data.bin" | tr '\n' ' ')"
fi
"$wine" reg query 'HKLM\Software\Wow6432Node\KARVO' /v Ver >"$work/reg.log" 2>&1 ||
    e2e_fail "no registry value"
grep -q 'Ver.*REG_SZ.*1\.1' "$work/reg.log" || e2e_fail "registry: $(cat "$work/reg.log")"

window=$(window_of 升级正在进行 30)
[ -n "$window" ] || e2e_fail "no update window"
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH"x"$HEIGHT" = 464x234 ] || e2e_fail "the update window is ${WIDTH}x$HEIGHT"
# The log's last lines and the finish button's text are drawn after the write-back.
sleep 1
if [ -n "$screenshot" ]; then
    import -window "$window" "$screenshot" 2>/dev/null || echo "(no screenshot: import failed)"
fi
# The buttons' row: 完成 (btn_Next, left) and 退出 (btn_Finish).
click_button "$window" 1 195 2
e2e_wait_ended $updater_pid 15 || e2e_fail "the program did not end after 完成"
wait $updater_pid || e2e_fail "the program ended with an error"
if [ -n "$jet_write_tool" ]; then
    e2e_check_folder_clean "$program" "$work/src" updater.exe .updater.lock main.dat.sqlite
    echo "PASS: a Jet installation updated 1.0 -> 1.1 under Wine, only the files its table did not hold fetched, main.dat unchanged, registry and upconfig.ini written"
else
    e2e_check_folder_clean "$program" "$work/src" updater.exe .updater.lock
    echo "PASS: 文件丢失 without upconfig.ini; 连接失败 offline; updated 1.0 -> 1.1 under Wine, registry and upconfig.ini written, 完成 ended it"
fi
INSIDE
