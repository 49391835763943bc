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
# With JET_WRITE_TOOL, the program folder is one the replaced system left: its main.dat is a Jet
# database whose table records readme.txt and keep.dll as current at 1.1, so only data.bin is
# fetched; main.dat stays byte for byte as it was and the versions go to main.dat.sqlite.
# Usage: run_e2e.sh UPDATER UPDTOOL [JET_WRITE_TOOL]
# Exit 77: cannot run here (not root, no namespaces).
set -euo pipefail
updater=$1
updtool=$2
jet_write_tool=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=e2e_common.sh
. "$here/e2e_common.sh"

e2e_require_namespaces
e2e_make_work updater-e2e

# --- the release 1.1 and the program folder at 1.0 ---
if [ -n "$jet_write_tool" ]; then
    e2e_release_files "$work/src" keep.dll
else
    e2e_release_files "$work/src"
fi
mkdir -p "$work/ftproot"
"$updtool" publish "$work/src" "$work/ftproot" --version 1.1 --path 1.1 --date 2024-05-01 >/dev/null
chmod -R a+rX "$work/ftproot"
e2e_program_folder "$work/program" ""
if [ -n "$jet_write_tool" ]; then
    printf 'local keep\r\n' >"$work/program/keep.dll"
    "$jet_write_tool" "$work/program/main.dat" "readme.txt|1.1|12|2024-05-01" \
        "keep.dll|1.1|10|2024-05-01" "gone.txt|0.9|5|2020-01-01"
    cp "$work/program/main.dat" "$work/main.dat.before"
else
    "$updtool" initdb "$work/program/main.dat" >/dev/null
fi
cp "$updater" "$work/program/updater"

export work here jet_write_tool
unshare -n -m --propagation private bash -s <<'INSIDE'
set -euo pipefail
. "$here/e2e_common.sh"
trap e2e_stop_all EXIT
e2e_network_up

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
e2e_track $!

e2e_start_xvfb
export XDG_RUNTIME_DIR=$work

"$work/program/updater" >"$work/updater.log" 2>&1 &
updater_pid=$!
e2e_track $updater_pid

e2e_wait_written "$work/program/upconfig.ini" $updater_pid 30
if [ -n "$jet_write_tool" ]; then
    # Only data.bin was fetched.
    e2e_check_jet_takeover "$work/src" "$work/program" \
        "data.bin=1.1 gone.txt=0.9 keep.dll=1.1 readme.txt=1.1"
else
    e2e_check_updated "$work/src" "$work/program"
fi
grep -q '^Ver=1.1' "$work/varlib-up/karvo/registry.ini" ||
    e2e_fail "machine record: $(cat "$work/varlib-up/karvo/registry.ini" 2>&1)"

# The finish button (alt+F) closes the window without a question; the program ends.
window=$(xdotool search --sync --name '升级正在进行' | head -n 1)
xdotool windowfocus --sync "$window"
sleep 0.3
xdotool key alt+f
e2e_wait_ended $updater_pid 10 || e2e_fail "the program did not end after alt+F"
wait "$updater_pid" || e2e_fail "the program ended with an error"
# The run lock's file stays (unlocked) for the next run.
if [ -n "$jet_write_tool" ]; then
    e2e_check_folder_clean "$work/program" "$work/src" updater .updater.lock main.dat.sqlite
    echo "PASS: a Jet installation updated 1.0 -> 1.1 through vsftpd, only data.bin fetched"
else
    e2e_check_folder_clean "$work/program" "$work/src" updater .updater.lock
    echo "PASS: updated 1.0 -> 1.1 through vsftpd, finished with alt+F"
fi
INSIDE
