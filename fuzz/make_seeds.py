#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from
the examples. Seeds are kept small (a few points and channels), so that the
fuzzers spend their time on variations, not on long inputs.

    python3 fuzz/make_seeds.py
"""

import csv
import json
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples")
CORPUS = os.path.join(HERE, "corpus")
CLSID = "{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}"

SHAPES = {"V": ("s", "m"), "Beta": ("s", None), "BPart": ("s", None), "UC": ("sv", None),
          "UP": ("svl", None), "UV": ("su", None), "VC": ("sv", "sv"), "TC": ("n", "m"),
          "Prop": ("n", "l"), "W": ("n", "l"), "Part": ("s", "l")}
SCALARS = ("s", "m", "n", "l", "sv", "svl", "su", "IterMax", "Method", "Metric", "Cross", "Act")


def read_csv(path):
    with open(path) as f:
        return [[float(x) for x in row] for row in csv.reader(f) if row]


def write_csv(rows):
    return "".join(",".join(repr(x) for x in row) + "\n" for row in rows)


def small_task(folder, points=3, channels=2):
    """The raw-form example's task with every matrix inline, cut to a few
    points and channels."""
    with open(os.path.join(folder, "task.json")) as f:
        task = json.load(f)
    for key, value in list(task.items()):
        if isinstance(value, dict) and "csv" in value:
            task[key] = read_csv(os.path.join(folder, value["csv"]))
    task["n"], task["l"] = points, channels
    for key in ("TC", "Prop", "W"):
        task[key] = task[key][:points]
    for key in ("Prop", "W", "Part"):
        task[key] = [row[:channels] for row in task[key]]
    task.pop("description", None)
    return task


def save(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def requests(task):
    """The request lines a client sends to load `task` and run it."""
    lines, ident = [], 0

    def send(method, params):
        nonlocal ident
        ident += 1
        lines.append(json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params},
                                separators=(",", ":")))

    send("names", {"names": ["s", "AllocV", "setelemv", "Run"]})
    for key in SCALARS:
        if key in task:
            send("put", {"name": key, "value": task[key]})
    for name, (rows, cols) in SHAPES.items():
        if name not in task or task.get(rows, 0) == 0:
            continue
        send("call", {"name": "Alloc" + name})
        for r in range(task[rows]):
            if cols is None:
                send("call", {"name": "SetElem" + name, "args": [r, task[name][r]]})
            else:
                for c in range(task[cols]):
                    send("call", {"name": "SetElem" + name, "args": [r, c, task[name][r][c]]})
    send("call", {"name": "Run"})
    send("get", {"dispid": 1})
    send("release", None)
    return "\n".join(lines) + "\n"


def data_file_names(value, found):
    """Every {"csv": name} in a task file, in order."""
    if isinstance(value, dict):
        if isinstance(value.get("csv"), str):
            found.append(value["csv"])
        for item in value.values():
            data_file_names(item, found)
    elif isinstance(value, list):
        for item in value:
            data_file_names(item, found)
    return found


def renamed(value, name):
    """The task file with data file `name` as data.csv."""
    if isinstance(value, dict):
        return {k: ("data.csv" if k == "csv" and v == name else renamed(v, name)) for k, v in value.items()}
    if isinstance(value, list):
        return [renamed(v, name) for v in value]
    return value


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    for example in sorted(os.listdir(EXAMPLES)):
        folder = os.path.join(EXAMPLES, example)
        if not os.path.isfile(os.path.join(folder, "task.json")):
            continue
        with open(os.path.join(folder, "task.json")) as f:
            task = json.load(f)
        task.pop("description", None)
        names = data_file_names(task, [])
        if any(key in task for key in SHAPES):
            # The raw form: a small task with each matrix in turn as the data
            # file, and a client loading and running it in one session (two
            # points, two channels: a few dozen request lines).
            small = small_task(folder)
            save("fuzz_task_file", example + "-inline", json.dumps(small, indent=1) + "\0")
            for key in ("Prop", "W", "Part", "TC", "V"):
                with_csv = dict(small, **{key: {"csv": "data.csv"}})
                save("fuzz_task_file", "%s-%s" % (example, key), json.dumps(with_csv, indent=1) + "\0" +
                     write_csv(small[key]))
            save("fuzz_server", example, requests(small_task(folder, points=2, channels=2)))
        else:
            # The named form: the task file as it is, each data file in turn as
            # data.csv (the others then missing).
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    data = f.read()
                save("fuzz_task_file", "%s-%s" % (example, name),
                     json.dumps(renamed(task, name), indent=1).encode() + b"\0" + data)
        # The data files' first lines.
        for name in names:
            with open(os.path.join(folder, name)) as f:
                save("fuzz_csv", "%s-%s" % (example, name), "".join(f.readlines()[:4]))
    save("fuzz_csv", "crlf-bom-blank", "\ufeff1, 2\r\n\r\n3,4e-3\r\n-5,+6\n")
    save("fuzz_server", "errors",
         '{"jsonrpc":"2.0","id":1e2,"method":"get","params":{"name":"alhpa"}}\n'
         '{"jsonrpc":"2.0","method":"put","params":{"name":"s","value":2}}\n'
         'not json\n[1]\n{"jsonrpc":"2.0","id":"x","method":"call","params":{"dispid":53,"args":[9,9,1.5]}}\n')

    registry = {"ProgID": {"Kvorn.Application": {"CLSID": CLSID}, "Other.App": {"CLSID": "{0}"}},
                "CLSID": {CLSID: {"ProgID": "Kvorn.Application", "LocalServer": "/usr/bin/kvorn"},
                          "{0}": {"ProgID": "Other.App", "LocalServer": "/bin/other"}}}
    save("fuzz_registry", "registered", json.dumps(registry, indent=2) + "\n")
    save("fuzz_registry", "empty-object", "{}")
    save("fuzz_registry", "progid-not-object", '{"ProgID": 3, "CLSID": {}}')
    save("fuzz_registry", "huge-number", '{"x": 1e400}')
    save("fuzz_registry", "nested", "[" * 70 + "]" * 70)


if __name__ == "__main__":
    main()
