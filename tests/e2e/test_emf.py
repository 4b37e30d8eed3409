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
    # The Summary sheet lists the electrodes with E0 and its sd, as the results file.
    import openpyxl
    book = openpyxl.load_workbook(tmp_path / "task.xlsx")
    # The distribution is drawn against the pH the electrode reads: its column on the Data sheet.
    data = book["Data"]
    col = next(c for c in range(1, data.max_column + 1) if data.cell(2, c).value == "pH")
    assert [data.cell(3 + i, col).value for i in (0, 79)] == pytest.approx([points["pX"][0], points["pX"][79]])
    ws = book["Summary"]
    row = next(r for r in range(1, ws.max_row + 1) if ws.cell(r, 1).value == "Electrodes (emf)")
    for k, t in enumerate(emf["titrations"]):
        assert ws.cell(row + 1 + k, 4).value == pytest.approx(t["E0"], rel=1e-12)
        assert ws.cell(row + 1 + k, 5).value == pytest.approx(t["E0_sd"], rel=1e-12)


def in_volts(task):
    """The example with its readings, E0 and sigma_E written in V."""
    task = copy.deepcopy(task)
    for k, t in enumerate(task["titrations"]):
        with open(os.path.join(EXAMPLE, t["emf"]["csv"])) as f:
            rows = [line.split(",") for line in f.read().splitlines()[1:] if line.strip()]
        t["emf"] = {"values": [float(r[1]) / 1000.0 for r in rows], "unit": "V"}
        t["electrode"]["E0"] /= 1000.0
    if "sigma_E" in task:
        task["sigma_E"] /= 1000.0
    return task


@pytest.mark.parametrize("sigma_E", ["given", "default"])
def test_readings_in_volts_give_the_answer_of_millivolts(kvorn_bin, tmp_path, sigma_E):
    """The unit of the readings changes no constant, E0 or sd, sigma_E given
    (in the readings' unit) or left to its default of 1 mV."""
    task = load_example()
    if sigma_E == "default":
        task.pop("sigma_E")
    (tmp_path / "mV").mkdir()
    (tmp_path / "V").mkdir()
    done, mv = fit(kvorn_bin, tmp_path / "mV", task)
    assert done.returncode == 0, done.stderr
    done, v = fit(kvorn_bin, tmp_path / "V", in_volts(task))
    assert done.returncode == 0, done.stderr
    assert v["emf"]["unit"] == "V" and v["emf"]["sigma_E"] == pytest.approx(mv["emf"]["sigma_E"] / 1000.0, rel=1e-12)
    for a, b in zip(v["constants"], mv["constants"]):
        assert a["log_beta"] == pytest.approx(b["log_beta"], abs=1e-6) and a["sd"] == pytest.approx(b["sd"], rel=1e-4)
    for a, b in zip(v["emf"]["titrations"], mv["emf"]["titrations"]):
        assert a["E0"] * 1000.0 == pytest.approx(b["E0"], abs=1e-4)
        assert a["E0_sd"] * 1000.0 == pytest.approx(b["E0_sd"], rel=1e-4)
    assert v["emf"]["sigma"] == pytest.approx(mv["emf"]["sigma"], rel=1e-4)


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
    (lambda t: t.pop("pKw"), '"titrations"[0]', '"pKw" adds it'),
    (lambda t: t.__setitem__("temperature", -273.15), '"temperature"', "above -273.15"),
    (lambda t: t.__setitem__("temperature", 1e308), '"temperature"', "above -273.15"),
    (lambda t: t["titrations"][1].__setitem__("exclude", list(range(40))), '"titrations"[1] "exclude"', "at least one reading"),
])
def test_bad_emf_data_are_refused_before_fitting_naming_the_key(kvorn_bin, tmp_path, change, key, expected):
    done, _ = fit(kvorn_bin, tmp_path, spoil(load_example(), change))
    assert done.returncode == 2, done.stderr
    assert key in done.stderr and expected in done.stderr, done.stderr
    if "slope" not in key:  # the fault is named as the key's, not again as a slope's
        assert '"slope"' not in done.stderr, done.stderr
    assert not (tmp_path / "task.xlsx").exists()


@pytest.mark.parametrize("spectral", [(0, 1), (1,)], ids=["both titrations", "the second only"])
def test_spectra_and_emf_of_the_same_titrations_fitted_together(kvorn_bin, tmp_path, spectral):
    """Spectra made from the concentrations of the emf fit (the truth to
    within its sd) measured beside the emf, in both titrations or in one
    (the other with emf alone): both kinds share the constants, each keeps
    its own scale, and the constants come back."""
    import random
    done, res = fit(kvorn_bin, tmp_path, load_example())
    assert done.returncode == 0, done.stderr
    species = res["axes"]["species"]
    eps = {"L": [100.0 + 40.0 * c for c in range(8)], "HL": [900.0 - 30.0 * c for c in range(8)],
           "H2L": [300.0 + 25.0 * (c % 3) for c in range(8)]}
    rng = random.Random(7)
    rows = [[sum(conc[species.index(name)] * e[c] for name, e in eps.items()) + rng.gauss(0.0, 0.002) for c in range(8)]
            for conc in res["concentrations"]]
    task = load_example()
    task["species"].insert(0, {"name": "L", "spectrum": "fitted"})
    for k in spectral:
        task["titrations"][k]["spectra"] = rows[40 * k:40 * (k + 1)]
    both_dir = tmp_path / "both"
    both_dir.mkdir()
    done, both = fit(kvorn_bin, both_dir, task)
    assert done.returncode == 0, done.stderr
    with open(SCHEMA_PATH) as f:
        jsonschema.Draft202012Validator(json.load(f)).validate(both)
    assert both["outcome"]["status"] == "success"
    assert both["task"]["n"] == 40 * len(spectral) and both["task"]["l"] == 8 and both["task"]["svl"] == 3
    emf = both["emf"]
    assert not emf["alone"] and len(emf["points"]["measured"]) == 80
    assert 0.75 < emf["sigma"] < 1.3                          # the emf's own scale
    assert abs(both["outcome"]["scale"] - 0.002) < 0.0006     # the spectra's
    # Least squares: each block's scale is the root of its own weighted sum
    # of squares over its degrees of freedom, whatever the other block's.
    assert emf["scale"] == pytest.approx(emf["sigma"], rel=0.02)
    assert both["outcome"]["scale"] == pytest.approx(both["statistics"]["sigma"], rel=0.02)
    by_species = {c["species"]: c for c in both["constants"]}
    for c in res["constants"]:
        assert abs(by_species[c["species"]]["log_beta"] - c["log_beta"]) < 3 * c["sd"], (c, by_species[c["species"]])
        assert by_species[c["species"]]["sd"] < c["sd"]
    for a, b in zip(emf["titrations"], res["emf"]["titrations"]):
        assert abs(a["E0"] - b["E0"]) < 3 * b["E0_sd"]
