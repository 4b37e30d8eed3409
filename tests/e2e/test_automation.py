"""The program from outside: registration, the automation server through the
Python client and raw JSON-RPC lines, and the command line."""

import json
import os
import subprocess

import pytest

from kvorn_client import Dispatch, KvornError

CLSID = "{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}"


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kw)


# ---- registration -------------------------------------------------------------

def test_registration_writes_and_merges_the_registry(kvorn_bin, tmp_path):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    reg = tmp_path / "kvorn" / "registry.json"
    for _ in range(2):  # a second start rewrites the same entries
        done = run([kvorn_bin], env=env)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "KVORN server registered  successfully\n"
        data = json.loads(reg.read_text())
        assert data["ProgID"]["Kvorn.Application"] == {"CLSID": CLSID}
        assert data["CLSID"][CLSID] == {"ProgID": "Kvorn.Application",
                                        "LocalServer": os.path.realpath(kvorn_bin)}
    data["ProgID"]["Other.App"] = {"CLSID": "{0}"}
    reg.write_text(json.dumps(data))
    assert run([kvorn_bin], env=env).returncode == 0
    merged = json.loads(reg.read_text())
    assert merged["ProgID"]["Other.App"] == {"CLSID": "{0}"}
    assert sorted(p.name for p in reg.parent.iterdir()) == ["registry.json"]


def test_a_broken_registry_is_left_alone(kvorn_bin, tmp_path):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    reg = tmp_path / "kvorn" / "registry.json"
    reg.parent.mkdir(parents=True)
    reg.write_text("{ not json")
    done = run([kvorn_bin], env=env)
    assert done.returncode != 0
    assert done.stderr.startswith("kvorn: error: ")
    assert str(reg) in done.stderr
    assert done.stdout == ""
    assert reg.read_text() == "{ not json"


# ---- the client ------------------------------------------------------------

def test_client_sets_properties_and_arrays(registered):
    with Dispatch("Kvorn.Application") as task:
        assert task.Alpha == 0.0001
        assert task.IterMax == 10
        assert task.TYPEX == 10.0
        task.s = 3
        task.M = 2
        task.n = 2
        task.GridCalc = 7
        task.K1min = -1.5
        task.alpha = 0.01
        assert (task.S, task.m, task.gridcalc, task.k1MIN, task.Alpha) == (3, 2, 7, -1.5, 0.01)
        task.AllocV()
        task.SetElemV(2, 1, 1.0)
        task.setelemv(0, 0, 1.0)
        task.AllocBeta()
        task.SetElemBeta(2, 4.5)
        task.AllocFace()
        task.SetElemFace(1, 3)
        task.call("AllocTC")
        task.call("SetElemTC", 1, 1, 2e-3)
        with pytest.raises(KvornError) as e:
            task.SetElemTC(2, 0, 1.0)  # n = 2: row 2 is outside
        assert e.value.code == -32602
        assert "TC" in e.value.message and "(2, 0)" in e.value.message and "2 x 2" in e.value.message


def test_client_resolves_through_the_registry_only(kvorn_bin, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    with pytest.raises(KvornError) as e:
        Dispatch("Kvorn.Application")
    assert e.value.code is None and "registry" in e.value.message


@pytest.mark.parametrize("action, code, words", [
    (lambda t: t.Alhpa, -32601, ["Alhpa", "did you mean \"Alpha\""]),
    (lambda t: t.NoSuchThing(), -32601, ["NoSuchThing"]),
    (lambda t: setattr(t, "s", 2.5), -32602, ["s", "I4", "2.5"]),
    (lambda t: setattr(t, "s", 2 ** 31), -32602, ["2147483648"]),
    (lambda t: setattr(t, "s", "4"), -32602, ["\"4\""]),
    (lambda t: setattr(t, "Alpha", None), -32602, ["R8"]),
    (lambda t: t.SetElemBeta(0), -32602, ["takes 2"]),
    (lambda t: t.SetElemBeta(0, 1.0, 2.0), -32602, ["takes 2"]),
    (lambda t: t.SetElemBeta(0.5, 1.0), -32602, ["argument 1", "I4"]),
    (lambda t: t.SetElemUC(0, 1.5), -32602, ["argument 2", "I4"]),
    (lambda t: t.AllocV(1), -32602, ["takes 0"]),
    (lambda t: t.get("AllocV"), -32601, ["operation"]),
    (lambda t: t.call("Alpha"), -32601, ["property"]),
    (lambda t: t.Run(), -32001, ["Run"]),
    (lambda t: setattr(t, "Alpha", float("nan")), -32602, ["NaN"]),
    (lambda t: t.SetElemBeta(0, float("inf")), -32602, ["infinite"]),
])
def test_bad_requests_are_refused(registered, action, code, words):
    with Dispatch("Kvorn.Application") as task:
        with pytest.raises(KvornError) as e:
            action(task)
        assert e.value.code == code, e.value.message
        for w in words:
            assert w in e.value.message
        assert task.s == 0 and task.Alpha == 0.0001  # nothing changed, server alive


def test_bad_dimensions_keep_the_array(registered):
    with Dispatch("Kvorn.Application") as task:
        task.s = 2
        task.m = 2
        task.AllocV()
        task.SetElemV(1, 1, 5.0)
        for s, m, word in [(-1, 2, "negative"), (100000, 100000, "more than a memory block"),
                           (2 ** 31 - 1, 2 ** 31 - 1, "more than a memory block")]:
            task.s, task.m = s, m
            with pytest.raises(KvornError) as e:
                task.AllocV()
            assert e.value.code == -32602 and word in e.value.message
        task.s, task.m = 2, 2
        task.SetElemV(1, 1, 6.0)  # the array is still there, still 2 x 2
        with pytest.raises(KvornError):
            task.SetElemV(2, 0, 1.0)
        # Raising a dimension after allocation cannot reach past the block.
        task.s = 5
        with pytest.raises(KvornError) as e:
            task.SetElemV(4, 0, 1.0)
        assert "allocated with" in e.value.message


# ---- raw lines ---------------------------------------------------------------

def serve(kvorn_bin, lines, flag="--automation"):
    done = subprocess.run([kvorn_bin, flag], input="".join(l + "\n" for l in lines),
                          capture_output=True, text=True, timeout=60)
    return done, [json.loads(l) for l in done.stdout.splitlines()]


@pytest.mark.parametrize("flag", ["--automation", "-Embedding", "/Embedding", "-Automation", "/Automation"])
def test_synonyms_serve_and_release_ends_the_process(kvorn_bin, flag):
    done, out = serve(kvorn_bin, [
        '{"jsonrpc":"2.0","id":1,"method":"names","params":{"names":["Alpha","setelemv"]}}',
        '{"jsonrpc":"2.0","id":2,"method":"release"}',
        '{"jsonrpc":"2.0","id":3,"method":"get","params":{"name":"s"}}',
    ], flag)
    assert done.returncode == 0
    assert out == [{"jsonrpc": "2.0", "id": 1, "result": [1, 53]},
                   {"jsonrpc": "2.0", "id": 2, "result": None}]


def test_end_of_input_is_a_release(kvorn_bin):
    done, out = serve(kvorn_bin, ['{"jsonrpc":"2.0","id":1,"method":"put","params":{"name":"s","value":4}}'])
    assert done.returncode == 0
    assert out == [{"jsonrpc": "2.0", "id": 1, "result": None}]


def test_lines_that_are_not_requests(kvorn_bin):
    done, out = serve(kvorn_bin, [
        "this is not json",
        '{"id":2,"method":"get","params":{"name":"s"}}',
        '{"jsonrpc":"2.0","id":6,"method":"put","params":{"name":"s","value":1e400}}',
        '{"jsonrpc":"2.0","id":' + "[" * 100000 + "]" * 100000 + ',"method":"get"}',
        '{"jsonrpc":"2.0","id":3,"method":"frobnicate"}',
        '{"jsonrpc":"2.0","id":4,"method":"get","params":{"dispid":77}}',
        '{"jsonrpc":"2.0","id":5,"method":"get","params":{"name":"s"}}',
    ])
    assert done.returncode == 0
    codes = [(m["id"], m.get("error", {}).get("code")) for m in out]
    assert codes == [(None, -32700), (2, -32600), (None, -32700), (None, -32700), (3, -32601), (4, -32601),
                     (5, None)]
    assert out[6]["result"] == 0
    assert all(m["error"]["message"] for m in out[:6])


# ---- the command line ----------------------------------------------------------

def test_help_version_and_bad_arguments(kvorn_bin):
    done = run([kvorn_bin, "--help"])
    assert done.returncode == 0 and "run" in done.stdout and "--automation" in done.stdout
    done = run([kvorn_bin, "--version"])
    assert done.returncode == 0 and done.stdout.startswith("kvorn ")
    for args in (["--bogus"], ["run"], ["run", "a.json", "--frob"]):
        done = run([kvorn_bin] + args)
        assert done.returncode == 2, args
        assert done.stderr.startswith("kvorn: error: ")
        assert done.stdout == ""


def good_task():
    return {
        "description": "1:1 complex",
        "s": 3, "m": 2, "n": 2, "l": 1, "sv": 1, "svl": 1,
        "V": [[1, 0], [0, 1], [1, 1]],
        "Beta": [0, 0, 4.0], "BPart": [0, 0, 0],
        "UC": [2], "UP": [2], "VC": [[1]],
        "TC": [[1e-3, 0], [1e-3, 5e-4]],
        "Prop": [[0.0], [0.1]],
        "W": [[1], [1]],
        "Part": [[0], [0], [0]],
    }


@pytest.mark.parametrize("change, csv, words", [
    ({"TC": [[1e-3, 0]]}, None, ["\"TC\"", "n x m = 2 x 2", "found 1 rows"]),
    ({"Prop": [[0.0, 1.0], [0.1, 1.0]]}, None, ["\"Prop\"", "n x l = 2 x 1", "2 values in row 0"]),
    ({"Betta": [0, 0, 0]}, None, ["unknown key \"Betta\"", "did you mean \"Beta\""]),
    ({"s": "three"}, None, ["\"s\"", "\"three\""]),
    ({"UC": [1.5]}, None, ["\"UC\"", "1.5"]),
    ({"n": -2}, None, ["negative"]),
    ({"Prop": {"csv": "prop.csv"}}, "0.0\nzero\n", ["prop.csv", "line 2, column 1", "not a number"]),
    ({"Prop": {"csv": "missing.csv"}}, None, ["missing.csv"]),
])
def test_bad_task_files(kvorn_bin, tmp_path, change, csv, words):
    task = good_task()
    task.update(change)
    if csv is not None:
        (tmp_path / "prop.csv").write_text(csv)
    path = tmp_path / "task.json"
    path.write_text(json.dumps(task))
    done = run([kvorn_bin, "run", str(path), "-o", str(tmp_path / "r.xlsx"), "--quiet"])
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("kvorn: error: ")
    for w in words:
        assert w in done.stderr
    assert "zero" not in done.stderr  # a data file's content is never echoed
    assert done.stdout == ""
    assert not (tmp_path / "r.xlsx").exists()


def test_a_task_file_that_is_not_json(kvorn_bin, tmp_path):
    path = tmp_path / "task.json"
    path.write_text('{"s": 3,')
    done = run([kvorn_bin, "run", str(path)])
    assert done.returncode == 2
    assert "is not JSON" in done.stderr
