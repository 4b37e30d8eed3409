"""LoadTask(path): a client loads a task file into the task object as
`kvorn run` loads it, and its Run gives the same report and results."""

import json
import os
import subprocess

import pytest

from kvorn_client import Dispatch, KvornError

SOURCE_DIR = os.environ.get("KVORN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")


def workbook_values(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    return {ws.title: [[c.value for c in row] for row in ws.iter_rows()] for ws in wb}


@pytest.mark.parametrize("example", ["metal_ligand_ml3", "diprotic_acid_ph"])
def test_load_task_fits_as_kvorn_run_does(kvorn_bin, tmp_path, example):
    task = os.path.join(EXAMPLES, example, "task.json")
    done = subprocess.run([kvorn_bin, "run", task, "-o", str(tmp_path / "run.xlsx"), "--quiet"], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    expected = json.loads((tmp_path / "run.results.json").read_text())
    with Dispatch(server=kvorn_bin, report=str(tmp_path / "client.xlsx")) as t:
        detected = t.call("LoadTask", task)
        assert isinstance(detected, list) and all(isinstance(m, str) for m in detected)
        t.Run()
        results = t.results()
    for key in ("log_beta", "constants", "concentrations", "intensity_factors", "outcome", "statistics", "axes"):
        assert results[key] == expected[key], key
    assert workbook_values(tmp_path / "client.xlsx") == workbook_values(tmp_path / "run.xlsx")


@pytest.mark.parametrize("content, args, named", [
    ('{"V": [[1]], "Bogus": 1}', None, "Bogus"),
    (None, ["/nonexistent/task.json"], "/nonexistent/task.json"),
    (None, [42], "argument 1 must be the path"),
    (None, [], "takes 1 argument"),
])
def test_load_task_refuses_a_bad_file_and_changes_nothing(kvorn_bin, tmp_path, content, args, named):
    path = tmp_path / "task.json"
    if content is not None:
        path.write_text(content)
    with Dispatch(server=kvorn_bin, report=str(tmp_path / "r.xlsx")) as t:
        t.s, t.m = 2, 1
        t.AllocV()
        t.set_array("V", [[1.0], [2.0]])
        with pytest.raises(KvornError) as e:
            t.call("LoadTask", *(args if args is not None else [str(path)]))
        assert e.value.code == -32602
        assert named in e.value.message
        assert (t.s, t.m) == (2, 1)
        assert t.get_array("V") == [[1.0], [2.0]]
