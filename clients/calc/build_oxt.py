#!/usr/bin/python3
"""Builds the Calc extension kvorn.oxt from the sources beside this file:
the type library of the sheet functions (compiled from idl/ with the SDK's
unoidl-write against the office's own type libraries), the UNO components,
the menu and the Python client of the automation server.

    build_oxt.py OUTPUT.oxt [--version V] [--unoidl-write PATH] [--office DIR]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "python", "kvorn_client.py")
FILES = ["META-INF/manifest.xml", "description-en.txt", "Addons.xcu", "kvorn_calc.py"]
# Fixed times and modes keep the archive the same from build to build.
STAMP = (2020, 1, 1, 0, 0, 0)


def type_library(unoidl_write, office, folder):
    out = os.path.join(folder, "kvorn.rdb")
    program = os.path.join(office, "program")
    refs = [os.path.join(program, "types.rdb"), os.path.join(program, "types", "offapi.rdb")]
    for ref in refs:
        if not os.path.isfile(ref):
            sys.exit("build_oxt: the office's type library %s is missing (install libreoffice-core)" % ref)
    done = subprocess.run([unoidl_write] + refs + [os.path.join(HERE, "idl", "XFunctions.idl"), out], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("build_oxt: unoidl-write failed: %s" % (done.stderr.strip() or done.stdout.strip()))
    return out


def add(archive, name, data):
    info = zipfile.ZipInfo(name, STAMP)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    archive.writestr(info, data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--version", default="0.0.0")
    parser.add_argument("--unoidl-write", default="/usr/lib/libreoffice/sdk/bin/unoidl-write")
    parser.add_argument("--office", default="/usr/lib/libreoffice")
    a = parser.parse_args()
    if not os.path.isfile(a.unoidl_write):
        sys.exit("build_oxt: %s is missing (install libreoffice-dev)" % a.unoidl_write)
    with tempfile.TemporaryDirectory() as folder:
        rdb = type_library(a.unoidl_write, a.office, folder)
        tmp = a.output + ".tmp"
        with zipfile.ZipFile(tmp, "w") as z:
            with open(os.path.join(HERE, "description.xml"), encoding="utf-8") as f:
                add(z, "description.xml", f.read().replace("@VERSION@", a.version))
            for name in FILES:
                with open(os.path.join(HERE, name), "rb") as f:
                    add(z, name, f.read())
            with open(rdb, "rb") as f:
                add(z, "kvorn.rdb", f.read())
            with open(CLIENT, "rb") as f:
                add(z, "pythonpath/kvorn_client.py", f.read())
            package = os.path.join(HERE, "pythonpath", "kvorn_calc")
            for name in sorted(os.listdir(package)):
                if name.endswith(".py"):
                    with open(os.path.join(package, name), "rb") as f:
                        add(z, "pythonpath/kvorn_calc/" + name, f.read())
        os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
