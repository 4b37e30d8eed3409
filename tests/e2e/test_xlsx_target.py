"""The xlsx report target, driven through the small tool built beside the
tests and read back with openpyxl: values, types, bold and colours; cells kept
from one report to the next; refused paths; a failed save that keeps the
previous file."""

import os
import random
import resource
import signal
import stat
import subprocess

import openpyxl
import pytest

TOOL = os.environ.get("KVORN_XLSX_TOOL")

pytestmark = pytest.mark.skipif(not TOOL, reason="KVORN_XLSX_TOOL is not set (run through ctest)")

RED, BLUE, MAGENTA = "FFFF0000", "FF0000FF", "FFFF00FF"


def run_tool(commands, preexec=None):
    return subprocess.run([TOOL], input="\n".join(commands) + "\n", text=True, capture_output=True,
                          timeout=120, preexec_fn=preexec)


def load(path):
    return openpyxl.load_workbook(path).active


def colour(cell):
    c = cell.font.color
    return c.rgb if c is not None and c.type == "rgb" else None


def test_report_values_types_bold_and_colours(tmp_path):
    path = tmp_path / "report.xlsx"
    result = run_tool([f"open {path}", "report 1 0"])
    assert result.returncode == 0, result.stderr
    ws = load(path)
    assert ws.max_row == 48

    titles = {row: ws.cell(row, 1).value for row in range(1, 50) if ws.cell(row, 1).font.b}
    assert titles == {
        2: "Criterion function", 4: "Logarithms of constants", 7: "Matrix of covariations",
        9: "Intensity Factors", 12: "Weighted Discrepancies", 19: "Residual/Huber Variance",
        21: "Skewness", 23: "Kurtosis", 25: "Robust Person's Chi-square observed",
        27: "Robust Person's Chi-square theoretical", 29: "Degrees of Freedom",
        31: "Multiple Correlation Coefficients", 33: "Partial Correlation Coefficients",
        35: "Total Correlation Coefficients", 37: "Singular values of Jacoby matrix",
        39: "Eigenvectors of Jacoby matrix", 41: "Activities", 45: "Activity coefficients",
    }
    assert ws["A1"].value.startswith("The norm of scaled gradient is less than")
    assert not ws["A1"].font.b
    assert ws["A3"].value == 0.125 and isinstance(ws["A3"].value, float)
    assert ws["A5"].value == 1.5 and ws["A6"].value == 3.25
    # Residuals with the engine's sign turned; the general means on a diagonal.
    assert [ws.cell(13, c).value for c in (1, 2)] == [-0.1, 0.2]
    assert ws["D17"].value == pytest.approx(0.0, abs=1e-15) and ws["E17"].value is None
    assert ws["E18"].value == pytest.approx(0.2, rel=1e-15) and ws["D18"].value is None
    assert ws["F17"].value == "General residual mean for channel"
    assert ws["B20"].value == pytest.approx(0.04, rel=1e-15)
    # The degrees of freedom with least squares: the integer 3.
    assert ws["A30"].value == 3 and isinstance(ws["A30"].value, int)
    assert ws["A46"].value == pytest.approx(0.5, rel=1e-15)

    # Marks: the refined constant, the fitted factor row, the extreme residuals,
    # the dominant species.
    assert colour(ws["A6"]) == RED and colour(ws["A5"]) is None
    assert [colour(ws.cell(10, c)) for c in (1, 2)] == [RED, RED]
    assert [colour(ws.cell(11, c)) for c in (1, 2)] == [None, None]
    assert colour(ws["B14"]) == BLUE and colour(ws["A15"]) == MAGENTA
    marked = {(r, c) for r in range(42, 45) for c in (1, 2) if colour(ws.cell(r, c)) == BLUE}
    assert marked == {(42, 1), (42, 2), (43, 1), (43, 2), (44, 1)}
    assert not any(ws.cell(r, c).font.b for r in (42, 43, 44, 46, 47, 48) for c in (1, 2))


def test_cell_operations_non_finite_text_and_fonts(tmp_path):
    path = tmp_path / "cells.xlsx"
    result = run_tool([
        f"open {path}", "active",
        "cell 1 1", "number nan", "cell 1 2", "number inf", "cell 1 3", "number -inf",
        "cell 2 1", "integer -7", "cell 2 2", "number 0.1", "cell 2 3", "number 1e300",
        "name C3", "text hello", "bold", "colour 7",
        "cell 4 1", "number 2.5", "cell 4 1", "colour 5",  # a mark after the value
        "cell 5 5", "colour 3",                            # a mark on an empty cell
        "cell 6 1", "text first", "cell 6 1", "number 6",  # the second value stays
        "end",
    ])
    assert result.returncode == 0, result.stderr
    ws = load(path)
    assert [ws.cell(1, c).value for c in (1, 2, 3)] == ["NaN", "Inf", "-Inf"]
    assert ws["A2"].value == -7 and isinstance(ws["A2"].value, int)
    assert ws["B2"].value == 0.1 and ws["C2"].value == 1e300
    assert ws["C3"].value == "hello" and ws["C3"].font.b and colour(ws["C3"]) == MAGENTA
    assert ws["A4"].value == 2.5 and colour(ws["A4"]) == BLUE and not ws["A4"].font.b
    assert ws["E5"].value is None and colour(ws["E5"]) == RED
    assert ws["A6"].value == 6
    assert not ws["A1"].font.b and colour(ws["A1"]) is None


def test_a_second_report_keeps_what_it_does_not_write(tmp_path):
    path = tmp_path / "twice.xlsx"
    result = run_tool([f"open {path}", "active", "cell 60 1", "text kept", "end",
                       "report 1 0",   # with activities: rows 45..48
                       "report 0 10"])  # without: ends at row 44
    assert result.returncode == 0, result.stderr
    ws = load(path)
    assert ws["A60"].value == "kept"
    assert ws["A41"].value == "Equlibrium concentrations, mol/l"
    assert ws["A45"].value == "Activity coefficients" and ws["A45"].font.b
    assert ws["B48"].value == pytest.approx(0.4, rel=1e-15)
    # The second report wrote the degrees of freedom as a real number.
    assert isinstance(ws["A30"].value, float) and ws["A30"].value != 3


def test_cells_written_in_any_order_are_saved_row_by_row(tmp_path):
    # The sheet is saved row by row: cells written bottom-up, right to left,
    # into the middle of a row, overwritten, marked after their value, and
    # written again after a save must all stand where they were put.
    rng = random.Random(13)
    cells = [(r, c) for r in range(1, 41) for c in range(1, 13) if (r * 7 + c * 3) % 5 != 0]
    rng.shuffle(cells)
    expected, commands = {}, [f"open {tmp_path / 'order.xlsx'}", "active"]

    def write(r, c, i):
        kind = i % 4
        if kind == 0:
            value = f"t{r}.{c}.{i}"
            commands.extend([f"cell {r} {c}", f"text {value}"])
        elif kind == 1:
            value = (r * 100 + c) + i / 8
            commands.extend([f"cell {r} {c}", f"number {value!r}"])
        else:
            value = r * 1000 + c + i
            commands.extend([f"cell {r} {c}", f"integer {value}"])
        font = expected.get((r, c), (None, False, None))
        expected[(r, c)] = (value, font[1], font[2])

    for i, (r, c) in enumerate(cells):
        write(r, c, i)
        if i % 9 == 0:
            commands.append("bold")
            expected[(r, c)] = (expected[(r, c)][0], True, expected[(r, c)][2])
    for i, (r, c) in enumerate(cells[::5]):  # overwritten, then marked
        write(r, c, i + 1)
        commands.extend([f"cell {r} {c}", "colour 5"])
        expected[(r, c)] = (expected[(r, c)][0], expected[(r, c)][1], BLUE)
    commands.append("end")
    for i, (r, c) in enumerate(sorted(cells, reverse=True)[::7]):  # after a save
        write(r, c, i + 2)
    commands.append("end")

    result = run_tool(commands)
    assert result.returncode == 0, result.stderr
    ws = load(tmp_path / "order.xlsx")
    found = {(cell.row, cell.column): (cell.value, bool(cell.font.b), colour(cell))
             for row in ws.iter_rows() for cell in row if cell.value is not None}
    assert found == expected


def test_a_workbook_of_many_sheets_keeps_every_cell(tmp_path):
    # Past the first report sheets the workbook buffers the rest instead of
    # streaming them; every sheet must hold its own cells either way.
    path = tmp_path / "many.xlsx"
    commands = [f"open {path}"]
    for s in range(70):
        commands.append(f"sheet Run {s}")
        for r, c in ((3, 2), (1, 4), (3, 1), (2, 2)):
            commands.extend([f"cell {r} {c}", f"integer {s * 100 + r * 10 + c}"])
        commands.extend(["cell 1 1", f"text sheet {s}", "bold", "end"])
    result = run_tool(commands)
    assert result.returncode == 0, result.stderr
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == [f"Run {s}" for s in range(70)]
    for s in range(70):
        ws = book[f"Run {s}"]
        found = {(cell.row, cell.column): cell.value for row in ws.iter_rows() for cell in row if cell.value is not None}
        assert found == {(1, 1): f"sheet {s}", (3, 2): s * 100 + 32, (1, 4): s * 100 + 14, (3, 1): s * 100 + 31,
                         (2, 2): s * 100 + 22}, s
        assert ws["A1"].font.b


def test_the_saved_file_takes_the_usual_mode(tmp_path):
    path = tmp_path / "mode.xlsx"
    result = run_tool([f"open {path}", "report 0 0"], preexec=lambda: os.umask(0o022))
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(path.stat().st_mode) == 0o644
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mode.xlsx"]


@pytest.mark.parametrize("make_path, reason", [
    (lambda d: d / "missing" / "r.xlsx", "No such file or directory"),
    (lambda d: d / "plain" / "r.xlsx", "Not a directory"),
    (lambda d: d, "is a folder"),
])
def test_an_unusable_path_is_refused_at_open(tmp_path, make_path, reason):
    (tmp_path / "plain").write_text("not a folder")
    path = make_path(tmp_path)
    result = run_tool([f"open {path}", "report 0 0"])
    assert result.returncode == 3
    assert str(path) in result.stderr and reason in result.stderr, result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plain"]


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_a_read_only_folder_is_refused_at_open(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    folder.chmod(0o500)
    try:
        result = run_tool([f"open {folder / 'r.xlsx'}", "report 0 0"])
    finally:
        folder.chmod(0o700)
    assert result.returncode == 3
    assert "Permission denied" in result.stderr and str(folder / "r.xlsx") in result.stderr
    assert list(folder.iterdir()) == []


def test_a_failed_save_leaves_the_previous_file_intact(tmp_path):
    path = tmp_path / "report.xlsx"

    def limit_file_size():
        # Files beyond 64 KiB cannot be written; writing fails with EFBIG
        # instead of ending the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

    result = run_tool([f"open {path}", "report 0 0", "fill 400 60", "end"], preexec=limit_file_size)
    assert result.returncode == 3, result.stderr
    assert str(path) in result.stderr and "line 4 (end)" in result.stderr, result.stderr
    before = path.read_bytes()
    ws = load(path)
    assert ws["A2"].value == "Criterion function" and ws["A100"].value is None
    # No temporary file is left behind, and the report is the first one, whole.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report.xlsx"]
    assert path.read_bytes() == before


def test_operations_outside_the_target_are_refused(tmp_path):
    path = tmp_path / "r.xlsx"
    for commands, fragment in [
        (["cell 1048577 1"], "outside the sheet"),
        (["cell 1 16385"], "outside the sheet"),
        (["name A0"], "\"A0\""),
        (["cell 1 1", "colour 4"], "colour index 4"),
        (["cell 1 1", "text " + "x" * 32768], "32768 characters"),
        (["text early"], "no cell selected"),
    ]:
        result = run_tool([f"open {path}"] + commands)
        assert result.returncode == 3, commands
        assert fragment in result.stderr and str(path) in result.stderr, result.stderr
    assert not path.exists()
