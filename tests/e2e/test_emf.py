"""Potentiometric titrations through the command line: the example fitted
back to the constants and E0 it was made from, its results file against the
schema, and the task-file checks of emf data (exit 2, the key named)."""
import copy
import json
import os
import subprocess

import jsonschema
import pytest

from conftest import SOURCE_DIR

EXAMPLE = os.path.join(SOURCE_DIR, "examples", "amino_acid_emf")
SCHEMA_PATH = os.path.join(SOURCE_DIR, "schema", "results.schema.json")


def run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=300)


def load_example():
    with open(os.path.join(EXAMPLE, "task.json")) as f:
        return json.load(f)


def write_task(tmp_path, task):
    for name in os.listdir(EXAMPLE):
        if name.endswith(".csv"):
            (tmp_path / name).write_bytes(open(os.path.join(EXAMPLE, name), "rb").read())
    path = tmp_path / "task.json"
    path.write_text(json.dumps(task))
    return path


def fit(kvorn_bin, tmp_path, task):
    path = write_task(tmp_path, task)
    done = run([kvorn_bin, "run", str(path), "--quiet"])
    results = tmp_path / "task.results.json"
    return done, (json.loads(results.read_text()) if results.exists() and done.returncode == 0 else None)


@pytest.mark.parametrize("method", [0, 1])
def test_example_comes_back_to_its_truth_by_both_methods(kvorn_bin, tmp_path, method):
    task = load_example()
    task["Method"] = method
    done, res = fit(kvorn_bin, tmp_path, task)
    assert done.returncode == 0, done.stderr
    with open(SCHEMA_PATH) as f:
        jsonschema.Draft202012Validator(json.load(f)).validate(res)
    with open(os.path.join(EXAMPLE, "truth.json")) as f:
        truth = json.load(f)
    assert res["outcome"]["status"] == "success" and res["outcome"]["converged"]
    for c in res["constants"]:
        assert abs(c["log_beta"] - truth["log_beta"][str(c["species"])]) < 4 * c["sd"] + 0.002, c
        assert c["sd"] < 0.02
    emf = res["emf"]
    assert emf["alone"] and emf["unit"] == "mV"
    for t, e0 in zip(emf["titrations"], truth["E0"]):
        assert t["E0_refined"] and abs(t["E0"] - e0) < 4 * t["E0_sd"] + 0.05, t
        assert abs(t["slope"] - 59.16) < 0.01  # RT ln10 / F at 25 degrees
    # sigma_E and sigma_v describe the noise the data were made with.
    assert 0.75 < emf["sigma"] < 1.3
    points = emf["points"]
    n = len(points["measured"])
    assert n == res["task"]["n"] == 80 and emf["df"] == n - 2 - 2
    # The property of the results is the emf itself; pH from the free proton.
    assert res["property"]["fitted"][5][0] == pytest.approx(points["calculated"][5])
    H = res["axes"]["species"].index("H")
    for i in (0, 40, 79):
        assert points["pX"][i] == pytest.approx(-__import__("math").log10(res["concentrations"][i][H]), rel=1e-9)
    assert 2.0 < points["pX"][0] < 3.0 and points["pX"][39] > 10.0


def test_example_refuses_cross_validation_and_the_uncertainty_refits(kvorn_bin, tmp_path):
    for key in ("Cross", "Bootstrap"):
        task = load_example()
        task[key] = 1
        done, _ = fit(kvorn_bin, tmp_path, task)
        assert done.returncode == 2 and key in done.stderr, done.stderr


def spoil(task, change):
    task = copy.deepcopy(task)
    change(task)
    return task


@pytest.mark.parametrize("change, key, expected", [
    (lambda t: t["titrations"][0].__setitem__("emf", [400.0, "x"] + [300.0] * 38), '"emf" element [1]', "number"),
    (lambda t: t["titrations"][0]["electrode"].__setitem__("slope", 0), '"electrode" "slope"', "other than 0"),
    (lambda t: t["titrations"][1]["electrode"].__setitem__("component", "Q"), '"electrode" "component"', "unknown component"),
    (lambda t: t["titrations"][0].pop("electrode"), '"electrode"', "expected"),
    (lambda t: t["titrations"][0].__setitem__("emf", [400.0] * 39), '"emf"', "39 points"),
    (lambda t: t.__setitem__("sigma_E", 0), '"sigma_E"', "greater than 0"),
    (lambda t: t.__setitem__("pKw", "14"), '"pKw"', "number"),
])
def test_bad_emf_data_are_refused_before_fitting_naming_the_key(kvorn_bin, tmp_path, change, key, expected):
    done, _ = fit(kvorn_bin, tmp_path, spoil(load_example(), change))
    assert done.returncode == 2, done.stderr
    assert key in done.stderr and expected in done.stderr, done.stderr
    assert not (tmp_path / "task.xlsx").exists()
