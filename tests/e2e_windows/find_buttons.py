#!/usr/bin/env python3
"""The push buttons in a picture of a window (binary PPM on standard input), found by their
bottom edges: a classic 3D button ends in a dark horizontal line at least 40 pixels long, which
neither text nor icons draw. Prints one line per button, left to right: the x and y of a point
inside it (window coordinates), its width and its height (from the edge back up to its light top
line, or 20 when none is found).

Usage: find_buttons.py [TOP]    only rows from TOP down are searched (default 0)
"""
import sys

MIN_RUN = 40


def read_ppm(data):
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        sys.exit("find_buttons: expects an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:pos + 1 + width * height * 3]


def runs(pixels, width, y, test):
    """(x0, x1) of every run of pixels passing `test` in row y that is at least MIN_RUN long."""
    found, start = [], None
    row = pixels[y * width * 3:(y + 1) * width * 3]
    for x in range(width + 1):
        ok = x < width and test(row[x * 3], row[x * 3 + 1], row[x * 3 + 2])
        if ok and start is None:
            start = x
        elif not ok and start is not None:
            if x - start >= MIN_RUN:
                found.append((start, x - 1))
            start = None
    return found


def dark(r, g, b):
    return r + g + b < 3 * 110


def light(r, g, b):
    return r + g + b > 3 * 235


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    width, height, pixels = read_ppm(sys.stdin.buffer.read())
    # The lowest dark edge of each column range is the button's bottom.
    bottoms = {}
    for y in range(top, height):
        for x0, x1 in runs(pixels, width, y, dark):
            for key in list(bottoms):
                if key[0] <= x1 and x0 <= key[1]:
                    del bottoms[key]
            bottoms[(x0, x1)] = y
    for (x0, x1), bottom in sorted(bottoms.items()):
        # Its top: the nearest light (highlight) line above it over the same columns.
        top_line = None
        for y in range(bottom - 4, max(top, bottom - 60) - 1, -1):
            if any(a <= x0 + 3 and x1 - 3 <= b for a, b in runs(pixels, width, y, light)):
                top_line = y
                break
        button_height = bottom - top_line if top_line is not None else 20
        print((x0 + x1) // 2, bottom - button_height // 2, x1 - x0 + 1, button_height)


main()
