#!/usr/bin/env bash
# The real updater, copied into a program folder at 1.0, updates it to 1.1 from vsftpd, on an
# Xvfb display, start to finish: the files are installed, the table records them, upconfig.ini and
# the machine record hold 1.1, and the finish button (alt+F) ends the program.
#
# Everything runs in private namespaces, so nothing of the machine is touched or needed:
#   network: loopback plus a veth pair (the machine is online, port 2121 is free);
#   mounts:  an overlay over /var/lib (the machine record), and private copies of /etc/passwd,
#            /etc/shadow and vsftpd's PAM service holding the demo user `update`.
# The build's connection settings must be the demo defaults (127.0.0.1:2121, update/update2024).
# Usage: run_e2e.sh UPDATER UPDTOOL      Exit 77: cannot run here (not root, no namespaces).
set -euo pipefail
updater=$1
updtool=$2
here=$(cd "$(dirname "$0")" && pwd)

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for its namespaces"; exit 77; }
unshare -n true 2>/dev/null || { echo "SKIP: no network namespaces here"; exit 77; }

work=$(mktemp -d /tmp/updater-e2e.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# --- the release 1.1 and the program folder at 1.0 ---
mkdir -p "$work/src" "$work/ftproot" "$work/program"
printf 'new readme\r\n' >"$work/src/readme.txt"
head -c 300000 /dev/urandom >"$work/src/data.bin"
"$updtool" publish "$work/src" "$work/ftproot" --version 1.1 --path 1.1 --date 2024-05-01 >/dev/null
chmod -R a+rX "$work/ftproot"
printf 'old readme\r\n' >"$work/program/readme.txt"
printf '[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nExename=\r\nDataVer=0\r\n' >"$work/program/upconfig.ini"
"$updtool" initdb "$work/program/main.dat" >/dev/null
cp "$updater" "$work/program/updater"

export work here
unshare -n -m --propagation private bash -s <<'INSIDE'
set -euo pipefail
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# Online: loopback and a veth pair with an address.
ip link set lo up
ip link add upd0 type veth peer name upd1
ip addr add 10.77.0.1/24 dev upd0
ip link set upd0 up
ip link set upd1 up

# The machine record lands in the test's folder: an overlay over /var/lib keeps the machine's
# own files visible and takes every change (the karvo folder the updater creates included).
mkdir -p "$work/varlib-up" "$work/varlib-work"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$work/varlib-up,workdir=$work/varlib-work" /var/lib

# The FTP user `update` with password update2024, known only inside this mount namespace.
cp /etc/passwd "$work/passwd"; cp /etc/shadow "$work/shadow"
echo "update:x:4242:4242:updater e2e:$work/ftproot:/bin/sh" >>"$work/passwd"
echo "update:$(openssl passwd -6 update2024):19000:0:99999:7:::" >>"$work/shadow"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/shadow" /etc/shadow
printf 'auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_unix.so\n' >"$work/pam"
touch /etc/pam.d/updater-e2e-vsftpd 2>/dev/null || true
mount --bind "$work/pam" /etc/pam.d/updater-e2e-vsftpd
mkdir -p "$work/empty"
cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=2121
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=NO
local_root=$work/ftproot
pam_service_name=updater-e2e-vsftpd
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
port_enable=YES
connect_from_port_20=NO
utf8_filesystem=YES
CONF
vsftpd "$work/vsftpd.conf" >"$work/vsftpd.log" 2>&1 &
pids+=($!)

display=:$((200 + RANDOM % 300))
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display XDG_RUNTIME_DIR=$work
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$work/program/updater" >"$work/updater.log" 2>&1 &
updater_pid=$!
pids+=($updater_pid)

for _ in $(seq 300); do
    grep -q '^VER=1.1' "$work/program/upconfig.ini" && break
    kill -0 "$updater_pid" 2>/dev/null || break
    sleep 0.1
done
fail() { echo "FAIL: $*"; echo "--- updater log"; cat "$work/updater.log"; echo "--- vsftpd log"; cat "$work/vsftpd.log"; exit 1; }
grep -q '^VER=1.1' "$work/program/upconfig.ini" || fail "upconfig.ini was not written back: $(cat "$work/program/upconfig.ini")"
grep -q '^LastUpdate=2024-05-01' "$work/program/upconfig.ini" || fail "no LastUpdate"
cmp -s "$work/src/data.bin" "$work/program/data.bin" || fail "data.bin not installed"
cmp -s "$work/src/readme.txt" "$work/program/readme.txt" || fail "readme.txt not installed"
grep -q '^Ver=1.1' "$work/varlib-up/karvo/registry.ini" || fail "machine record: $(cat "$work/varlib-up/karvo/registry.ini" 2>&1)"
rows=$(/usr/bin/python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from updates where ver=\"1.1\"").fetchone()[0])' "$work/program/main.dat")
[ "$rows" = 2 ] || fail "table holds $rows records at 1.1"

# The finish button (alt+F) closes the window without a question; the program ends.
window=$(xdotool search --sync --name '升级正在进行' | head -n 1)
xdotool windowfocus --sync "$window"
sleep 0.3
xdotool key alt+f
for _ in $(seq 100); do kill -0 "$updater_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$updater_pid" 2>/dev/null && fail "the program did not end after alt+F"
wait "$updater_pid" || fail "the program ended with an error"
echo "PASS: updated 1.0 -> 1.1 through vsftpd, finished with alt+F"
INSIDE
