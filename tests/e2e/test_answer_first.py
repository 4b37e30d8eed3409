"""The report a chemist reads first: the summary on stdout and the Summary
sheet lead with the outcome and the constants with their units, for every
example (named and raw) and for fits that did not converge or failed."""

import json
import os
import shutil
import subprocess

import openpyxl
import pytest

from test_run import EXAMPLES, SUMMARY_LINE, read_task, run

NAMES = ["host_guest_1to1", "metal_ligand_ml3", "diprotic_acid_ph", "host_guest_1to2_two_titrations"]
# The unit of K from the species' overall stoichiometry (sum of coefficients minus 1).
UNITS = {"host_guest_1to1": ["M⁻¹"], "metal_ligand_ml3": ["M⁻¹", "M⁻²", "M⁻³"],
         "diprotic_acid_ph": ["M⁻¹", "M⁻²"], "host_guest_1to2_two_titrations": ["M⁻¹", "M⁻²"]}


def fit(kvorn_bin, task, report, expect=0):
    done = run([kvorn_bin, "run", str(task), "-o", str(report), "--quiet"])
    assert done.returncode == expect, done.stderr
    results = json.loads(open(str(report)[:-len(".xlsx")] + ".results.json").read())
    return done.stdout.splitlines(), results


def answer_block(report):
    """The Summary sheet's rows, and the index of the first run's "Outcome" row."""
    rows = [r for r in openpyxl.load_workbook(report)["Summary"].iter_rows(values_only=True)]
    return rows, next(i for i, r in enumerate(rows) if r[0] == "Outcome")


@pytest.mark.parametrize("name", NAMES)
def test_the_summary_and_the_summary_sheet_lead_with_the_answer(kvorn_bin, tmp_path, name):
    report = tmp_path / "r.xlsx"
    lines, res = fit(kvorn_bin, os.path.join(EXAMPLES, name, "task.json"), report)
    with open(os.path.join(EXAMPLES, name, "task.json")) as f:
        task = json.load(f)
    constants = res["constants"]

    # stdout: the outcome, then two lines per constant (log β, then K with its unit).
    assert lines[0] == "Converged after %d iterations: the scaled gradient fell below its tolerance (GradTol)." % (
        res["outcome"]["iterations"])
    for k, c in enumerate(constants):
        first, second = lines[2 + 2 * k], lines[3 + 2 * k]
        found = SUMMARY_LINE.search(first)
        assert found and int(found.group(1)) == c["species"]
        assert first.lstrip().startswith((c["name"] or "C1C2") + " (species %d)" % c["species"])
        assert c["label"] == (c["name"] or "C1C2")  # the results name the species as the summary does
        assert float(found.group(2)) == pytest.approx(c["log_beta"], abs=5e-5)
        assert "95 %%: %.4f to %.4f" % tuple(c["log_beta_95"]) in first
        assert second.split() [:2] == ["K", "="] and second.split("95 %")[0].rstrip().endswith(UNITS[name][k])

    # The Summary sheet: the description at the top, then the same answer.
    rows, at = answer_block(report)
    assert rows[0][0] == task["description"]
    assert rows[at][1] == lines[0]
    # The results file carries the same line, for the page and other readers.
    assert res["outcome"]["headline"] == lines[0]
    assert rows[at + 1][:7] == ("Refined constant", "Quantity", "Value ± sd", "95 % interval", "K", "Unit of K",
                                "K 95 % interval")
    for k, c in enumerate(constants):
        row = rows[at + 2 + k]
        assert row[0] == (c["name"] or "C1C2") and row[1] == "log β"
        value, sd = row[2].split(" ± ")
        assert float(value) == pytest.approx(c["log_beta"], abs=float(sd)) and 0 < float(sd) < 0.1
        assert len(sd.split(".")[1]) == len(value.split(".")[1])  # the value to the digits of its sd
        assert row[4] == pytest.approx(c["K"]) and row[5] == UNITS[name][k]
    # The top table shows value ± sd as well.
    assert " ± " in rows[2][5] and "+-" not in rows[2][5]


def test_a_fit_stopped_at_the_iteration_limit_says_so_first(kvorn_bin, tmp_path):
    folder = tmp_path / "ml3"
    shutil.copytree(os.path.join(EXAMPLES, "metal_ligand_ml3"), folder)
    task = json.loads((folder / "task.json").read_text())
    task["IterMax"] = 2
    (folder / "task.json").write_text(json.dumps(task))
    lines, res = fit(kvorn_bin, folder / "task.json", folder / "task.xlsx")
    assert res["outcome"]["status"] == "not converged"
    assert lines[0].startswith("Not converged: stopped at the iteration limit (IterMax) after 2 iterations")
    assert res["outcome"]["headline"] == lines[0]
    assert "Maximum number of iterations has been reached." in lines
    rows, at = answer_block(folder / "task.xlsx")
    assert rows[at][1] == lines[0]
    assert rows[2][1] == "not converged"


def test_a_failed_fit_says_why_first_and_still_shows_its_constants(kvorn_bin, tmp_path):
    data = read_task("host_guest_1to1")
    data["Beta"] = [0.0, 0.0, 400.0]  # no equilibrium can be solved at this constant
    data["IterMax"] = 0
    data["description"] = "a 1:1 task that cannot be solved"
    path = tmp_path / "failed.json"
    path.write_text(json.dumps(data))
    lines, res = fit(kvorn_bin, path, tmp_path / "failed.xlsx", expect=4)
    assert lines[0] == "The fit failed: %s." % res["outcome"]["failure"]
    assert lines[2].startswith("  C1C2 (species 2): log β = 400.0000")
    rows, at = answer_block(tmp_path / "failed.xlsx")
    assert rows[0][0] == "a 1:1 task that cannot be solved"
    assert rows[at][1] == lines[0] and rows[2][1] == "failed"
    book = openpyxl.load_workbook(tmp_path / "failed.xlsx")
    outcome = book["Summary"].cell(at + 1, 2)
    assert outcome.font.b and outcome.font.color.rgb.endswith("C00000")  # a warning, not the plain answer


def test_a_stepwise_parameter_is_shown_as_log_k_with_the_overall_log_beta(kvorn_bin, tmp_path):
    folder = tmp_path / "sw"
    shutil.copytree(os.path.join(EXAMPLES, "metal_ligand_ml3"), folder)
    task = json.loads((folder / "task.json").read_text())
    task["constraints"] = [{"stepwise": "ML2", "from": "ML"}]
    (folder / "task.json").write_text(json.dumps(task))
    lines, res = fit(kvorn_bin, folder / "task.json", folder / "task.xlsx")
    ml2 = next(c for c in res["constants"] if c["name"] == "ML2")
    step = ml2["parameter"]
    assert step["kind"] == "stepwise"
    at = next(i for i, l in enumerate(lines) if l.startswith("  ML2 (species 3): "))
    assert lines[at].startswith("  ML2 (species 3): stepwise log K (ML2 from ML) = %.4f ± %.4f" % (
        step["value"], step["sd"]))
    assert lines[at + 1].split("95 %")[0].rstrip().endswith("M⁻¹")  # K of ML + L = ML2
    assert lines[at + 2].strip() == "overall log β = %.4f ± %.4f, β = %s M⁻²" % (
        ml2["log_beta"], ml2["sd"], lines[at + 2].split("β = ")[-1].split(" M")[0])
    rows, head = answer_block(folder / "task.xlsx")
    sheet_row = next(i for i, r in enumerate(rows) if r[0] == "ML2" and i > head)
    assert rows[sheet_row][1] == "stepwise log K (from ML)" and rows[sheet_row][5] == "M⁻¹"
    assert rows[sheet_row + 1][1] == "overall log β" and rows[sheet_row + 1][5] == "M⁻²"
    assert float(rows[sheet_row + 1][2].split(" ± ")[0]) == pytest.approx(ml2["log_beta"], abs=1e-3)
