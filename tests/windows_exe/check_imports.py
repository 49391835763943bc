#!/usr/bin/env python3
"""Fails when a Windows program imports a function that Windows 7 SP1 does not export.

Every function the programs import (objdump -p: the import tables Windows' loader resolves before
the program's first instruction; one missing function and Windows 7 refuses to start the program)
must be listed in win7_imports.txt with the "minimum supported client" Microsoft documents for it.
A function that is not listed fails too, until someone has looked it up and listed it: so any new
import is checked once, by a person, against Microsoft's documentation. Functions the programs
look up at run time (GetProcAddress, as Qt does for what newer Windows versions add) are not in
the import tables and not checked here.

Usage: check_imports.py OBJDUMP LIST PROGRAM.exe...
"""
import re
import subprocess
import sys

# The Windows versions a listed function may need: those up to Windows 7 SP1 pass.
ACCEPTED = {"Windows 2000", "Windows XP", "Windows Vista", "Windows 7", "msvcrt"}


def read_list(path):
    """{(dll, function): minimum client} from the list's lines "DLL FUNCTION CLIENT..."."""
    listed = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split(None, 2)
            if len(parts) != 3:
                sys.exit(f"{path}:{number}: expected 'DLL FUNCTION MINIMUM-CLIENT'")
            dll, function, client = parts
            listed[(dll.lower(), function)] = client
    return listed


def imports(objdump, program):
    """[(dll, function)] of the program's import tables, as objdump -p prints them."""
    out = subprocess.run([objdump, "-p", program], check=True, capture_output=True,
                         text=True).stdout
    found = []
    dll = None
    for line in out.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1).lower()
            continue
        # "<vma> <hint> <name>" rows of the current DLL's table; a blank line ends it. A function
        # imported by its number alone is listed as "ordinal N".
        m = re.match(r"\s+[0-9a-fA-F]+\s+(\d+)\s+(\S+)$", line)
        if dll and m:
            found.append((dll, m.group(2)))
        elif dll and re.match(r"\s+[0-9a-fA-F]+\s+<none>\s+([0-9a-fA-F]+)", line):
            found.append((dll, "ordinal-" + line.split()[-1]))
        elif not line.strip():
            dll = None
    return found


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    objdump, list_path, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    listed = read_list(list_path)
    failures = 0
    for program in programs:
        found = imports(objdump, program)
        if not found:
            print(f"{program}: no imports found (not a PE program?)")
            failures += 1
            continue
        newer = [(d, f, listed[(d, f)]) for d, f in found
                 if (d, f) in listed and listed[(d, f)] not in ACCEPTED]
        unknown = [(d, f) for d, f in found if (d, f) not in listed]
        for d, f, client in newer:
            print(f"{program}: imports {d}!{f}, which needs {client}: Windows 7 SP1 would refuse "
                  "to start the program")
        for d, f in unknown:
            print(f"{program}: imports {d}!{f}, which {list_path} does not list: look up its "
                  "minimum supported client and list it")
        failures += len(newer) + len(unknown)
        dlls = sorted({d for d, _ in found})
        print(f"{program}: {len(found)} imported functions from {len(dlls)} DLLs "
              f"({', '.join(dlls)}): {'all on Windows 7 SP1' if not newer and not unknown else 'REFUSED'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
