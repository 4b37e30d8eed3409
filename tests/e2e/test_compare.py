"""kvorn compare and the uncertainty options of kvorn run, end to end on the
stepwise metal-ligand example."""

import json
import os
import shutil
import subprocess

import openpyxl
import pytest

from test_run import EXAMPLES


def write_models(folder):
    """The example (ML, ML2, ML3) as ml3.json and, without ML3, as ml2.json,
    beside a copy of its data file."""
    example = os.path.join(EXAMPLES, "metal_ligand_ml3")
    shutil.copy(os.path.join(example, "absorbance.csv"), folder / "absorbance.csv")
    with open(os.path.join(example, "task.json")) as f:
        ml3 = json.load(f)
    ml2 = dict(ml3)
    ml2["species"] = [sp for sp in ml3["species"] if sp["name"] != "ML3"]
    assert len(ml2["species"]) == len(ml3["species"]) - 1
    paths = []
    for name, task in (("ml2.json", ml2), ("ml3.json", ml3)):
        path = folder / name
        path.write_text(json.dumps(task))
        paths.append(str(path))
    return paths


def test_compare_prefers_the_model_the_data_come_from(kvorn_bin, tmp_path):
    ml2, ml3 = write_models(tmp_path)
    out = tmp_path / "cmp.xlsx"
    done = subprocess.run([kvorn_bin, "compare", ml2, ml3, "-o", str(out), "--quiet", "--threads", "2"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert "prefer " + ml3 + ": lower AICc and BIC" in done.stdout, done.stdout
    assert "F-test " + ml2 + " within " + ml3 in done.stdout
    results = json.loads((tmp_path / "cmp.json").read_text())["comparison"]
    assert results["preferred"] == ml3
    assert [m["task"] for m in results["models"]] == [ml2, ml3]
    assert results["models"][1]["aicc"] < results["models"][0]["aicc"]
    assert results["models"][0]["leave_one_out_rms"] > results["models"][1]["leave_one_out_rms"]
    assert results["f_tests"][0]["p"] < 1e-6
    # Each model's sheet is the report a run writes, with its Summary entry,
    # charts and data; the comparison stands last and opens first.
    book = openpyxl.load_workbook(out)
    assert book.sheetnames == ["Summary", "ml2", "Charts", "Data", "ml3", "Charts ml3", "Data ml3", "Comparison"]
    assert book.active.title == "Comparison"
    assert book["Comparison"]["B2"].value == ml2 and book["Comparison"]["B2"].font.b
    assert book["Comparison"]["C9"].value == pytest.approx(results["models"][1]["aicc"], rel=1e-14)
    assert book["ml3"]["A2"].value == "Criterion function"
    # One row per constant; a model that does not refine it leaves its cell empty.
    comparison = book["Comparison"]
    ml3_constants = results["models"][1]["constants"]
    assert [comparison.cell(13 + t, 1).value for t in range(3)] == [c["name"] for c in ml3_constants]
    assert comparison["B15"].value is None
    assert comparison["C15"].value == "%.4f ± %.4f" % (ml3_constants[2]["log_beta"], ml3_constants[2]["sd"])
    assert comparison.column_dimensions["A"].width > 20
    plain = tmp_path / "plain.xlsx"
    done = subprocess.run([kvorn_bin, "run", ml3, "-o", str(plain), "--quiet"], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    fit = openpyxl.load_workbook(plain)["Fit 1"]
    for row in fit.iter_rows():
        for cell in row:
            other = book["ml3"][cell.coordinate]
            assert other.value == cell.value and other.number_format == cell.number_format, cell.coordinate
    summary = [r[0] for r in book["Summary"].iter_rows(values_only=True)]
    assert "ml2" in summary and "ml3" in summary


def test_compare_refuses_models_of_different_data(kvorn_bin, tmp_path):
    ml2, ml3 = write_models(tmp_path)
    task = json.loads(open(ml3).read())
    task["titrations"][0]["cell"]["totals"]["M"] *= 1.01
    open(ml3, "w").write(json.dumps(task))
    out = tmp_path / "cmp.xlsx"
    done = subprocess.run([kvorn_bin, "compare", ml2, ml3, "-o", str(out)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 2
    assert "TC(0, 0)" in done.stderr and "same points and measurements" in done.stderr, done.stderr
    assert not out.exists()
    one = subprocess.run([kvorn_bin, "compare", ml2], capture_output=True, text=True, timeout=60)
    assert one.returncode == 2 and "at least two task files" in one.stderr


def test_run_prints_the_uncertainty_the_task_asks_for(kvorn_bin, tmp_path):
    _, ml3 = write_models(tmp_path)
    task = json.loads(open(ml3).read())
    plain = subprocess.run([kvorn_bin, "run", ml3, "-o", str(tmp_path / "a.xlsx"), "--quiet"],
                           capture_output=True, text=True, timeout=600)
    assert plain.returncode == 0, plain.stderr
    assert "Every refined constant is determined by the data." in plain.stdout
    assert "log β(ML3) = " not in plain.stdout
    assert "Profile intervals" not in plain.stdout and "bootstrap" not in plain.stdout
    task.update({"Profile": 1, "Level": 0.9, "Bootstrap": 1, "Replicates": 10, "Seed": 3, "Influence": 1,
                 "Threads": 2})
    asked = tmp_path / "asked.json"
    asked.write_text(json.dumps(task))
    done = subprocess.run([kvorn_bin, "run", str(asked), "-o", str(tmp_path / "b.xlsx"), "--quiet"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert "Profile intervals (90 %" in done.stdout
    assert "  log β(ML3) = " in done.stdout
    assert "Residual bootstrap (10 replicates, seed 3)" in done.stdout
    assert "Influence: largest leave-one-out shift" in done.stdout
    task["Level"] = 2
    asked.write_text(json.dumps(task))
    bad = subprocess.run([kvorn_bin, "run", str(asked), "-o", str(tmp_path / "c.xlsx")], capture_output=True,
                         text=True, timeout=60)
    assert bad.returncode == 2 and "Level is 2" in bad.stderr


def test_the_comparison_sheet_marks_a_failed_model_and_prints_on_one_page(kvorn_bin, tmp_path):
    ml2, ml3 = write_models(tmp_path)
    task = json.loads(open(ml3).read())
    task["species"][3]["log_beta"] = 400.0  # no equilibrium can be solved at this constant
    task["IterMax"] = 0
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps(task))
    out = tmp_path / "cmp.xlsx"
    done = subprocess.run([kvorn_bin, "compare", ml2, ml3, str(bad), "-o", str(out), "--quiet", "--no-loo"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    results = json.loads((tmp_path / "cmp.json").read_text())["comparison"]
    assert results["preferred"] != str(bad)
    sheet = openpyxl.load_workbook(out)["Comparison"]
    # Each model's outcome above its name; the failed one in red, with the reason below the F-tests.
    assert [sheet.cell(1, k).value for k in (2, 3, 4)] == ["converged", "converged", "FAILED (see below)"]
    assert sheet["D2"].value == str(bad) and sheet["D2"].font.color.rgb.endswith("C00000")
    assert sheet["B2"].font.color is None or not str(sheet["B2"].font.color.rgb).endswith("C00000")
    column = [sheet.cell(r, 1).value for r in range(1, sheet.max_row + 1)]
    failed = next(v for v in column if v and v.startswith(str(bad) + " failed: the equilibrium of point"))
    assert failed.endswith("its figures are not an answer")
    # Counts and criteria to meaningful digits, not fifteen.
    assert sheet["C5"].number_format == "0.000E+00" and sheet["C9"].number_format == "0.0"
    # The verdict: the preference, then each reason on its own line.
    at = column.index("Verdict")
    assert column[at + 1] == "prefer " + ml3
    reasons = [v.strip() for v in column[at + 2:] if v]
    assert reasons[0] == "lowest AICc and BIC" and len(reasons) >= 2
    assert ", ".join(reasons) in results["verdict"]
    # One landscape page.
    assert sheet.page_setup.orientation == "landscape"
    assert sheet.sheet_properties.pageSetUpPr.fitToPage
    # (1 x 1 is the default, which the file then leaves out)
    assert sheet.page_setup.fitToWidth in (1, None) and sheet.page_setup.fitToHeight in (1, None)
    assert sheet.print_area
