"""Checks that libmatvek.so exports exactly the ordinal table of matvek.def,
and that the linker version script lists the same names."""
import re
import subprocess
import sys


def main(lib, def_file, map_file):
    with open(def_file) as f:
        table = [line.split()[0] for line in f if "@" in line]
    with open(map_file) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    global_part = text.split("global:")[1].split("local:")[0]
    script = [w.strip().rstrip(";") for w in global_part.split() if w.strip()]
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    exported = {line.split()[-1].split("@")[0] for line in out.splitlines()
                if len(line.split()) >= 3 and line.split()[1] in "TtWiV"}
    problems = []
    if len(table) != 48 or len(set(table)) != 48:
        problems.append("matvek.def should list 48 distinct names, found %d" % len(set(table)))
    if sorted(script) != sorted(table):
        problems.append("version script and matvek.def differ: %s" % sorted(set(script) ^ set(table)))
    missing = sorted(set(table) - exported)
    extra = sorted(exported - set(table))
    if missing:
        problems.append("not exported: %s" % ", ".join(missing))
    if extra:
        problems.append("exported but not in the ordinal table: %s" % ", ".join(extra))
    for p in problems:
        print("check_exports: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
