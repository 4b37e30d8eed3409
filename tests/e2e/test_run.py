"""Fits end to end: Run through the Python client and through the command
line, the report read back with openpyxl."""

import csv
import json
import os
import re
import subprocess

import openpyxl
import pytest

from kvorn_client import Dispatch, KvornError

SOURCE_DIR = os.environ.get("KVORN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
TERMINATION_STARTS = ("The norm of scaled gradient", "The distance between last two steps",
                      "Maximum number of iterations", "At the last step of minimization")

SCALARS = ("s", "m", "n", "l", "sv", "svl", "su", "IterMax", "Method", "Metric", "Cross", "Act")
# Array name -> (rows key, columns key or None for a vector).
SHAPES = {"V": ("s", "m"), "Beta": ("s", None), "BPart": ("s", None), "UC": ("sv", None),
          "UP": ("svl", None), "UV": ("su", None), "VC": ("sv", "sv"), "TC": ("n", "m"),
          "Prop": ("n", "l"), "W": ("n", "l"), "Part": ("s", "l")}


def read_task(name, points=None, channels=None):
    """An example's task as a dict of plain values, optionally cut to its
    first `points` points and `channels` channels."""
    folder = os.path.join(EXAMPLES, name)
    with open(os.path.join(folder, "task.json")) as f:
        task = json.load(f)
    for key, value in list(task.items()):
        if isinstance(value, dict) and "csv" in value:
            with open(os.path.join(folder, value["csv"])) as f:
                task[key] = [[float(x) for x in row] for row in csv.reader(f) if row]
    if points is not None:
        task["n"] = points
        for key in ("TC", "Prop", "W"):
            task[key] = task[key][:points]
    if channels is not None:
        task["l"] = channels
        for key in ("Prop", "W", "Part"):
            task[key] = [row[:channels] for row in task[key]]
    return task


def load(task, data):
    """Sets the properties, then allocates and fills every array."""
    for key in SCALARS:
        if key in data:
            setattr(task, key, data[key])
    for name, (rows, cols) in SHAPES.items():
        if name not in data or data.get(rows, 0) == 0:
            continue
        task.call("Alloc" + name)
        value = data[name]
        for r in range(data[rows]):
            if cols is None:
                task.call("SetElem" + name, r, value[r])
            else:
                for c in range(data[cols]):
                    task.call("SetElem" + name, r, c, value[r][c])


def truth(name):
    with open(os.path.join(EXAMPLES, name, "truth.json")) as f:
        return {int(k): v for k, v in json.load(f)["log_beta"].items()}


def sheet(path):
    return openpyxl.load_workbook(path).active


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


# ---- through the client --------------------------------------------------------

def test_fit_then_cross_validation_in_one_server(registered, tmp_path):
    """A full fit, then a cross-validation in the same server: the table is
    written over the report, and the cells it does not write keep what the
    fit left."""
    report = tmp_path / "fit.xlsx"
    data = read_task("host_guest_1to1", points=8, channels=10)
    n, l, s, sv = data["n"], data["l"], data["s"], data["sv"]
    with Dispatch("Kvorn.Application", report=report) as task:
        load(task, data)
        seen = []
        task.Run(progress=seen.append)
        assert any(p["field"] == "status" and p["text"] == "Success" for p in seen)
        ws = sheet(report)
        assert ws["A1"].value.startswith(TERMINATION_STARTS)
        assert ws["A2"].value == "Criterion function" and ws["A2"].font.b
        assert ws["A4"].value == "Logarithms of constants"
        assert ws.cell(5 + 2, 1).value == pytest.approx(4.2, abs=0.1)
        assert ws.cell(5 + 2, 1).font.color.rgb.endswith("FF0000")  # refined: red
        assert ws.cell(s + 5, 1).value == "Matrix of covariations"
        assert ws.cell(s + 6, 1).value > 0
        concentrations = sv + 2 * s + n + 5 * sv + 28
        assert ws.cell(concentrations, 1).value == "Equlibrium concentrations, mol/l"

        # The second Run starts from the refined constant and cross-validates,
        # in a sheet of its own.
        task.Cross = 1
        task.IterMax = 10
        task.Run()
        book = openpyxl.load_workbook(report)
        assert book.sheetnames == ["Summary", "Fit 1", "Charts", "Data", "Cross-validation 1"]
        ws = book.active
        assert ws.title == "Cross-validation 1"
        assert ws["A1"].value == "Cross-validation" and ws["A1"].font.b
        for p in range(n):
            for c in range(l):
                assert isinstance(ws.cell(p + 2, c + 1).value, float)
            assert ws.cell(p + 2, l + 1).value is None
            assert ws.cell(p + 2, l + 2).value == pytest.approx(4.2, abs=0.15)
        assert ws.cell(n + 2, 1).value == "Variance"
        variance = ws.cell(n + 3, 1).value
        held = [ws.cell(p + 2, c + 1).value for p in range(n) for c in range(l)]
        assert variance == pytest.approx(sum(r * r for r in held) / ((n - data["svl"]) * l - sv), rel=1e-12)
        # The table's sheet carries no mark of the fit: "Variance" is not bold
        # (the fit had "Intensity Factors" there) and nothing lies below it.
        assert not ws.cell(n + 2, 1).font.b
        assert ws.max_row == n + 3
        # The fit's sheet keeps its report.
        fit = book["Fit 1"]
        assert fit.cell(concentrations, 1).value == "Equlibrium concentrations, mol/l"
        assert fit.cell(sv + 2 * s + n + 11, 1).value == "Residual/Huber Variance"
        # The Summary lists both runs.
        rows = [r for r in book["Summary"].iter_rows(values_only=True)]
        assert [r[0] for r in rows[2:4]] == ["Fit 1", "Cross-validation 1"]


def test_run_with_a_missing_array_is_refused(registered, tmp_path):
    report = tmp_path / "r.xlsx"
    data = read_task("host_guest_1to1", points=4, channels=3)
    del data["Prop"]
    with Dispatch("Kvorn.Application", report=report) as task:
        load(task, data)
        with pytest.raises(KvornError) as e:
            task.Run()
        assert e.value.code == -32001
        assert "Prop is missing" in e.value.message and "n x l = 4 x 3" in e.value.message
        assert task.s == 3  # the server goes on
    assert not report.exists()


def test_an_unwritable_report_is_refused_before_the_fit(registered, tmp_path):
    report = tmp_path / "no-such-folder" / "r.xlsx"
    data = read_task("host_guest_1to1", points=4, channels=3)
    with Dispatch("Kvorn.Application", report=report) as task:
        load(task, data)
        seen = []
        with pytest.raises(KvornError) as e:
            task.Run(progress=seen.append)
        assert e.value.code == -32002
        assert str(report) in e.value.message and "No such file or directory" in e.value.message
        assert seen == []  # no fit started


# ---- through the command line ------------------------------------------------------

# A refined constant of the summary: "HG (species 2): log β = 4.5990 ± 0.0030   95 %: ...".
SUMMARY_LINE = re.compile(r"\(species (\d+)\): (?:log β|stepwise log K \([^)]*\)) = (\S+) ± (\S+)")


@pytest.mark.parametrize("name", ["host_guest_1to1", "metal_ligand_ml3", "diprotic_acid_ph",
                                  "host_guest_1to2_two_titrations", "nmr_fast_exchange", "nmr_slow_exchange"])
def test_each_example_fits_to_its_truth(kvorn_bin, tmp_path, name):
    report = tmp_path / (name + ".xlsx")
    done = run([kvorn_bin, "run", os.path.join(EXAMPLES, name, "task.json"), "-o", str(report), "--quiet"])
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    # The answer first: the outcome, then the constants with K and its unit;
    # the optimiser's message, the criterion and sigma after them.
    assert lines[0].startswith("Converged after ") and "tolerance" in lines[0]
    assert lines[1].startswith("Refined constants (decimal logarithm ± standard deviation")
    assert SUMMARY_LINE.search(lines[2]) and lines[3].lstrip().startswith("K = ")
    assert "M⁻" in lines[3] and "95 %: " in lines[3]
    message = next(i for i, l in enumerate(lines) if l.startswith(TERMINATION_STARTS[:2]))  # gradient or step
    assert message > 2 and lines[message + 1].startswith("Criterion: ")
    assert lines[message + 2].startswith("Sigma: ") and "degrees of freedom" in lines[message + 2]
    fitted = {int(m.group(1)): (float(m.group(2)), float(m.group(3)))
              for m in map(SUMMARY_LINE.search, lines) if m}
    expected = truth(name)
    assert sorted(fitted) == sorted(expected)
    for species, value in expected.items():
        got, sd = fitted[species]
        assert 0 < sd < 0.1
        assert abs(got - value) < max(4 * sd, 0.01), (species, got, sd, value)
    ws = sheet(report)
    assert ws["A1"].value == lines[message]
    # The named examples give no "s": the covariance matrix follows the
    # constants, one row per species.
    s = next(r for r in range(1, 200) if ws.cell(r, 1).value == "Matrix of covariations") - 5
    for k, (species, (got, sd)) in enumerate(sorted(fitted.items())):
        assert ws.cell(5 + species, 1).value == pytest.approx(got, abs=1e-4)
        # The standard deviation is the root of the covariance diagonal.
        assert ws.cell(s + 6 + k, k + 1).value ** 0.5 == pytest.approx(sd, abs=1e-4)


def test_command_line_refusals_and_exit_codes(kvorn_bin, tmp_path):
    task = os.path.join(EXAMPLES, "host_guest_1to1", "task.json")
    bad = tmp_path / "missing" / "r.xlsx"
    done = run([kvorn_bin, "run", task, "-o", str(bad), "--quiet"])
    assert done.returncode == 3
    assert done.stderr.startswith("kvorn: error: ") and str(bad) in done.stderr
    assert done.stdout == ""

    data = read_task("host_guest_1to1")
    data["su"] = 1  # the guest's free concentration given, but no UV
    path = tmp_path / "task.json"
    path.write_text(json.dumps(data))
    done = run([kvorn_bin, "run", str(path), "-o", str(tmp_path / "r.xlsx"), "--quiet"])
    assert done.returncode == 2
    assert "UV is missing" in done.stderr
    assert not (tmp_path / "r.xlsx").exists()


def test_a_failed_fit_ends_with_status_4_after_its_report(kvorn_bin, registered, tmp_path):
    data = read_task("host_guest_1to1")
    data["Beta"] = [0.0, 0.0, 400.0]  # no equilibrium can be solved at this constant
    data["IterMax"] = 0
    path = tmp_path / "task.json"
    path.write_text(json.dumps(data))
    report = tmp_path / "r.xlsx"
    done = run([kvorn_bin, "run", str(path), "-o", str(report), "--quiet"])
    assert done.returncode == 4, done.stderr
    assert done.stdout.startswith("The fit failed: the equilibrium of point")
    assert "the fit failed" in done.stderr and "Success" not in done.stdout + done.stderr
    assert sheet(report)["A1"].value.startswith("The fit failed: ")

    client_report = tmp_path / "c.xlsx"
    with Dispatch("Kvorn.Application", report=client_report) as task:
        load(task, data)
        with pytest.raises(KvornError) as e:
            task.Run()
        assert e.value.code == -32003
        assert "the equilibrium of point" in e.value.message
    assert sheet(client_report)["A1"].value.startswith("The fit failed: ")


def test_meaningless_options_are_refused(kvorn_bin, tmp_path):
    for key, value, words in (("Metric", 150, "from 0 to 100"), ("MaxStep", 0, "greater than 0")):
        data = read_task("host_guest_1to1")
        data[key] = value
        path = tmp_path / "task.json"
        path.write_text(json.dumps(data))
        done = run([kvorn_bin, "run", str(path), "-o", str(tmp_path / "r.xlsx"), "--quiet"])
        assert done.returncode == 2
        assert key in done.stderr and words in done.stderr
        assert not (tmp_path / "r.xlsx").exists()
