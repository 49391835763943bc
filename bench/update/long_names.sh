#!/usr/bin/env bash
# What names of millions of characters cost the update window: the real window (offscreen) walks
# a list of 24 records whose names are NAME_MIB MiB each (refused for their length), side by side
# with the same list whose 24 names are short and refused for leading outside the folder. For
# each: the worst gap between two ticks of a 5 ms timer on the window's thread (goal < 100 ms)
# and the peak memory of the process (goal < 100 MB beyond the peer's). One current file closes
# each list, so the walk's end is reached, and one opens it, so the look for a file to fetch while
# it is installed passes over the long names.
# Usage: bench/update/long_names.sh [BUILD_DIR]  (default build; needs bench_responsive and
# updtool built). NAME_MIB (10) and RECORDS (24) change the size.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
driver=$build/bench/update/bench_responsive
updtool=$build/tools/updtool/updtool
name_mib=${NAME_MIB:-10}
records=${RECORDS:-24}
export QT_QPA_PLATFORM=offscreen
source bench/update/common.sh
bench_setup updater-long-names "$driver" "$updtool"

make_list() { # $1 release folder, $2 "long" or "short"
    /usr/bin/python3 - "$1" "$2" "$name_mib" "$records" <<'PY'
import sys
folder, kind, mib, records = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
head = """<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'
 xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'
 xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'>
<s:Schema id='RowsetSchema'><s:ElementType name='row' content='eltOnly'>
<s:AttributeType name='filename'><s:datatype dt:type='string'/></s:AttributeType>
<s:AttributeType name='ver'><s:datatype dt:type='string'/></s:AttributeType>
<s:AttributeType name='filesize'><s:datatype dt:type='int'/></s:AttributeType>
<s:AttributeType name='createdate'><s:datatype dt:type='dateTime'/></s:AttributeType>
</s:ElementType></s:Schema>
<rs:data>
"""
with open(f"{folder}/UPDATE.XML", "w", encoding="utf-8") as out:
    out.write(head)
    # A small file first: while it is installed the next file to fetch is looked for among the
    # records after it.
    out.write("<z:row filename='first.txt' ver='2.0' filesize='6'/>\n")
    for i in range(records):
        name = (chr(ord("a") + i % 26) * (mib * 1024 * 1024)) if kind == "long" else f"../x{i}"
        out.write(f"<z:row filename='{name}' ver='2.0' filesize='1'/>\n")
    out.write("<z:row filename='small.txt' ver='2.0' filesize='6'/>\n</rs:data>\n</xml>\n")
PY
}

port=$(free_port)
mkdir -p "$work/ftp/UPDATE/long" "$work/ftp/UPDATE/short"
for kind in long short; do
    make_list "$work/ftp/UPDATE/$kind" "$kind"
    printf '[COMM]\r\nVER=2.0\r\nLastUpdate=2024-05-01\r\n' >"$work/ftp/UPDATE/$kind/Ver.INI"
    echo small >"$work/ftp/UPDATE/$kind/small.txt"
    echo first >"$work/ftp/UPDATE/$kind/first.txt"
done
echo "list with long names: $(($(stat -c %s "$work/ftp/UPDATE/long/UPDATE.XML") / 1024 / 1024)) MiB"
/usr/bin/python3 "$root/tests/fixtures/ftp_server.py" --root "$work/ftp" --port "$port" \
    --user bench --password bench >/dev/null 2>&1 &
pids+=($!)
wait_port "$port"

run() { # $1 server folder; prints "worst_gap_ms X peak_mib Y"
    rm -rf "$work/prog" "$work/tmp"
    mkdir -p "$work/prog" "$work/tmp"
    printf '[UPDATE]\r\nVER=1.0\r\nPATH=%s\r\n[COMMON]\r\nDataVer=0\r\n' "$1" >"$work/prog/upconfig.ini"
    "$updtool" initdb "$work/prog/main.dat" >/dev/null
    /usr/bin/time -f '%M' -o "$work/rss" "$driver" gaps "$work/prog" "$work/tmp" \
        "127.0.0.1:$port" bench bench "$work/record.ini" -1 >"$work/gaps" 2>"$work/boxes.txt"
    cmp -s "$work/ftp/UPDATE/$1/small.txt" "$work/prog/small.txt" \
        || { echo "the walk did not reach its end" >&2; exit 1; }
    echo "worst_gap_ms $(sed -n 's/.*worst_gap_ms \([0-9.]*\).*/\1/p' "$work/gaps")" \
        "peak_mib $(($(cat "$work/rss") / 1024))"
}

echo "== ${records} names of ${name_mib} MiB"
long=$(run long); echo "$long"
echo "== ${records} short refused names (the peer)"
short=$(run short); echo "$short"

field() { echo "$1" | sed -n "s/.*$2 \([0-9.]*\).*/\1/p"; }
echo
echo "================ long names ($(uptime | sed 's/.*load/load/')) ================"
printf '%-44s %s ms (goal < 100); peer %s ms\n' "worst event gap, ${records} x ${name_mib} MiB names:" \
    "$(field "$long" worst_gap_ms)" "$(field "$short" worst_gap_ms)"
printf '%-44s %s MiB; peer %s MiB (goal: < 100 MB more)\n' "peak memory:" \
    "$(field "$long" peak_mib)" "$(field "$short" peak_mib)"
