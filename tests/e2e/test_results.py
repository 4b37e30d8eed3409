"""Results as data: the results file against its schema and the report, the
array getters and bulk methods, Results(), the Python client's fit(), and
batches of task files."""

import csv
import json
import math
import os
import shutil
import subprocess

import jsonschema
import openpyxl
import pytest

import kvorn_client
from kvorn_client import Dispatch, KvornError
from test_run import EXAMPLES, SHAPES, SOURCE_DIR, SUMMARY_LINE, load, read_task, run

NAMES = ["host_guest_1to1", "metal_ligand_ml3", "diprotic_acid_ph"]
SCHEMA_PATH = os.path.join(SOURCE_DIR, "schema", "results.schema.json")


def validate(document):
    with open(SCHEMA_PATH) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    jsonschema.Draft202012Validator(schema).validate(document)


def fit_example(kvorn_bin, tmp_path, name):
    report = tmp_path / (name + ".xlsx")
    done = run([kvorn_bin, "run", os.path.join(EXAMPLES, name, "task.json"), "-o", str(report), "--quiet"])
    assert done.returncode == 0, done.stderr
    path = tmp_path / (name + ".results.json")  # beside the report
    with open(path) as f:
        return done, report, json.load(f)


# ---- the results file ------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_results_file_validates_and_equals_the_report_and_the_summary(kvorn_bin, tmp_path, name):
    done, report, res = fit_example(kvorn_bin, tmp_path, name)
    validate(res)
    task = res["task"]
    s, n, l, sv, svl = task["s"], task["n"], task["l"], task["sv"], task["svl"]
    assert res["kind"] == "fit" and res["format_version"] == 1
    assert res["outcome"]["status"] == "success" and res["outcome"]["converged"]
    assert res["outcome"]["iterations"] >= 1

    book = openpyxl.load_workbook(report)
    assert book.sheetnames == ["Summary", "Fit 1", "Charts", "Data"]
    ws = book["Fit 1"]
    assert ws["A1"].value == res["outcome"]["termination"]
    assert ws["A3"].value == pytest.approx(res["outcome"]["criterion"], rel=1e-15)
    for j in range(s):
        assert ws.cell(5 + j, 1).value == pytest.approx(res["log_beta"][j], rel=1e-15)
    for i in range(sv):
        for k in range(sv):
            assert ws.cell(s + 6 + i, k + 1).value == pytest.approx(res["covariance"][i][k], rel=1e-15)
    for j in range(s):
        for c in range(l):
            assert ws.cell(sv + s + 7 + j, c + 1).value == pytest.approx(res["intensity_factors"]["values"][j][c],
                                                                        rel=1e-15)
    first = sv + 2 * s + 8
    for p in range(n):
        for c in range(l):
            assert ws.cell(first + p, c + 1).value == pytest.approx(res["property"]["weighted_residuals"][p][c],
                                                                    rel=1e-15)
    conc = sv + 2 * s + n + 5 * sv + 28
    for p in range(n):
        for j in range(s):
            assert ws.cell(conc + 1 + p, j + 1).value == pytest.approx(res["concentrations"][p][j], rel=1e-15)

    # The summary printed by kvorn run, and sd as the root of the covariance diagonal.
    printed = {int(m.group(1)): (float(m.group(2)), float(m.group(3)))
               for m in map(SUMMARY_LINE.search, done.stdout.splitlines()) if m}
    assert sorted(printed) == res["refined_species"]
    for k, c in enumerate(res["constants"]):
        assert c["species"] == res["refined_species"][k]
        assert c["sd"] == pytest.approx(math.sqrt(res["covariance"][k][k]), rel=1e-12)
        assert printed[c["species"]][0] == pytest.approx(c["log_beta"], abs=5e-5)
        assert printed[c["species"]][1] == pytest.approx(c["sd"], abs=5e-5)
        assert c["log_beta_95"][0] < c["log_beta"] < c["log_beta_95"][1]
        assert c["K"] == pytest.approx(10 ** c["log_beta"], rel=1e-12)
        assert res["correlation"][k][k] == pytest.approx(1.0)

    # Residuals are measured - fitted, and the fitted property is the model.
    prop = res["property"]
    for p in range(n):
        for c in range(l):
            model = sum(res["concentrations"][p][j] * res["intensity_factors"]["values"][j][c] for j in range(s))
            assert prop["fitted"][p][c] == pytest.approx(model, rel=1e-9, abs=1e-300)
            assert prop["residuals"][p][c] == pytest.approx(prop["measured"][p][c] - prop["fitted"][p][c],
                                                            rel=1e-12, abs=1e-18)
    # The shares of each component with a given total add up to 100 %.
    assert res["percentages"]
    for share in res["percentages"]:
        for p in range(n):
            positive = [v for v, row in zip(share["percent"][p], res["stoichiometry"]) if row[share["component"]] > 0]
            assert sum(positive) == pytest.approx(100.0)

    # The Summary sheet shows the same constants.
    summary = [r for r in book["Summary"].iter_rows(values_only=True)]
    assert summary[2][0] == "Fit 1" and summary[2][1] == "success"
    assert summary[2][3] == pytest.approx(res["outcome"]["criterion"])
    assert summary[2][4] == pytest.approx(res["statistics"]["sigma"])


def test_json_option_and_outputs_that_would_land_on_the_task(kvorn_bin, tmp_path):
    folder = tmp_path / "t"
    shutil.copytree(os.path.join(EXAMPLES, "host_guest_1to1"), folder)
    task = folder / "task.json"
    before = task.read_bytes()
    for args in (["--json", str(task)], ["-o", str(task)]):
        done = run([kvorn_bin, "run", str(task), "--quiet"] + args)
        assert done.returncode == 2 and "is the input file" in done.stderr
        assert task.read_bytes() == before
    chosen = tmp_path / "out" / "fit.json"
    chosen.parent.mkdir()
    done = run([kvorn_bin, "run", str(task), "--quiet", "--json", str(chosen)])
    assert done.returncode == 0, done.stderr
    validate(json.loads(chosen.read_text()))
    assert (folder / "task.xlsx").exists() and not (folder / "task.results.json").exists()


def test_a_cross_validation_results_file(kvorn_bin, tmp_path):
    data = read_task("host_guest_1to1", points=6, channels=5)
    data["Cross"] = 1
    path = tmp_path / "cv.json"
    path.write_text(json.dumps(data))
    done = run([kvorn_bin, "run", str(path), "--quiet"])
    assert done.returncode == 0, done.stderr
    res = json.loads((tmp_path / "cv.results.json").read_text())
    validate(res)
    assert res["kind"] == "cross-validation" and res["statistics"] is None and res["constants"] == []
    assert [res[k] for k in ("determinability", "profile", "bootstrap", "influence")] == [None] * 4
    cv = res["cross_validation"]
    ws = openpyxl.load_workbook(tmp_path / "cv.xlsx")["Cross-validation 1"]
    n, l = 6, 5
    for p in range(n):
        for c in range(l):
            assert ws.cell(p + 2, c + 1).value == pytest.approx(cv["held_out_residuals"][p][c], rel=1e-15)
        assert ws.cell(p + 2, l + 2).value == pytest.approx(cv["refined"][p][0], rel=1e-15)
    assert ws.cell(n + 3, 1).value == pytest.approx(cv["variance"], rel=1e-15)


# The results file's concentrations, activities and percentages for every
# combination of Act and Method: the concentrations always satisfy the mass
# balance at the fitted constants, the activities are there exactly when the
# correction applied (Act 1 with the Newton method), and the percentages are
# the shares of the concentrations.
@pytest.mark.parametrize("act,method", [(0, 0), (0, 1), (1, 0), (1, 1), (1, 7)])
def test_concentrations_activities_and_percentages_for_act_and_method(kvorn_bin, tmp_path, act, method):
    data = read_task("host_guest_1to1", points=8, channels=6)
    data.update({"Act": act, "Method": method, "Pa": 0.51, "Pb": 1.6, "Charge": [2, -1, 1]})
    path = tmp_path / "task.json"
    path.write_text(json.dumps(data))
    done = run([kvorn_bin, "run", str(path), "--quiet"])
    assert done.returncode == 0, done.stderr
    res = json.loads((tmp_path / "task.results.json").read_text())
    validate(res)
    applied = act == 1 and method != 1
    assert res["task"]["activity_correction"] == applied
    assert res["task"]["method"] == ("Gauss-Newton" if method == 1 else "Newton")
    V, totals, conc = data["V"], res["totals"], res["concentrations"]
    for i, row in enumerate(conc):
        for c in range(2):
            held = sum(V[j][c] * row[j] for j in range(3))
            assert held == pytest.approx(totals[i][c], rel=1e-9), (i, c)
    if applied:
        act_rows = res["activities"]
        for i, row in enumerate(conc):
            ratios = [math.log(act_rows[i][j] / row[j]) for j in range(3)]
            assert ratios[0] < 0  # a charged species is less active than its concentration
            # ln(gamma) grows with the square of the charge: 4 : 1 : 1.
            assert ratios[0] == pytest.approx(4 * ratios[1], rel=1e-9)
            assert ratios[2] == pytest.approx(ratios[1], rel=1e-9)
    else:
        assert res["activities"] is None
    for share in res["percentages"]:
        c = share["component"]
        for i, row in enumerate(share["percent"]):
            total = sum(V[j][c] * conc[i][j] for j in range(3))
            for j in range(3):
                if V[j][c] != 0:
                    assert row[j] == pytest.approx(100 * V[j][c] * conc[i][j] / total, rel=1e-9)
    if method == 7:
        assert '"Method" 7 names no method' in done.stderr and done.stderr.count("names no method") == 1
    else:
        assert "names no method" not in done.stderr


# ---- arrays through automation -------------------------------------------------

def test_every_array_round_trips_through_bulk_and_element_methods(registered, tmp_path):
    data = read_task("host_guest_1to1", points=5, channels=4)
    data.update({"Vol": [[1.0 + 0.01 * p] * 4 for p in range(5)], "Face": list(range(data["s"])),
                 "Charge": [float(j) for j in range(data["s"])]})
    shapes = dict(SHAPES, Vol=("n", "l"), Face=("s", None), Charge=("s", None))
    with Dispatch("Kvorn.Application", report=tmp_path / "r.xlsx") as task:
        for key in ("s", "m", "n", "l", "sv", "svl", "su"):
            setattr(task, key, data[key])
        for name, (rows, cols) in shapes.items():
            if data.get(rows, 0) == 0:
                continue
            task.call("Alloc" + name)
            task.set_array(name, data[name])
            assert task.get_array(name) == data[name], name
            getter = getattr(task, "GetElem" + name)
            for r in range(data[rows]):
                if cols is None:
                    assert getter(r) == data[name][r]
                else:
                    for c in range(data[cols]):
                        assert getter(r, c) == data[name][r][c]
        # The element setters and the bulk getter agree.
        task.SetElemProp(1, 2, 7.5)
        assert task.get_array("Prop")[1][2] == 7.5


@pytest.mark.parametrize("args, words", [
    (["Prop", [[1.0] * 3] * 3], ["n x l = 4 x 3", "array of 3 rows"]),
    (["Prop", [[1.0] * 3] * 3 + [[1.0] * 2]], ["row 3", "array of 2 values"]),
    (["Prop", [[1.0, 2.0, "x"]] * 4], ["element (0, 2)", "R8"]),
    (["Prop", [1.0] * 12], ["array of 4 rows of 3 numbers", "found an array of 12 rows"]),
    (["UC", [2.5]], ["element [0]", "I4"]),
    (["Beta", [1.0, 2.0]], ["s = 3", "array of 2 values"]),
    (["Betta", [1.0, 2.0, 3.0]], ["unknown array", "did you mean Beta"]),
])
def test_bad_shapes_are_refused_and_change_nothing(registered, tmp_path, args, words):
    with Dispatch("Kvorn.Application", report=tmp_path / "r.xlsx") as task:
        task.s, task.n, task.l, task.sv = 3, 4, 3, 1
        for name in ("Prop", "UC", "Beta"):
            task.call("Alloc" + name)
        task.SetElemProp(0, 0, 9.0)
        before = {name: task.get_array(name) for name in ("Prop", "UC", "Beta")}
        with pytest.raises(KvornError) as e:
            task.call("SetArray", *args)
        assert e.value.code == -32602
        for w in words:
            assert w in e.value.message, e.value.message
        assert "nothing stored" in e.value.message or "unknown array" in e.value.message
        assert {name: task.get_array(name) for name in ("Prop", "UC", "Beta")} == before


def test_unallocated_arrays_are_refused_naming_the_alloc_call(registered, tmp_path):
    with Dispatch("Kvorn.Application", report=tmp_path / "r.xlsx") as task:
        task.s = 3
        for action in (lambda: task.SetElemBeta(0, 1.0), lambda: task.GetElemBeta(0),
                       lambda: task.set_array("Beta", [1.0, 2.0, 3.0]), lambda: task.get_array("Beta")):
            with pytest.raises(KvornError) as e:
                action()
            assert e.value.code == -32602
            assert "Beta is not allocated" in e.value.message and "AllocBeta" in e.value.message
        with pytest.raises(KvornError) as e:
            task.results()
        assert e.value.code == -32001 and "call Run first" in e.value.message
        task.AllocBeta()
        assert task.get_array("Beta") == [0.0, 0.0, 0.0]  # the refused calls stored nothing


def test_results_of_a_client_run_equal_the_results_file(registered, kvorn_bin, tmp_path):
    name = "host_guest_1to1"
    _, _, expected = fit_example(kvorn_bin, tmp_path, name)
    data = read_task(name)
    with Dispatch("Kvorn.Application", report=tmp_path / "client.xlsx") as task:
        load(task, data)
        task.Run()
        got = task.results()
        assert task.get_array("Beta") == got["log_beta"]
    validate(got)
    assert got["constants"] == expected["constants"]
    assert got["property"] == expected["property"]


def test_numpy_arrays_and_scalars_are_accepted(registered, tmp_path):
    np = pytest.importorskip("numpy")
    with Dispatch("Kvorn.Application", report=tmp_path / "r.xlsx") as task:
        task.s, task.n, task.l = np.int64(3), np.int32(4), 2
        task.AllocProp()
        task.AllocBeta()
        matrix = np.arange(8, dtype=float).reshape(4, 2)
        task.set_array("Prop", matrix)
        assert np.array_equal(np.asarray(task.get_array("Prop")), matrix)
        task.SetElemBeta(np.int64(1), np.float32(2.5))
        assert task.GetElemBeta(np.int64(1)) == 2.5
        task.set_array("Beta", np.array([1.0, 2.0, 3.0]))
        assert task.get_array("Beta") == [1.0, 2.0, 3.0]


# ---- fit() ---------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_fit_returns_what_kvorn_run_writes(registered, kvorn_bin, tmp_path, name):
    _, _, expected = fit_example(kvorn_bin, tmp_path, name)
    from_file = kvorn_client.fit(os.path.join(EXAMPLES, name, "task.json"))
    assert from_file["constants"] == expected["constants"]
    # A dict with its CSV references relative to the example's folder.
    with open(os.path.join(EXAMPLES, name, "task.json")) as f:
        task = json.load(f)
    report = tmp_path / "dict.xlsx"
    from_dict = kvorn_client.fit(task, report=report, base=os.path.join(EXAMPLES, name))
    assert from_dict["constants"] == expected["constants"]
    assert report.exists()


def test_fit_of_a_bad_task_raises_with_the_message(registered, tmp_path):
    data = read_task("host_guest_1to1", points=4, channels=3)
    del data["Prop"]
    with pytest.raises(KvornError) as e:
        kvorn_client.fit(data)
    assert e.value.exit_status == 2 and "Prop is missing" in e.value.message


def failing_task():
    """The 1:1 example at a constant no equilibrium can be solved at: the fit
    ends with exit 4, its results written."""
    data = read_task("host_guest_1to1")
    data["Beta"] = [0.0, 0.0, 400.0]
    data["IterMax"] = 0
    return data


def test_fit_returns_a_failed_or_unconverged_fit_with_its_status(registered, tmp_path):
    failed = kvorn_client.fit(failing_task(), report=tmp_path / "failed.xlsx")
    assert failed.exit_status == 4 and failed.status == "failed" and not failed.usable
    assert "the equilibrium of point" in failed.message
    assert failed["outcome"]["status"] == "failed" and failed["constants"][0]["species"] == 2
    assert failed.report == str(tmp_path / "failed.xlsx") and (tmp_path / "failed.xlsx").exists()
    validate(dict(failed))

    with open(os.path.join(EXAMPLES, "metal_ligand_ml3", "task.json")) as f:
        task = json.load(f)
    task["IterMax"] = 1
    stopped = kvorn_client.fit(task, base=os.path.join(EXAMPLES, "metal_ligand_ml3"))
    assert stopped.exit_status == 0 and stopped.status == "not converged"
    assert not stopped.usable and not stopped.converged and stopped.message == ""
    assert stopped.report is None  # the report went to a temporary folder
    assert [c["name"] for c in stopped["constants"]] == ["ML", "ML2", "ML3"]

    good = kvorn_client.fit(os.path.join(EXAMPLES, "host_guest_1to1", "task.json"))
    assert good.usable and good.converged and good.exit_status == 0 and good.status == "success"


def test_fit_needs_no_registration_and_raises_when_nothing_was_fitted(kvorn_bin, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "nothing-registered"))

    def found(tree, path):
        """What find_program() says for a copy of the client in `tree`, with PATH `path`."""
        (tree / "clients" / "python").mkdir(parents=True)
        shutil.copy(kvorn_client.__file__, tree / "clients" / "python" / "kvorn_client.py")
        done = subprocess.run(["/usr/bin/python3", "-c", "import kvorn_client\ntry:\n print(kvorn_client.find_program())\n"
                               "except kvorn_client.KvornError as e:\n print('error:', e.message)"],
                              cwd=str(tree / "clients" / "python"), capture_output=True, text=True,
                              env=dict(os.environ, PATH=path))
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    # The program of the build tree beside the client, else kvorn on the PATH.
    built = tmp_path / "built"
    (built / "build").mkdir(parents=True)
    (built / "build" / "kvorn").symlink_to(kvorn_bin)
    assert found(built, "/usr/bin:/bin") == str(built / "build" / "kvorn")
    on_path = tmp_path / "bin"
    on_path.mkdir()
    (on_path / "kvorn").symlink_to(kvorn_bin)
    assert found(tmp_path / "installed", str(on_path) + ":/usr/bin:/bin") == str(on_path / "kvorn")
    missing = found(tmp_path / "nowhere", "/usr/bin:/bin")
    assert missing.startswith("error: cannot find the kvorn program") and "registry" in missing and "PATH" in missing
    # fit() itself, with nothing registered.
    monkeypatch.setenv("PATH", str(on_path) + os.pathsep + os.environ.get("PATH", ""))
    assert kvorn_client.fit(os.path.join(EXAMPLES, "host_guest_1to1", "task.json")).usable

    # A program that dies before it fits anything: an error, not a result.
    dying = tmp_path / "dying-kvorn"
    dying.write_text("#!/bin/sh\nkill -9 $$\n")
    dying.chmod(0o755)
    with pytest.raises(KvornError) as e:
        kvorn_client.fit(os.path.join(EXAMPLES, "host_guest_1to1", "task.json"), server=str(dying))
    assert e.value.exit_status == -9 and "signal 9" in e.value.message


# ---- batches ---------------------------------------------------------------------

def batch_folder(tmp_path, label):
    folder = tmp_path / label
    folder.mkdir()
    tasks = []
    for name in NAMES:
        shutil.copytree(os.path.join(EXAMPLES, name), folder / name)
        tasks.append(str(folder / name / "task.json"))
    bad = read_task("host_guest_1to1", points=4, channels=3)
    bad["su"] = 1  # no UV
    (folder / "bad.json").write_text(json.dumps(bad))
    tasks.insert(1, str(folder / "bad.json"))
    return tasks


def test_a_batch_fits_every_good_task_and_reports_the_bad_one(kvorn_bin, tmp_path):
    outputs = {}
    for jobs in ("1", "2"):
        tasks = batch_folder(tmp_path, "j" + jobs)
        summary = tmp_path / ("batch" + jobs)
        done = run([kvorn_bin, "run", *tasks, "-j", jobs, "--summary", str(summary), "--quiet"])
        assert done.returncode == 2, done.stderr
        lines = done.stdout.splitlines()
        assert lines[0].split()[:2] == ["task", "outcome"]
        assert [line.split()[0] for line in lines[1:]] == tasks
        assert "error (exit 2)" in lines[2] and "UV is missing" in lines[2]
        with open(str(summary) + ".csv") as f:
            rows = list(csv.DictReader(f))
        assert [r["task"] for r in rows] == tasks
        assert [r["exit_status"] for r in rows] == ["0", "2", "0", "0"]
        table = json.loads((tmp_path / ("batch" + jobs + ".json")).read_text())
        assert table["exit_status"] == 2
        for entry, task in zip(table["tasks"], tasks):
            assert entry["task"] == task
            if entry["exit_status"] == 0:
                res = json.loads(open(entry["results"]).read())
                validate(res)
                assert entry["constants"] == [{k: c[k] for k in ("species", "name", "log_beta", "sd")}
                                              for c in res["constants"]]
                assert os.path.exists(entry["report"])
        outputs[jobs] = {os.path.relpath(p, tmp_path / ("j" + jobs)): open(p, "rb").read()
                         for t in tasks if not t.endswith("bad.json")
                         for p in [t.replace("task.json", "task.results.json")]}
    assert outputs["1"] == outputs["2"]


def test_a_batch_keeps_a_failed_fit_and_gives_each_constant_its_columns(kvorn_bin, tmp_path):
    folder = tmp_path / "b"
    folder.mkdir()
    shutil.copytree(os.path.join(EXAMPLES, "metal_ligand_ml3"), folder / "ml3")
    shutil.copytree(os.path.join(EXAMPLES, "host_guest_1to1"), folder / "raw")
    (folder / "failed.json").write_text(json.dumps(failing_task()))
    tasks = [str(folder / "ml3" / "task.json"), str(folder / "failed.json"), str(folder / "raw" / "task.json")]
    summary = tmp_path / "batch"
    done = run([kvorn_bin, "run", *tasks, "--summary", str(summary), "--quiet"])
    assert done.returncode == 4, done.stderr
    failed_line = done.stdout.splitlines()[2]
    assert "failed (exit 4)" in failed_line and "species 2: 400.000" in failed_line
    assert "the equilibrium of point" in failed_line

    with open(str(summary) + ".csv") as f:
        rows = list(csv.DictReader(f))
    header = list(rows[0].keys())
    assert header[-8:] == ["log_beta(ML)", "sd(ML)", "log_beta(ML2)", "sd(ML2)", "log_beta(ML3)", "sd(ML3)",
                           "log_beta(species 2)", "sd(species 2)"]
    ml3, failed, raw = rows
    results = json.loads(open(ml3["results"]).read())
    for c in results["constants"]:
        assert float(ml3["log_beta(%s)" % c["name"]]) == c["log_beta"]
        assert float(ml3["sd(%s)" % c["name"]]) == c["sd"]
    assert ml3["log_beta(species 2)"] == "" and raw["log_beta(ML)"] == ""
    # The failed fit: its constants, report and results as data beside its status.
    assert failed["exit_status"] == "4" and failed["outcome"] == "failed (exit 4)"
    assert float(failed["log_beta(species 2)"]) == 400.0
    assert os.path.exists(failed["report"]) and os.path.exists(failed["results"])
    assert "the equilibrium of point" in failed["error"]
    assert json.loads(open(failed["results"]).read())["outcome"]["status"] == "failed"
    # The columns sort and plot as numbers.
    assert sorted(float(r["log_beta(species 2)"]) for r in rows if r["log_beta(species 2)"]) == pytest.approx(
        [4.19, 400.0], abs=0.05)

    table = json.loads((tmp_path / "batch.json").read_text())
    entry = table["tasks"][1]
    assert entry["status"] == "failed" and entry["report"] == failed["report"]
    assert entry["constants"][0]["log_beta"] == 400.0


def test_batch_refusals(kvorn_bin, tmp_path):
    # A summary that cannot be written is refused before any task is fitted.
    folder = tmp_path / "b"
    shutil.copytree(os.path.join(EXAMPLES, "host_guest_1to1"), folder)
    done = run([kvorn_bin, "run", str(folder / "task.json"), "--summary", str(tmp_path / "no" / "batch"), "--quiet"])
    assert done.returncode == 3 and "batch.csv" in done.stderr, done.stderr
    assert not (folder / "task.xlsx").exists()

    task = os.path.join(EXAMPLES, "host_guest_1to1", "task.json")
    for args, words in ((["-o", str(tmp_path / "x.xlsx")], "-o and --json"), ([], "given twice"),
                        (["-j", "-1"], "-j -1")):
        done = run([kvorn_bin, "run", task, task if words == "given twice" else os.path.join(
            EXAMPLES, "metal_ligand_ml3", "task.json"), "--quiet"] + args)
        assert done.returncode == 2 and words in done.stderr, done.stderr


# ---- the uncertainty analysis in the results file and the workbook ---------------

UNCERTAINTY = {"Profile": 1, "Level": 0.9, "Bootstrap": 1, "Replicates": 10, "Seed": 3, "Influence": 1, "Threads": 2}


def uncertainty_task(tmp_path):
    """The metal-ligand example (three constants) asking for every part of the
    uncertainty analysis, beside a copy of its data."""
    folder = os.path.join(EXAMPLES, "metal_ligand_ml3")
    shutil.copy(os.path.join(folder, "absorbance.csv"), tmp_path / "absorbance.csv")
    with open(os.path.join(folder, "task.json")) as f:
        task = json.load(f)
    task.update(UNCERTAINTY)
    path = tmp_path / "asked.json"
    path.write_text(json.dumps(task))
    return path


def test_profile_bootstrap_and_influence_round_trip_through_the_results_file(kvorn_bin, tmp_path):
    task = uncertainty_task(tmp_path)
    report = tmp_path / "asked.xlsx"
    done = run([kvorn_bin, "run", str(task), "-o", str(report), "--quiet"])
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "asked.results.json") as f:
        res = json.load(f)
    validate(res)
    n, sv = res["task"]["n"], res["task"]["sv"]
    constants = res["constants"]
    names = ["log β(" + res["axes"]["species"][j] + ")" for j in res["refined_species"]]

    det = res["determinability"]
    assert det["all_determined"] and det["undetermined"] == [] and det["not_alone"] == []
    assert det["lines"] == ["Every refined constant is determined by the data."]
    assert det["relative_tolerance"] > 0 and det["sd_limit"] > 0

    # Profile intervals: both sides bounded, around the estimate, as printed.
    prof = res["profile"]
    assert prof["level"] == 0.9 and prof["method"] == "F" and prof["threshold"] > prof["minimum"] > 0
    assert [iv["species"] for iv in prof["intervals"]] == res["refined_species"]
    assert [iv["name"] for iv in prof["intervals"]] == names
    for iv, c in zip(prof["intervals"], constants):
        assert iv["log_beta"] == c["log_beta"]
        lower, upper = iv["lower"], iv["upper"]
        assert lower["bounded"] and upper["bounded"] and lower["note"] is None and upper["refits"] > 0
        assert lower["log_beta"] < c["log_beta"] < upper["log_beta"]
        assert iv["asymptotic"][0] < c["log_beta"] < iv["asymptotic"][1]
        for side in (lower, upper):
            assert side["K"] == pytest.approx(10 ** side["log_beta"], rel=1e-12)
        printed = f"  {iv['name']} = {c['log_beta']:.4f} [{lower['log_beta']:.4f}, {upper['log_beta']:.4f}]"
        assert printed in done.stdout, printed

    # The bootstrap: percentile intervals, correlation across replicates, failures.
    boot = res["bootstrap"]
    assert (boot["kind"], boot["replicates"], boot["seed"], boot["level"]) == ("residual", 10, 3, 0.9)
    assert 0 <= boot["failed"] <= 10
    assert len(boot["correlation"]) == sv
    for t, b in enumerate(boot["constants"]):
        assert b["species"] == res["refined_species"][t] and b["name"] == names[t]
        lo, hi = b["log_beta_interval"]
        assert lo <= b["mean"] <= hi and b["sd"] > 0
        assert b["K_interval"][0] == pytest.approx(10 ** lo, rel=1e-12)
        assert boot["correlation"][t][t] == pytest.approx(1.0)
        for u in range(sv):
            assert boot["correlation"][t][u] == pytest.approx(boot["correlation"][u][t])
        assert f"  {names[t]}: [{lo:.4f}, {hi:.4f}]" in done.stdout

    # Influence: n x sv shifts in sd, and the flagged points are those above the limit.
    inf = res["influence"]
    assert inf["limit"] == pytest.approx(2 / math.sqrt(n)) and inf["names"] == names
    assert len(inf["shift"]) == n and all(len(row) == sv for row in inf["shift"])
    assert inf["flagged"] == [p for p, row in enumerate(inf["shift"]) if max(abs(v) for v in row) > inf["limit"]]
    assert inf["prediction_rms"] > 0
    assert res["uncertainty_failures"] == []

    # The Summary sheet: the intervals beside the asymptotic ones, and the influence table.
    book = openpyxl.load_workbook(report)
    rows = [r for r in book["Summary"].iter_rows(values_only=True)]
    head = next(i for i, r in enumerate(rows) if r[0] == "Species")
    assert rows[head][11:17] == ("profile 90 % low", "profile 90 % high", "K profile 90 % low",
                                 "K profile 90 % high", "bootstrap 90 % low", "bootstrap 90 % high")
    for iv, b in zip(prof["intervals"], boot["constants"]):
        row = rows[head + 1 + iv["species"]]
        assert row[11:14] == pytest.approx((iv["lower"]["log_beta"], iv["upper"]["log_beta"], iv["lower"]["K"]),
                                           rel=1e-14)
        assert row[15:17] == pytest.approx(tuple(b["log_beta_interval"]), rel=1e-14)
    labels = [r[0] for r in rows]
    for label in ("Determinability", "Profile intervals", "Bootstrap", "Influence", "Prediction error"):
        assert label in labels, label
    assert rows[labels.index("Determinability") + 1][1] == det["lines"][0]
    table = labels.index("Influence") + 1
    assert rows[table][1:2 + sv] == ("Point", *names)
    for p in range(n):
        row = rows[table + 1 + p]
        assert row[1] == p + 1 and list(row[2:2 + sv]) == pytest.approx(inf["shift"][p], rel=1e-12)
        assert (row[2 + sv] == "yes") == (p in inf["flagged"])


def test_a_plain_fit_has_determinability_and_nothing_else(kvorn_bin, tmp_path):
    _, report, res = fit_example(kvorn_bin, tmp_path, "host_guest_1to1")
    assert res["determinability"]["lines"] == ["Every refined constant is determined by the data."]
    assert res["profile"] is None and res["bootstrap"] is None and res["influence"] is None
    labels = [r[0] for r in openpyxl.load_workbook(report)["Summary"].iter_rows(values_only=True)]
    assert "Determinability" in labels and "Profile intervals" not in labels and "Influence" not in labels


def test_the_client_returns_the_uncertainty_of_a_run(registered, kvorn_bin, tmp_path):
    task = uncertainty_task(tmp_path)
    expected = kvorn_client.fit(str(task))
    for key in ("determinability", "profile", "bootstrap", "influence"):
        assert expected[key] is not None, key
    with open(task) as f:
        data = json.load(f)
    from_dict = kvorn_client.fit(data, report=tmp_path / "dict.xlsx", base=str(tmp_path))
    for key in ("determinability", "profile", "bootstrap", "influence", "uncertainty_failures"):
        assert from_dict[key] == expected[key], key
    # Through automation: the options as properties, the analysis in results().
    with Dispatch("Kvorn.Application", report=tmp_path / "client.xlsx") as client:
        load(client, read_task("host_guest_1to1"))
        client.Profile, client.Influence, client.Threads = 1, 1, 1
        client.Run()
        got = client.results()
    validate(got)
    assert got["profile"]["intervals"][0]["lower"]["bounded"] and got["bootstrap"] is None
    assert len(got["influence"]["shift"]) == got["task"]["n"]


# ---- the trust region on every example ------------------------------------------

EXAMPLE_TASKS = sorted(name for name in os.listdir(EXAMPLES)
                       if os.path.isfile(os.path.join(EXAMPLES, name, "task.json")))


@pytest.mark.parametrize("name", EXAMPLE_TASKS)
def test_the_trust_region_reaches_the_minimum_of_gauss_newton(kvorn_bin, tmp_path, name):
    """Every example fitted with Method 2 ends where Method 1 ends: the refined
    log constants within 1e-6 and the criterion within 1e-10 (relative)."""
    results = {}
    for method in (1, 2):
        folder = tmp_path / ("m%d" % method)
        shutil.copytree(os.path.join(EXAMPLES, name), folder)
        task = json.loads((folder / "task.json").read_text())
        task["Method"] = method
        (folder / "task.json").write_text(json.dumps(task))
        done = run([kvorn_bin, "run", str(folder / "task.json"), "--quiet", "--no-workbook"])
        assert done.returncode == 0, done.stderr
        results[method] = json.loads((folder / "task.results.json").read_text())
    gn, tr = results[1], results[2]
    assert tr["task"]["method"] == "trust region"
    assert tr["outcome"]["converged"]
    for j in gn["refined_species"]:
        assert tr["log_beta"][j] == pytest.approx(gn["log_beta"][j], abs=1e-6)
    assert tr["outcome"]["criterion"] == pytest.approx(gn["outcome"]["criterion"], rel=1e-10)
