# What the benchmark scripts of this folder share (sourced, not run): a private work folder whose
# servers are stopped and which is removed at the end, the check that the built tools are there,
# free ports on 127.0.0.1, and a read-only anonymous vsftpd over a folder.

# bench_setup NAME TOOL...: $work (a fresh folder under /var/tmp), $pids (processes to stop at the
# end), and a check that each TOOL was built.
bench_setup() {
    local name=$1 tool
    shift
    for tool in "$@"; do
        [ -x "$tool" ] || { echo "build $tool first (cmake --build $build)" >&2; exit 1; }
    done
    work=$(mktemp -d "/var/tmp/$name.XXXXXX")
    pids=()
    trap bench_cleanup EXIT INT TERM
}

bench_cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}

wait_port() { # $1 port: up to 15 s until something listens on it (a loaded machine starts slowly)
    for _ in $(seq 150); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_rsyncd MODULE PATH MAX_CONNECTIONS: an rsync daemon on 127.0.0.1 serving PATH read-only as
# MODULE (a private config, a free port), stopped at the end; its port in $rsync_port once it
# listens.
start_rsyncd() {
    rsync_port=$(free_port)
    cat >"$work/rsyncd.conf" <<CONF
address = 127.0.0.1
port = $rsync_port
pid file = $work/rsyncd.pid
use chroot = no
max connections = $3
[$1]
    path = $2
    read only = yes
CONF
    rsync --daemon --no-detach --config="$work/rsyncd.conf" --log-file="$work/rsyncd.log" &
    pids+=($!)
    wait_port "$rsync_port"
}

# start_vsftpd ROOT: an anonymous, read-only vsftpd on 127.0.0.1 serving ROOT (passive and active
# mode), stopped at the end; its port in $vsftpd_port once it listens.
start_vsftpd() {
    vsftpd_port=$(free_port)
    mkdir -p "$work/vsftpd-empty"
    cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$vsftpd_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$1
local_enable=NO
write_enable=NO
secure_chroot_dir=$work/vsftpd-empty
seccomp_sandbox=NO
port_enable=YES
connect_from_port_20=NO
pasv_enable=YES
pasv_address=127.0.0.1
xferlog_enable=NO
CONF
    vsftpd "$work/vsftpd.conf" &
    pids+=($!)
    wait_port "$vsftpd_port"
}
