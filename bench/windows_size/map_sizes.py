#!/usr/bin/env python3
"""Sums a GNU ld link map (-Wl,-Map=FILE) of a PE program by library and by object file, so that
what makes updater.exe large can be read off: the input sections that stayed in the output (code,
read-only data, data; not debug sections), each attributed to its archive and member.

    bench/windows_size/map_sizes.py updater.map [--objects N]
"""
import argparse
import collections
import re
import sys

# An input section line: " .text  0x0000000140001000  0x1a4 path/libfoo.a(bar.o)", the name
# alone on its line when it is long.
SECTION = re.compile(r"^ (\.[\w.$]+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
KEPT = (".text", ".rdata", ".data", ".bss", ".pdata", ".xdata", ".tls", ".ctors", ".dtors", ".CRT")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("map")
    parser.add_argument("--objects", type=int, default=30)
    args = parser.parse_args()

    by_library = collections.Counter()
    by_object = collections.Counter()
    by_kind = collections.Counter()
    in_memory_map = False
    pending = None
    with open(args.map, errors="replace") as f:
        for line in f:
            if line.startswith("Linker script and memory map"):
                in_memory_map = True
                continue
            if not in_memory_map:
                continue
            line = line.rstrip("\n")
            if pending is None and re.match(r"^ \.[\w.$]+$", line):
                pending = line.strip()
                continue
            m = SECTION.match(line)
            if not m:
                pending = None
                continue
            name = m.group(1) or pending
            pending = None
            if not name or not name.startswith(KEPT):
                continue
            if int(m.group(2), 16) == 0:
                continue  # dropped by --gc-sections
            size = int(m.group(3), 16)
            source = m.group(4).strip()
            lib = source.split("(")[0].rsplit("/", 1)[-1]
            by_library[lib] += size
            by_object[source.rsplit("/", 1)[-1]] += size
            by_kind[name.split("$")[0].split(".", 2)[1]] += size

    total = sum(by_library.values())
    print(f"total {total / 1e6:.2f} MB in kept input sections")
    print("\nby section kind:")
    for kind, size in by_kind.most_common():
        print(f"  {size / 1e3:10.1f} kB  .{kind}")
    print("\nby library:")
    for lib, size in by_library.most_common(25):
        print(f"  {size / 1e3:10.1f} kB  {lib}")
    print(f"\nlargest {args.objects} objects:")
    for obj, size in by_object.most_common(args.objects):
        print(f"  {size / 1e3:10.1f} kB  {obj}")


if __name__ == "__main__":
    sys.exit(main())
