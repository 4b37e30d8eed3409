"""The Calc extension's reading of a sheet, without an office: rectangles
of cell values as Calc hands them over (floats, text, "" for empty)."""

import json
import os
import sys

import pytest

SOURCE_DIR = os.environ.get("KVORN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "clients", "calc", "pythonpath"))

from kvorn_calc.cells import Block, SheetError, column_name, range_address  # noqa: E402
from kvorn_calc.sheet_task import block_task, find_title, raw_task  # noqa: E402


def test_addresses_are_written_as_calc_writes_them():
    assert [column_name(c) for c in (0, 25, 26, 51, 52, 701, 702)] == ["A", "Z", "AA", "AZ", "BA", "ZZ", "AAA"]
    assert range_address("Data", 0, 0, 0, 0) == "Data.A1"
    assert range_address("Host guest", 2, 1, 21, 3) == "'Host guest'.B3:D22"
    assert range_address("it's", 0, 0, 1, 1) == "'it''s'.A1:B2"


def named(**ranges):
    """name -> (sheet row, sheet col, values)."""
    return {k.lower(): (k, Block("S", r, c, v)) for k, (r, c, v) in ranges.items()}


GOOD = dict(V=(0, 0, [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]), Beta=(0, 3, [[0.0], [0.0], [3.5]]),
            TC=(5, 0, [[1e-4, 2e-5], [1e-4, 1e-4]]), Prop=(5, 3, [[0.1, 0.2], [0.3, 0.4]]), UC=(10, 0, [[2.0]]),
            IterMax=(11, 0, [[50.0]]))


def test_named_ranges_give_the_raw_form():
    task = raw_task("S", named(**GOOD))
    assert task == {"V": [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], "Beta": [0.0, 0.0, 3.5], "UC": [2],
                    "TC": [[1e-4, 2e-5], [1e-4, 1e-4]], "Prop": [[0.1, 0.2], [0.3, 0.4]], "IterMax": 50}
    assert isinstance(task["IterMax"], int) and isinstance(task["UC"][0], int)


@pytest.mark.parametrize("change, message", [
    ({"TC": None}, "sheet S has no named range TC"),
    ({"Prop": (5, 3, [[0.1, "x"], [0.3, 0.4]])}, 'S.E6 holds the text "x" where Prop (S.D6:E7) needs a number'),
    ({"Prop": (5, 3, [[0.1, ""], [0.3, 0.4]])}, "S.E6 is empty"),
    ({"UC": (10, 0, [[2.5]])}, "S.A11 holds 2.5 where UC (S.A11) needs a whole number"),
    ({"IterMax": (11, 0, [[50.0, 60.0]])}, "S.A12:B12 is 1 x 2 cells; IterMax is a single value"),
    ({"Beta": (0, 3, [[0.0, 1.0], [0.0, 1.0]])}, "S.D1:E2 is 2 x 2 cells; Beta is a vector"),
    ({"Beta": (0, 3, [[0.0], [0.0]])}, "Beta (S.D1:D2) holds 2 values; expected one per species, s = 3"),
    ({"TC": (5, 0, [[1e-4, 2e-5, 1.0], [1e-4, 1e-4, 1.0]])}, "TC (S.A6:C7) is 2 x 3 cells; expected 2 x 2"),
    ({"W": (20, 0, [[1.0, 1.0]])}, "W (S.A21:B21) is 1 x 2 cells; expected 2 x 2"),
])
def test_a_bad_named_range_is_named_by_its_cells(change, message):
    ranges = dict(GOOD, **{k: v for k, v in change.items() if v is not None})
    for k, v in change.items():
        if v is None:
            del ranges[k]
    with pytest.raises(SheetError) as e:
        raw_task("S", named(**ranges))
    assert message in str(e.value)


BLOCK = [
    ["Kvorn task"],
    ["IterMax", 40.0],
    ["components", "M", "L"],
    ["species", "name", "log beta", "spectrum", "M", "L"],
    ["", "M", "", "fitted", 1.0, 0.0],
    ["", "ML", 4.5, "", 1.0, 1.0],
    ["titration", "L into M"],
    ["cell volume", 2.0],
    ["cell totals", "M", 1e-4],
    ["titrant", "L stock"],
    ["titrant totals", "L", 0.01],
    ["volumes", "cumulative"],
    ["spectra unit", "nm"],
    ["spectra", "mL", 400.0, 410.0],
    ["", 0.01, 0.1, 0.2],
    ["", 0.02, 0.15, 0.25],
]


def sheet(rows, row0=2, col0=1):
    """The block placed at (row0, col0) of a sheet named "ML"."""
    width = max(len(r) for r in rows) + col0
    grid = [[""] * width for _ in range(row0)]
    grid += [[""] * col0 + list(r) + [""] * (width - col0 - len(r)) for r in rows]
    return Block("ML", 0, 0, grid)


def test_a_block_gives_the_named_form_with_its_spectra_in_a_file(tmp_path):
    b = sheet(BLOCK)
    at = find_title(b)
    assert at == (2, 1)
    task = block_task(b, at, str(tmp_path))
    assert task["IterMax"] == 40 and task["components"] == ["M", "L"]
    assert task["species"] == [{"name": "M", "spectrum": "fitted"},
                               {"name": "ML", "formula": {"M": 1, "L": 1}, "log_beta": 4.5}]
    t = task["titrations"][0]
    assert t["cell"] == {"volume": 2.0, "totals": {"M": 1e-4}}
    assert t["titrants"] == [{"name": "L stock", "totals": {"L": 0.01}, "added": [0.01, 0.02]}]
    assert t["spectra"] == {"unit": "nm", "csv": "signals_1.csv", "axis": "row"}
    assert (tmp_path / "signals_1.csv").read_text() == "mL,400.0,410.0\n0.01,0.1,0.2\n0.02,0.15,0.25\n"
    json.dumps(task, allow_nan=False)


def edited(row, values):
    rows = [list(r) for r in BLOCK]
    if values is None:
        del rows[row]
    else:
        rows[row] = values
    return rows


@pytest.mark.parametrize("rows, message", [
    (edited(1, ["Itermax", "many"]), 'ML.C4 holds the text "many" where IterMax needs a number'),
    (edited(7, ["cell volumes", 2.0]), 'ML.B10 holds "cell volumes", which is not a key of the task'),
    (edited(3, ["species", "name", "log beta", "spectrum", "M"]), "the species header has no column for the component L"),
    (edited(5, ["", "ML", 4.5, "", 1.0, 1.5]), "ML.G8 holds 1.5 where the formula of ML needs a whole number"),
    (edited(15, ["", 0.02, 0.15, 0.25, 0.3]), "ML.F18: this spectrum is longer than the axis row"),
    (edited(14, ["", 0.01, 0.1, "-"]), 'ML.E17 holds the text "-" where the spectrum needs a number'),
    (edited(6, None), '"cell volume" belongs to a titration'),
    (edited(2, None), 'give the row "components" before the species'),
    (BLOCK[:13], "has no spectra"),
])
def test_a_bad_block_is_named_by_its_cell_and_writes_nothing(tmp_path, rows, message):
    b = sheet(rows)
    with pytest.raises(SheetError) as e:
        block_task(b, find_title(b), str(tmp_path))
    assert message in str(e.value)
    assert list(tmp_path.iterdir()) == []
