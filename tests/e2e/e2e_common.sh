# The steps the end-to-end tests share (run_e2e.sh: the Linux program under Xvfb against vsftpd;
# ../e2e_windows/run_e2e_windows.sh: updater.exe under Wine against pyftpdlib). Sourced, not run;
# sourced again inside each namespace, since functions do not cross into a new shell.
#
# Every test publishes the same release 1.1 (dated 2024-05-01) into a program folder at 1.0 and
# checks the same outcome; what differs is how the programs are started and the server.

# CTest's skip (exit 77) where the private namespaces cannot be had.
e2e_require_namespaces() {
    [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for its namespaces"; exit 77; }
    unshare -n true 2>/dev/null || { echo "SKIP: no network namespaces here"; exit 77; }
}

# $work: a fresh folder under /tmp named after $1, removed on exit.
e2e_make_work() {
    work=$(mktemp -d "/tmp/$1.XXXXXX")
    chmod 755 "$work"
    # shellcheck disable=SC2064 # the folder is fixed now
    trap "rm -rf '$work'" EXIT
}

# Reports a failure with the end of every log in $work and ends the test; with
# E2E_FAILURE_SCREENSHOT set, a picture of the whole screen is saved there.
e2e_fail() {
    echo "FAIL: $*"
    if [ -n "${E2E_FAILURE_SCREENSHOT:-}" ] && [ -n "${DISPLAY:-}" ] &&
        import -window root "$E2E_FAILURE_SCREENSHOT" 2>/dev/null; then
        echo "(the screen: $E2E_FAILURE_SCREENSHOT)"
    fi
    for f in "$work"/*.log; do
        [ -f "$f" ] || continue
        echo "--- $f"
        tail -n 40 "$f"
    done
    exit 1
}

# Processes started by the test, stopped by e2e_stop_all (the test's exit trap calls it).
e2e_pids=()
e2e_track() { e2e_pids+=("$1"); }
e2e_stop_all() {
    local p
    for p in "${e2e_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

# Whether process $1 still runs. A process that has ended but was not yet reaped (a zombie)
# does not: kill -0 would still find it.
e2e_running() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

# Waits up to $2 seconds for process $1 to end; false when it still runs.
e2e_wait_ended() {
    local _
    for _ in $(seq $(($2 * 10))); do
        e2e_running "$1" || return 0
        sleep 0.1
    done
    ! e2e_running "$1"
}

# Inside a fresh network namespace: online, and port 2121 free for the test's own server. Online
# means a veth pair with an address (POSIX: an interface up with an address) and a default route
# through it (Windows, and Wine's InternetGetConnectedState: an adapter with a gateway).
e2e_network_up() {
    ip link set lo up
    ip link add upd0 type veth peer name upd1
    ip addr add 10.77.0.1/24 dev upd0
    ip link set upd0 up
    ip link set upd1 up
    ip route add default via 10.77.0.2 dev upd0
}

# An Xvfb display of the test's own (the first free number, so tests running side by side do
# not meet), exported as DISPLAY.
e2e_start_xvfb() {
    local number=$work/xvfb-display _
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>"$number" >/dev/null 2>&1 &
    e2e_track $!
    for _ in $(seq 100); do
        [ -s "$number" ] && break
        sleep 0.1
    done
    [ -s "$number" ] || e2e_fail "Xvfb did not start"
    DISPLAY=:$(tr -dc 0-9 <"$number")
    export DISPLAY
    for _ in $(seq 100); do
        xdpyinfo >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    e2e_fail "Xvfb on $DISPLAY does not answer"
}

# The files of release 1.1 in folder $1: readme.txt, a 300,000-byte data.bin and one small
# text file for each further name given.
e2e_release_files() {
    local src=$1 name
    shift
    mkdir -p "$src"
    printf 'new readme\r\n' >"$src/readme.txt"
    head -c 300000 /dev/urandom >"$src/data.bin"
    for name; do printf '%s\r\n' "$name" >"$src/$name"; done
}

# A program folder $1 at 1.0: an old readme.txt and upconfig.ini with CRLF line ends asking the
# server folder 1.1, with the window title $2 (raw bytes: GBK on Windows). A copy of the file
# is kept as $work/upconfig.before for e2e_check_updated.
e2e_program_folder() {
    mkdir -p "$1"
    printf 'old readme\r\n' >"$1/readme.txt"
    printf '[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nExename=%s\r\nDataVer=0\r\n' "$2" \
        >"$1/upconfig.ini"
    cp "$1/upconfig.ini" "$work/upconfig.before"
}

# Waits up to $3 seconds until upconfig.ini $1 says VER=1.1, or process $2 has ended.
e2e_wait_written() {
    local _
    for _ in $(seq $(($3 * 10))); do
        grep -q '^VER=1.1' "$1" && return 0
        e2e_running "$2" || break
        sleep 0.1
    done
    grep -q '^VER=1.1' "$1" || e2e_fail "upconfig.ini was not written back: $(cat -A "$1")"
}

# The outcome of the update of program folder $2 from the release files in $1: every file
# installed and recorded at 1.1 in the table, and upconfig.ini holding VER=1.1 and
# LastUpdate=2024-05-01 with every other line byte for byte as before (encoding and CRLF kept).
e2e_check_updated() {
    local src=$1 program=$2 ini=$2/upconfig.ini f files=0 rows
    for f in "$src"/*; do
        cmp -s "$f" "$program/${f##*/}" || e2e_fail "${f##*/} not installed"
        files=$((files + 1))
    done
    grep -q $'^VER=1.1\r$' "$ini" || e2e_fail "VER: $(cat -A "$ini")"
    grep -q $'^LastUpdate=2024-05-01\r$' "$ini" || e2e_fail "LastUpdate: $(cat -A "$ini")"
    [ "$(grep -av '^VER=\|^LastUpdate=' "$ini")" = "$(grep -av '^VER=' "$work/upconfig.before")" ] ||
        e2e_fail "other lines of upconfig.ini changed: $(cat -A "$ini")"
    [ "$(grep -c $'\r$' "$ini")" = "$(wc -l <"$ini")" ] || e2e_fail "line ends changed: $(cat -A "$ini")"
    rows=$(/usr/bin/python3 -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("select count(*) from updates where ver = ?", ("1.1",)).fetchone()[0])' \
        "$program/main.dat")
    [ "$rows" = "$files" ] || e2e_fail "the table holds $rows records at 1.1, not $files"
}

# The checks of an update 1.0 -> 1.1 over a folder the replaced system left: program folder $2,
# whose Jet main.dat (copied to $work/main.dat.before) held readme.txt and keep.dll as current at
# 1.1. Every other file of release $1 was fetched: data.bin and the names $4...; the two it held
# keep their own content; main.dat is as it was; its companion holds the rows $3 (name=ver, by
# name); upconfig.ini says VER=1.1.
e2e_check_jet_takeover() {
    local src=$1 program=$2 expected=$3 name rows
    shift 3
    for name in data.bin "$@"; do
        cmp -s "$src/$name" "$program/$name" || e2e_fail "$name not installed"
    done
    [ "$(cat "$program/readme.txt")" = $'old readme\r' ] || e2e_fail "readme.txt was fetched"
    [ "$(cat "$program/keep.dll")" = $'local keep\r' ] || e2e_fail "keep.dll was fetched"
    cmp -s "$work/main.dat.before" "$program/main.dat" || e2e_fail "main.dat was changed"
    rows=$(/usr/bin/python3 -c 'import sqlite3, sys
print(" ".join(f"{n}={v}" for n, v in sqlite3.connect(sys.argv[1]).execute(
    "select filename, ver from updates order by lower(filename)")))' "$program/main.dat.sqlite")
    [ "$rows" = "$expected" ] || e2e_fail "the companion table holds: $rows"
    grep -q $'^VER=1.1\r$' "$program/upconfig.ini" || e2e_fail "VER not written back"
}

# Once the program has ended, program folder $1 holds the release's files from $2 and nothing
# but the names given after them: no staging file, no table journal left behind.
e2e_check_folder_clean() {
    local program=$1 src=$2 expected actual
    shift 2
    expected=$( (ls -A "$src"; printf '%s\n' upconfig.ini main.dat "$@") | sort -u)
    actual=$(ls -A "$program" | sort)
    [ "$actual" = "$expected" ] || e2e_fail "the program folder holds: $(echo "$actual" | tr '\n' ' ')"
}
