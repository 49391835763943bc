#!/usr/bin/env bash
# Times the walk over a 10,000- and a 100,000-record file list against a table of as many rows,
# with its peak memory (GNU time), and prints the ratio of the two. Goals: the 100,000 walk under
# 1 s and 100 MB, and a ratio of at most 12 (linear growth). Then the cost of one durable Post
# (its own transaction, synchronous=FULL, rollback journal) on this machine's disk.
#   bench/filelist/run.sh [BUILD_DIR]    (default: build-bench, configured RelWithDebInfo)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_TESTS=OFF
fi
cmake --build "$build" --target bench_filelist -j "${JOBS:-2}" >/dev/null
bench=$build/bench/filelist/bench_filelist
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A ms kb
for n in 10000 100000; do
    "$bench" generate "$n" "$work/$n"
    best_ms=; best_kb=
    for _ in 1 2 3; do
        /usr/bin/time -v -o "$work/time.txt" "$bench" walk "$work/$n" > "$work/out.txt"
        t=$(sed -n 's/.*total_ms=\([0-9]*\).*/\1/p' "$work/out.txt")
        k=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
        if [ -z "$best_ms" ] || [ "$t" -lt "$best_ms" ]; then best_ms=$t; fi
        if [ -z "$best_kb" ] || [ "$k" -lt "$best_kb" ]; then best_kb=$k; fi
    done
    ms[$n]=$best_ms; kb[$n]=$best_kb
    printf '%7d records: %s\n' "$n" "$(cat "$work/out.txt")"
    printf '%7d records: best of 3: %d ms, peak %d KB (%.1f MB), list file %d KB, table file %d KB\n' \
        "$n" "$best_ms" "$best_kb" "$(awk -v k="$best_kb" 'BEGIN { print k / 1024 }')" \
        "$(( $(stat -c %s "$work/$n/UPDATE.XML") / 1024 ))" \
        "$(( $(stat -c %s "$work/$n/main.dat") / 1024 ))"
done
small=${ms[10000]}; [ "$small" -gt 0 ] || small=1
printf 'time ratio 100000/10000: %.1f (goal <= 12); 100000 walk %d ms (goal < 1000), peak %.1f MB (goal < 100)\n' \
    "$(awk -v a="${ms[100000]}" -v b="$small" 'BEGIN { print a / b }')" "${ms[100000]}" \
    "$(awk -v k="${kb[100000]}" 'BEGIN { print k / 1024 }')"
"$bench" post 200 "$work/10000"
