"""The workbook as a chemist opens it: the charts' XML and the cells their
series point at, the report cells where the layout alone puts them, a render
by a real spreadsheet program, and the progress line on a terminal."""

import csv
import json
import math
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import zipfile
import xml.etree.ElementTree as ET

import fcntl
import openpyxl
import pytest
import termios

SOURCE_DIR = os.environ.get("KVORN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
NS = {"c": "http://schemas.openxmlformats.org/drawingml/2006/chart",
      "a": "http://schemas.openxmlformats.org/drawingml/2006/main"}

FIT = "Measured (markers) and fitted (lines)"
RESIDUALS = "Weighted residuals (fitted - measured)"
DISTRIBUTION = "Species distribution (percent of C1)"
SPECTRA = "Molar spectra (intensity factors)"


def read_csv(path):
    with open(path) as f:
        return [[float(x) for x in row] for row in csv.reader(f) if row]


def example(name):
    folder = os.path.join(EXAMPLES, name)
    with open(os.path.join(folder, "task.json")) as f:
        task = json.load(f)
    return task, {k: read_csv(os.path.join(folder, k.lower() + ".csv")) for k in ("Prop", "Part")} | {
        "W": read_csv(os.path.join(folder, "weights.csv"))}


def run(kvorn_bin, task_path, out):
    done = subprocess.run([kvorn_bin, "run", str(task_path), "-o", str(out), "--quiet"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return out


def charts(path):
    """Each chart of the workbook: title, plot type and series (name, x and y
    references), in the order of the chart parts."""
    found = []
    with zipfile.ZipFile(path) as z:
        names = sorted((n for n in z.namelist() if re.match(r"xl/charts/chart\d+\.xml$", n)),
                       key=lambda n: int(re.findall(r"\d+", n)[-1]))
        for name in names:
            root = ET.fromstring(z.read(name))
            title = "".join(t.text or "" for t in root.findall("c:chart/c:title//a:t", NS))
            plot = root.find("c:chart/c:plotArea", NS)
            types = [child.tag.split("}")[1] for child in plot if child.tag.endswith("Chart")]
            series = []
            for ser in plot.iter("{%s}ser" % NS["c"]):
                series.append({
                    "name": ser.findtext("c:tx/c:strRef/c:f", namespaces=NS),
                    "x": ser.findtext("c:xVal/c:numRef/c:f", namespaces=NS),
                    "y": ser.findtext("c:yVal/c:numRef/c:f", namespaces=NS),
                    "line": ser.find("c:spPr/a:ln/a:noFill", NS) is None,
                    "dashed": ser.find("c:spPr/a:ln/a:prstDash", NS) is not None,
                })
            found.append({"title": title, "types": types, "series": series})
    return found


def cells(workbook, ref):
    """The values of a reference such as Data!$B$3:$B$22 (one column)."""
    match = re.fullmatch(r"'?([^'!]+)'?!\$([A-Z]+)\$(\d+)(?::\$([A-Z]+)\$(\d+))?", ref)
    assert match, ref
    sheet, c0, r0, c1, r1 = match.groups()
    c1, r1 = c1 or c0, r1 or r0
    assert c0 == c1, "a series runs down one column: " + ref
    ws = workbook[sheet]
    return [ws[f"{c0}{r}"].value for r in range(int(r0), int(r1) + 1)]


def block(ws, title):
    """Row of a bold report title in column A."""
    for row in range(1, ws.max_row + 1):
        if ws.cell(row, 1).value == title and ws.cell(row, 1).font.b:
            return row
    raise AssertionError("no block " + title)


# Each example with the title of its point axis and the distribution's component.
EXAMPLE_AXES = {"host_guest_1to1": ("total C2, mol/l", "C1"), "diprotic_acid_ph": ("pH", "A"),
                "metal_ligand_ml3": ("added volume / mL", "M"),
                "host_guest_1to2_two_titrations": ("added volume / mL", "H")}


@pytest.mark.parametrize("name", sorted(EXAMPLE_AXES))
def test_chart_series_point_at_the_right_cells(kvorn_bin, tmp_path, name):
    task = json.load(open(os.path.join(EXAMPLES, name, "task.json")))
    path = run(kvorn_bin, os.path.join(EXAMPLES, name, "task.json"), tmp_path / "fit.xlsx")
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames[-2:] == ["Charts", "Data"]
    report = wb["Fit 1"]  # after the Summary
    assert wb.active.title == report.title
    assert wb["Data"].freeze_panes == "A3"
    axis_title, component = EXAMPLE_AXES[name]
    titles = [FIT, RESIDUALS, DISTRIBUTION.replace("C1", component), SPECTRA]

    found = charts(path)
    assert [c["title"] for c in found] == titles
    assert all(c["types"] == ["scatterChart"] for c in found)
    for chart in found:
        for series in chart["series"]:
            assert series["x"].startswith("Data!") and series["y"].startswith("Data!"), series
            assert all(isinstance(v, (int, float)) for v in cells(wb, series["x"]) + cells(wb, series["y"]))

    residual_row = block(report, "Weighted Discrepancies") + 1
    factor_row = block(report, "Intensity Factors") + 1
    n = residual_row - 1 - block(report, "Weighted Discrepancies")
    while report.cell(residual_row + n, 1).value is not None:
        n += 1
    l = 0
    while isinstance(report.cell(factor_row, l + 1).value, float):
        l += 1

    # Measured (markers) of every point and, per titration, a fitted line.
    fit_series = found[0]["series"]
    measured = [x for x in fit_series if not x["line"]]
    fitted = [x for x in fit_series if x["line"]]
    titrations = len(task.get("titrations", [None]))
    assert 1 <= len(measured) <= 4 and len(fitted) == titrations * len(measured)
    axis = cells(wb, measured[0]["x"])
    assert len(axis) == n and cells(wb, measured[0]["x"].split(":")[0].replace("$3", "$2"))[0] == axis_title
    for i, (m_series, r_series) in enumerate(zip(measured, found[1]["series"])):
        header = cells(wb, m_series["name"])[0]
        assert cells(wb, r_series["name"])[0] == header
        assert cells(wb, r_series["x"]) == axis
        lines = fitted[i * titrations:(i + 1) * titrations]
        assert all(cells(wb, x["name"])[0] == header for x in lines)
        fitted_values = sum((cells(wb, x["y"]) for x in lines), [])
        assert sum((cells(wb, x["x"]) for x in lines), []) == axis
        # The residuals are the report's for the same channel; with equal
        # weights fitted - measured is the residual.
        y, r = cells(wb, m_series["y"]), cells(wb, r_series["y"])
        matches = [c for c in range(l)
                   if [report.cell(residual_row + p, c + 1).value for p in range(n)] == pytest.approx(r, rel=1e-12)]
        assert matches, header
        if name != "host_guest_1to1":
            scale = max(abs(v) for v in y)
            assert [f - m for f, m in zip(fitted_values, y)] == pytest.approx(r, abs=1e-6 * scale)
    if name == "host_guest_1to1":  # measured values are the task's Prop; weights from its file
        _, data = example(name)
        for m_series, r_series, f_series in zip(measured, found[1]["series"], fitted):
            channel = int(cells(wb, m_series["name"])[0].split()[-1]) - 1
            y = cells(wb, m_series["y"])
            assert y == pytest.approx([row[channel] for row in data["Prop"]], rel=1e-12)
            assert axis == pytest.approx([row[1] for row in task["TC"]], rel=1e-12)
            scale = max(abs(v) for v in y)
            for f, m, r, w in zip(cells(wb, f_series["y"]), y, cells(wb, r_series["y"]),
                                  [row[channel] for row in data["W"]]):
                assert f - m == pytest.approx(r / math.sqrt(w), abs=1e-6 * scale)

    # The distribution: every point's percentages add up to 100.
    assert len(found[2]["series"]) >= 2 * titrations
    totals = [0.0] * n
    for x in found[2]["series"]:
        first = int(re.search(r"\$(\d+):", x["y"]).group(1)) - 3
        for k, v in enumerate(cells(wb, x["y"])):
            totals[first + k] += v
    assert totals == pytest.approx([100.0] * n, abs=1e-9)

    # The spectra: the fitted rows of the report's intensity factors, against
    # the channel axis.
    spectra = found[3]["series"]
    rows = [[report.cell(factor_row + j, c + 1).value for c in range(l)] for j in range(20)]
    for series in spectra:
        assert series["line"] and not series["dashed"]
        assert cells(wb, series["y"]) in rows
        assert len(cells(wb, series["x"])) == l


def edge_task(tmp_path, name, points, channels, refined):
    """The host-guest example cut to some points and channels."""
    task, data = example("host_guest_1to1")
    task.pop("description")
    task.update(n=len(points), l=len(channels), TC=[task["TC"][p] for p in points],
                Prop=[[data["Prop"][p][c] for c in channels] for p in points],
                W=[[data["W"][p][c] for c in channels] for p in points],
                Part=[[row[c] for c in channels] for row in data["Part"]])
    if len(points) == 1:
        task.update(svl=1, UP=[2])
    if not refined:
        task.update(sv=0, Beta=[0.0, 0.0, 4.2])
        task.pop("UC")
        task.pop("VC")
    path = tmp_path / (name + ".json")
    path.write_text(json.dumps(task))
    return path


@pytest.mark.parametrize("name,points,channels,refined,titles", [
    ("one_point", [10], range(40), False, [SPECTRA]),
    ("one_channel", range(20), [8], True, [FIT, RESIDUALS, DISTRIBUTION]),
    ("no_refined", range(20), range(40), False, [FIT, RESIDUALS, DISTRIBUTION, SPECTRA]),
    ("one_point_one_channel", [10], [8], False, []),
])
def test_a_small_fit_gets_every_chart_that_makes_sense(kvorn_bin, tmp_path, name, points, channels, refined, titles):
    task = edge_task(tmp_path, name, list(points), list(channels), refined)
    path = run(kvorn_bin, task, tmp_path / (name + ".xlsx"))
    found = charts(path)
    assert [c["title"] for c in found] == titles
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames[-2:] == ["Charts", "Data"]
    for chart in found:
        assert chart["series"]
        for series in chart["series"]:
            for ref in (series["x"], series["y"]):
                values = cells(wb, ref)
                assert values and all(isinstance(v, (int, float)) for v in values), (chart["title"], ref, values)


@pytest.mark.parametrize("name", ["host_guest_1to1", "diprotic_acid_ph", "metal_ligand_ml3"])
def test_every_report_cell_is_where_the_layout_alone_puts_it(kvorn_bin, tmp_path, name):
    tool = os.environ.get("KVORN_PLAIN_REPORT_TOOL")
    if not tool:
        pytest.skip("KVORN_PLAIN_REPORT_TOOL is not set (run through ctest)")
    task = os.path.join(EXAMPLES, name, "task.json")
    plain_path = tmp_path / "plain.xlsx"
    done = subprocess.run([tool, task, str(plain_path)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    new = openpyxl.load_workbook(run(kvorn_bin, task, tmp_path / "fit.xlsx"))
    plain = openpyxl.load_workbook(plain_path)
    assert plain.sheetnames == ["Sheet1"]
    old_ws, new_ws = plain["Sheet1"], new["Fit 1"]

    def colour(cell):
        c = cell.font.color
        return c.rgb if c is not None and c.type == "rgb" else None

    old_cells = {(c.row, c.column): c for row in old_ws.iter_rows() for c in row if c.value is not None}
    assert len(old_cells) > 100
    for (row, column), old in old_cells.items():
        cell = new_ws.cell(row, column)
        assert cell.value == old.value, (row, column)
        assert (bool(cell.font.b), colour(cell)) == (bool(old.font.b), colour(old)), (row, column)
    labels = [c for row in new_ws.iter_rows() for c in row
              if c.value is not None and (c.row, c.column) not in old_cells]
    assert labels, "no labels beside the report's blocks"
    for label in labels:
        assert isinstance(label.value, str) and label.font.i, (label.coordinate, label.value)
    if name == "host_guest_1to1":  # the species beside the log constants
        assert [new_ws.cell(5 + j, 2).value for j in range(3)] == ["C1", "C2", "C1C2 (refined)"]


def test_libreoffice_opens_the_workbook_and_renders_every_chart(kvorn_bin, tmp_path):
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    pdftotext = shutil.which("pdftotext")
    if not soffice or not pdftotext:
        pytest.skip("LibreOffice or pdftotext is missing (scripts/setup.sh installs libreoffice-calc-nogui and "
                    "poppler-utils)")
    path = run(kvorn_bin, os.path.join(EXAMPLES, "host_guest_1to1", "task.json"), tmp_path / "fit.xlsx")
    profile = tmp_path / "profile"
    done = subprocess.run([soffice, f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "pdf",
                           "--outdir", str(tmp_path), str(path)], capture_output=True, text=True, timeout=300)
    pdf = tmp_path / "fit.pdf"
    assert done.returncode == 0 and pdf.exists(), done.stdout + done.stderr
    text = subprocess.run([pdftotext, "-layout", str(pdf), "-"], capture_output=True, text=True,
                          timeout=120).stdout
    # What prints: the Summary, the head of the report (the constants and
    # their covariance), the charts and the tables they draw, on a few pages;
    # the large blocks (intensity factors, residuals, the residual map) stay
    # in the workbook but print only when a reader chooses them.
    for title in [FIT, RESIDUALS, DISTRIBUTION, SPECTRA, "Matrix of covariations", "Percent of C1",
                  "Converged after"]:
        assert title in text, title
    for title in ["Intensity Factors", "Weighted Discrepancies", "Residual map"]:
        assert title not in text, title
    assert text.count("\f") <= 5
    for error in ["#REF!", "#VALUE!", "#NAME?", "#DIV/0!", "#N/A", "Err:5"]:
        assert error not in text, error


def progress_output(kvorn_bin, tmp_path, columns):
    """kvorn run with stderr on a terminal `columns` wide: what it shows."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    task = os.path.join(EXAMPLES, "metal_ligand_ml3", "task.json")
    proc = subprocess.Popen([kvorn_bin, "run", task, "-o", str(tmp_path / "fit.xlsx")],
                            stdout=subprocess.DEVNULL, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], 120)
        if not ready:
            proc.kill()
            raise AssertionError("no progress for two minutes")
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    assert proc.wait(timeout=60) == 0
    return b"".join(chunks).decode()


@pytest.mark.parametrize("columns", [40, 200])
def test_progress_line_stays_on_one_line_of_a_terminal(kvorn_bin, tmp_path, columns):
    shown = progress_output(kvorn_bin, tmp_path, columns).replace("\r\n", "\n")
    # The loader's notes on the task file come first, each on a line of its own.
    shown = "".join(x for x in shown.splitlines(keepends=True) if not x.startswith("kvorn: "))
    assert shown.count("\n") == 1 and shown.endswith("\n"), repr(shown[-300:])
    frames = [f.replace("\x1b[K", "") for f in shown.rstrip("\n").split("\r") if f]
    assert len(frames) > 10
    assert all(len(f) <= columns - 1 for f in frames), max(frames, key=len)
    assert any("iter" in f for f in frames)
    assert frames[-1].startswith("Success")


def test_progress_outside_a_terminal_is_one_line_per_evaluation(kvorn_bin, tmp_path):
    task = os.path.join(EXAMPLES, "metal_ligand_ml3", "task.json")
    done = subprocess.run([kvorn_bin, "run", task, "-o", str(tmp_path / "fit.xlsx")], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "\r" not in done.stderr and "\x1b" not in done.stderr
    lines = [x for x in done.stderr.splitlines() if not x.startswith("kvorn: ")]  # the loader's notes
    evaluations = [x for x in lines if "crit " in x]
    assert len(evaluations) >= 2 and lines[-1].startswith("Success")
    iterations = [int(re.search(r"iter (\d+)", x).group(1)) for x in evaluations if "iter " in x]
    assert iterations == sorted(iterations)


def test_the_task_names_the_drawn_channels_and_component(kvorn_bin, tmp_path):
    task = json.loads(edge_task(tmp_path, "base", range(20), range(40), True).read_text())
    task["charts"] = {"channels": [30, 5, 5.0], "component": 2}
    path = tmp_path / "named.json"
    path.write_text(json.dumps(task))
    out = run(kvorn_bin, path, tmp_path / "named.xlsx")
    wb = openpyxl.load_workbook(out)
    found = charts(out)
    assert [cells(wb, x["name"])[0] for x in found[0]["series"] if not x["line"]] == ["channel 5", "channel 30"]
    assert found[2]["title"] == "Species distribution (percent of C2)"

    for charts_option, message in [({"channels": [41]}, "charts.channels: 41 is not a channel number"),
                                   ({"component": "L"}, "charts.component: \"L\" is not a component"),
                                   ({"colour": 1}, "unknown entry \"colour\""),
                                   ({"channels": "5"}, "expected an array of channel-axis values")]:
        task["charts"] = charts_option
        path.write_text(json.dumps(task))
        report = tmp_path / "refused.xlsx"
        done = subprocess.run([kvorn_bin, "run", str(path), "-o", str(report), "--quiet"], capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 2 and message in done.stderr, done.stderr
        assert not report.exists()


INFLUENCE = "Influence of each point (leave-one-out shift in sd)"


def test_influence_chart_draws_each_constant_and_the_flag_limit(kvorn_bin, tmp_path):
    folder = os.path.join(EXAMPLES, "diprotic_acid_ph")
    with open(os.path.join(folder, "task.json")) as f:
        task = json.load(f)
    for name in os.listdir(folder):
        if name.endswith(".csv"):
            shutil.copy(os.path.join(folder, name), tmp_path / name)
    task.update({"Influence": 1, "Threads": 2})
    path = tmp_path / "task.json"
    path.write_text(json.dumps(task))
    out = run(kvorn_bin, path, tmp_path / "fit.xlsx")
    with open(tmp_path / "fit.results.json") as f:
        influence = json.load(f)["influence"]
    wb = openpyxl.load_workbook(out)
    found = charts(out)
    assert [c["title"] for c in found][-1] == INFLUENCE
    chart = found[-1]
    sv = len(influence["names"])
    constants, limits = chart["series"][:sv], chart["series"][sv:]
    assert len(limits) == 2
    for t, series in enumerate(constants):
        assert cells(wb, series["name"]) == [influence["names"][t]]
        assert cells(wb, series["x"]) == list(range(1, len(influence["shift"]) + 1))
        assert cells(wb, series["y"]) == pytest.approx([row[t] for row in influence["shift"]], rel=1e-14)
        assert not series["line"]
    for sign, series in zip((1, -1), limits):
        assert series["dashed"]
        assert cells(wb, series["y"]) == pytest.approx([sign * influence["limit"]] * len(influence["shift"]))
