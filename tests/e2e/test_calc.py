"""The Calc extension end to end: a headless office with a throw-away
profile, the extension installed there, the template of examples/calc
fitted from its sheets and from task files, and every report cell compared
with the workbook and the results file `kvorn run` writes for the same
task."""

import collections
import json
import os
import shutil
import subprocess
import sys

import pytest

import calc_office

SOURCE_DIR = os.environ.get("KVORN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
TEMPLATE = os.path.join(EXAMPLES, "calc", "kvorn_examples.ods")
HOST_GUEST = "Host-guest 1to1"
METAL_LIGAND = "Metal-ligand ML3"


@pytest.fixture(scope="module")
def office(tmp_path_factory):
    reason = calc_office.missing()
    if reason:
        pytest.skip(reason)
    kvorn = os.environ.get("KVORN_BIN")
    oxt = os.environ.get("KVORN_OXT")
    if not kvorn:
        pytest.skip("KVORN_BIN is not set (run through ctest)")
    if not oxt or not os.path.isfile(oxt):
        pytest.skip("the extension was not built (KVORN_OXT; the build needs libreoffice-dev's unoidl-write)")
    scratch = str(tmp_path_factory.mktemp("calc"))
    data = os.path.join(scratch, "data")
    done = subprocess.run([kvorn], env=dict(os.environ, XDG_DATA_HOME=data), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    log = os.path.join(scratch, "messages.jsonl")
    o = calc_office.Office(scratch, oxt, {"XDG_DATA_HOME": data, "KVORN_CALC_MESSAGES": log})
    o.kvorn, o.log, o.scratch = kvorn, log, scratch
    o.registry = os.path.join(data, "kvorn", "registry.json")
    try:
        yield o
    finally:
        o.close()


@pytest.fixture
def doc(office, tmp_path):
    path = tmp_path / "template.ods"
    shutil.copy(TEMPLATE, path)
    d = office.load(str(path))
    yield d
    d.close(True)


def messages(office):
    """The messages shown since the last call."""
    if not os.path.exists(office.log):
        return []
    with open(office.log, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    os.remove(office.log)
    return lines


def kvorn_run(office, task, folder):
    report = os.path.join(folder, "run.xlsx")
    done = subprocess.run([office.kvorn, "run", task, "-o", report, "--quiet"], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode in (0, 4), done.stderr
    with open(os.path.join(folder, "run.results.json"), encoding="utf-8") as f:
        return report, json.load(f)


def activate(doc, name):
    doc.getCurrentController().setActiveSheet(doc.getSheets().getByName(name))


def same_value(got, want):
    if want is None:
        return got == ""
    if isinstance(want, (int, float)) and not isinstance(want, bool):
        return isinstance(got, float) and got == want
    return got == want


def assert_report_matches(doc, names, xlsx, rename=None):
    """Every cell of every sheet of the workbook `xlsx` has its value in the
    document's sheet of the same role (names: role -> document name)."""
    import openpyxl
    wb = openpyxl.load_workbook(xlsx)
    roles = {"Summary": "summary", "Charts": "charts", "Data": "data"}
    assert len(names) == len(wb.sheetnames)
    for ws in wb:
        name = names[roles.get(ws.title, "report")]
        got = calc_office.sheet_values(doc, name)
        for row in ws.iter_rows():
            for cell in row:
                want = cell.value
                if rename and isinstance(want, str) and want.startswith(rename[0]):
                    want = rename[1] + want[len(rename[0]):]
                r, c = cell.row - 1, cell.column - 1
                value = got[r][c] if r < len(got) and c < len(got[r]) else ""
                assert same_value(value, want), "%s!%s: document %r, workbook %r" % (name, cell.coordinate, value, want)
        # and nothing beyond the workbook's cells
        for r, row in enumerate(got):
            for c, value in enumerate(row):
                if value != "":
                    assert ws.cell(r + 1, c + 1).value is not None, "%s: extra value %r at row %d col %d" % (
                        name, value, r + 1, c + 1)


def print_layout(doc, name):
    """What prints of a sheet: its print areas and the rows repeated on each page."""
    sheet = doc.getSheets().getByName(name)
    areas = [(a.StartColumn, a.StartRow, a.EndColumn, a.EndRow) for a in sheet.getPrintAreas()]
    rows = sheet.getTitleRows() if sheet.getPrintTitleRows() else None
    return areas, (rows.StartRow, rows.EndRow) if rows else None


def snapshot(doc):
    sheets = doc.getSheets()
    props = doc.getDocumentProperties().getUserDefinedProperties()
    return {
        "sheets": list(sheets.getElementNames()),
        "cells": {n: calc_office.sheet_values(doc, n) for n in sheets.getElementNames()},
        "names": sorted(sheets.getByIndex(0).NamedRanges.getElementNames()),
        "reports": props.getPropertyValue("KvornReports")
        if props.getPropertySetInfo().hasPropertyByName("KvornReports") else None,
    }


@pytest.mark.parametrize("sheet, example", [(HOST_GUEST, "host_guest_1to1"), (METAL_LIGAND, "metal_ligand_ml3")])
def test_fit_from_sheet_gives_the_report_of_kvorn_run(office, doc, tmp_path, sheet, example):
    activate(doc, sheet)
    outcome = office.command(doc, "fit_sheet")
    assert outcome["status"] == "success", (outcome, messages(office))
    names = outcome["sheets"]
    assert names == {"summary": "Summary", "report": "Fit 1", "charts": "Charts", "data": "Data"}
    # The status bar followed the server's progress to the end.
    assert outcome["progress"].startswith("Kvorn: "), outcome["progress"]
    assert "iteration " in outcome["progress"] and "criterion " in outcome["progress"]
    assert list(doc.getSheets().getElementNames()) == [HOST_GUEST, METAL_LIGAND, "Summary", "Fit 1", "Charts", "Data"]
    xlsx, results = kvorn_run(office, os.path.join(EXAMPLES, example, "task.json"), str(tmp_path))
    assert_report_matches(doc, names, xlsx)
    # Each sheet prints as the workbook's does: the report sheet its head on
    # one page, the Data sheet with its header rows on every page.
    workbook = office.load(xlsx)
    try:
        roles = {"Summary": "summary", "Charts": "charts", "Data": "data"}
        for n in workbook.getSheets().getElementNames():
            assert print_layout(doc, names[roles.get(n, "report")]) == print_layout(workbook, n), n
        assert print_layout(workbook, "Fit 1")[0], "the workbook's report sheet has a print area"
    finally:
        workbook.close(True)
    # The log constants stand in the report as in the results file (to the
    # digits the workbook keeps).
    report = calc_office.sheet_values(doc, "Fit 1")
    s = len(results["log_beta"])
    assert [row[0] for row in report[4:4 + s]] == pytest.approx(results["log_beta"], rel=1e-14)
    assert messages(office) == []


def pdf_pages(office, doc, folder, name):
    """The words of each page the document prints (exported to PDF), sorted:
    the same cells print the same words wherever the columns fall."""
    import uno
    pdftotext = shutil.which("pdftotext")
    if not pdftotext:
        pytest.skip("pdftotext is missing (scripts/setup.sh installs poppler-utils)")
    pdf = os.path.join(folder, name + ".pdf")
    export = uno.createUnoStruct("com.sun.star.beans.PropertyValue")
    export.Name, export.Value = "FilterName", "calc_pdf_Export"
    doc.storeToURL("file://" + pdf, (export,))
    text = subprocess.run([pdftotext, pdf, "-"], capture_output=True, text=True, timeout=120).stdout
    return [sorted(page.split()) for page in text.split("\f") if page.strip()]


def test_the_report_prints_as_the_workbook_prints(office, doc, tmp_path):
    # Every report sheet prints, and prints the pages the workbook's own
    # sheet prints: the Summary, the head of the report sheet on one page
    # (not all its blocks shrunk onto it), the charts, the data.
    template = pdf_pages(office, doc, str(tmp_path), "template")
    activate(doc, METAL_LIGAND)
    assert office.command(doc, "fit_sheet")["status"] == "success", messages(office)
    xlsx, _ = kvorn_run(office, os.path.join(EXAMPLES, "metal_ligand_ml3", "task.json"), str(tmp_path))
    workbook = office.load(xlsx)
    try:
        expected = pdf_pages(office, workbook, str(tmp_path), "workbook")
    finally:
        workbook.close(True)
    assert len(expected) == 4
    printed = pdf_pages(office, doc, str(tmp_path), "document")
    assert len(printed) == len(template) + 4
    assert printed[:len(template)] == template
    for k, (got, want) in enumerate(zip(printed[len(template):], expected)):
        # A text running past the print area's edge is cut a few letters
        # apart (the columns' widths differ by a hair): a few words, where
        # a sheet printed whole differs by hundreds.
        got, want = collections.Counter(got), collections.Counter(want)
        assert sum(((got - want) + (want - got)).values()) <= 8, (k, got - want, want - got)


def test_charts_are_native_and_draw_from_the_data_sheet(office, doc):
    activate(doc, METAL_LIGAND)
    assert office.command(doc, "fit_sheet")["status"] == "success"
    activate(doc, HOST_GUEST)
    outcome = office.command(doc, "fit_sheet")
    assert outcome["sheets"] == {"summary": "Summary 2", "report": "Fit 2", "charts": "Charts 2", "data": "Data 2"}
    # The second report's Summary names its own report sheet.
    assert calc_office.sheet_values(doc, "Summary 2")[2][0] == "Fit 2"
    for charts, data in (("Charts", "$Data."), ("Charts 2", "$'Data 2'.")):
        sheet = doc.getSheets().getByName(charts)
        assert sheet.getCharts().getCount() == 4
        for name in sheet.getCharts().getElementNames():
            model = sheet.getCharts().getByName(name).getEmbeddedObject()
            assert not model.hasInternalDataProvider()
            ranges = [lds.getValues().getSourceRangeRepresentation() for lds in model.getDataSequences()]
            assert ranges and all(r.startswith(data) for r in ranges), ranges


def test_fit_task_file_and_refit_in_place(office, doc, tmp_path):
    task = os.path.join(EXAMPLES, "metal_ligand_ml3", "task.json")
    outcome = office.command(doc, "fit_file", Path=task)
    assert outcome["status"] == "success", (outcome, messages(office))
    xlsx, _ = kvorn_run(office, task, str(tmp_path))
    assert_report_matches(doc, outcome["sheets"], xlsx)

    # A second fit adds its own sheets; Refit on the first report's sheet
    # replaces that report where it stands, from a changed start value.
    activate(doc, HOST_GUEST)
    second = office.command(doc, "fit_sheet")
    assert second["sheets"]["report"] == "Fit 2"
    beta = doc.getSheets().getByName(HOST_GUEST).NamedRanges.getByName("Beta").getReferredCells()
    beta.getCellByPosition(0, 2).setValue(3.0)
    activate(doc, "Fit 2")
    before = list(doc.getSheets().getElementNames())
    again = office.command(doc, "refit")
    assert again["status"] == "success", (again, messages(office))
    assert again["sheets"] == second["sheets"]
    assert list(doc.getSheets().getElementNames()) == before
    with open(os.path.join(EXAMPLES, "host_guest_1to1", "task.json"), encoding="utf-8") as f:
        changed = json.load(f)
    changed["Beta"][2] = 3.0
    for key in ("Prop", "Part", "W"):
        changed[key]["csv"] = os.path.join(EXAMPLES, "host_guest_1to1", changed[key]["csv"])
    changed_task = tmp_path / "changed.json"
    changed_task.write_text(json.dumps(changed))
    (tmp_path / "changed").mkdir()
    xlsx, _ = kvorn_run(office, str(changed_task), str(tmp_path / "changed"))
    assert_report_matches(doc, again["sheets"], xlsx, rename=("Fit 1", "Fit 2"))
    assert messages(office) == []


def _text_in_tc(doc):
    tc = doc.getSheets().getByName(HOST_GUEST).NamedRanges.getByName("TC").getReferredCells()
    tc.getCellByPosition(1, 3).setString("1e-4 M")
    return "'Host-guest 1to1'.C20"


def _no_prop(doc):
    doc.getSheets().getByName(HOST_GUEST).NamedRanges.removeByName("Prop")
    return "no named range Prop"


def _part_short(doc):
    sheet = doc.getSheets().getByName(HOST_GUEST)
    sheet.NamedRanges.removeByName("Part")
    anchor = sheet.getCellByPosition(0, 0).getCellAddress()
    sheet.NamedRanges.addNewByName("Part", "$'Host-guest 1to1'.$E$61:$AR$62", anchor, 0)
    return "Part ('Host-guest 1to1'.E61:AR62) is 2 x 40 cells; expected 3 x 40"


def _empty_weight(doc):
    w = doc.getSheets().getByName(HOST_GUEST).NamedRanges.getByName("W").getReferredCells()
    w.getCellByPosition(5, 0).setString("")
    return "'Host-guest 1to1'.J39 is empty"


def _text_in_spectrum(doc):
    doc.getSheets().getByName(METAL_LIGAND).getCellRangeByName("E30").setString("n/a")
    return "'Metal-ligand ML3'.E30"


@pytest.mark.parametrize("spoil, sheet", [(_text_in_tc, HOST_GUEST), (_no_prop, HOST_GUEST),
                                          (_part_short, HOST_GUEST), (_empty_weight, HOST_GUEST),
                                          (_text_in_spectrum, METAL_LIGAND)])
def test_a_bad_range_is_named_and_changes_nothing(office, doc, spoil, sheet):
    named = spoil(doc)
    activate(doc, sheet)
    before = snapshot(doc)
    outcome = office.command(doc, "fit_sheet")
    assert outcome["status"] == "refused"
    shown = messages(office)
    assert len(shown) == 1 and shown[0]["kind"] == "error"
    assert named in shown[0]["text"], shown[0]["text"]
    assert "Nothing in the document was changed" in shown[0]["text"]
    assert snapshot(doc) == before


def test_a_failed_fit_says_so_at_the_top_of_its_report(office, doc):
    prop = doc.getSheets().getByName(HOST_GUEST).NamedRanges.getByName("Prop").getReferredCells()
    prop.setDataArray(tuple(tuple(0.0 for _ in row) for row in prop.getDataArray()))
    activate(doc, HOST_GUEST)
    outcome = office.command(doc, "fit_sheet")
    assert outcome["status"] == "failed"
    assert calc_office.sheet_values(doc, "Fit 1")[0][0].startswith("The fit failed: ")
    shown = messages(office)
    assert len(shown) == 1 and shown[0]["kind"] == "warning" and "The fit failed" in shown[0]["text"]


@pytest.fixture
def proxy(office, tmp_path):
    """Points the registry at calc_proxy_server.py in a mode; restores it."""
    with open(office.registry, encoding="utf-8") as f:
        saved = f.read()

    def use(mode):
        script = tmp_path / ("server-" + mode)
        if mode == "missing":
            script = tmp_path / "no-such-kvorn"
            registry = json.loads(saved)
            for entry in registry["CLSID"].values():
                entry["LocalServer"] = str(script)
            with open(office.registry, "w", encoding="utf-8") as f:
                json.dump(registry, f)
            return str(script)
        script.write_text("#!/bin/sh\nexec %s %s %s %s \"$@\"\n" % (
            sys.executable, os.path.join(os.path.dirname(__file__), "calc_proxy_server.py"), mode, office.kvorn))
        script.chmod(0o755)
        registry = json.loads(saved)
        for entry in registry["CLSID"].values():
            entry["LocalServer"] = str(script)
        with open(office.registry, "w", encoding="utf-8") as f:
            json.dump(registry, f)

    yield use
    with open(office.registry, "w", encoding="utf-8") as f:
        f.write(saved)


def test_a_server_that_dies_mid_fit_leaves_the_document_as_it_was(office, doc, proxy):
    proxy("die")
    before = snapshot(doc)
    outcome = office.command(doc, "fit_file", Path=os.path.join(EXAMPLES, "metal_ligand_ml3", "task.json"))
    assert outcome["status"] == "error"
    assert "server ended during the fit" in outcome["message"]
    assert snapshot(doc) == before
    shown = messages(office)
    assert [m["kind"] for m in shown] == ["error"] and "document is unchanged" in shown[0]["text"]


def test_a_server_that_cannot_start_is_named(office, doc, proxy):
    server = proxy("missing")
    before = snapshot(doc)
    outcome = office.command(doc, "fit_file", Path=os.path.join(EXAMPLES, "metal_ligand_ml3", "task.json"))
    assert outcome["status"] == "error"
    assert "could not start its server" in outcome["message"] and server in outcome["message"]
    assert snapshot(doc) == before
    messages(office)


def test_cancel_stops_the_fit_and_changes_nothing(office, doc, proxy):
    proxy("hang")
    before = snapshot(doc)
    activate(doc, METAL_LIGAND)
    started = office.command(doc, "fit_sheet", Wait=False)
    assert started["status"] == "running"
    # A second command while it runs is turned away.
    assert office.command(doc, "fit_sheet")["status"] == "refused"
    assert "A fit is running" in messages(office)[0]["text"]
    outcome = office.command(doc, "cancel")
    assert outcome["status"] == "cancelled"
    assert snapshot(doc) == before
    assert "cancelled" in messages(office)[0]["text"]


def test_speciation_agrees_with_the_results_file(office, doc, tmp_path):
    _, results = kvorn_run(office, os.path.join(EXAMPLES, "host_guest_1to1", "task.json"), str(tmp_path))
    sheets = doc.getSheets()
    sheets.insertNewByName("Speciation", sheets.getCount())
    sheet = sheets.getByName("Speciation")
    v = ((1.0, 0.0), (0.0, 1.0), (1.0, 1.0))
    beta = tuple((b,) for b in results["log_beta"])
    totals = tuple(tuple(row) for row in results["totals"])
    n = len(totals)
    sheet.getCellRangeByName("A1:B3").setDataArray(v)
    sheet.getCellRangeByName("D1:D3").setDataArray(beta)
    sheet.getCellRangeByName("F1:G%d" % n).setDataArray(totals)
    out = sheet.getCellRangeByName("I1:K%d" % n)
    out.setArrayFormula("=KVORN.SPECIATION(A1:B3;D1:D3;F1:G%d)" % n)
    doc.calculateAll()
    got = out.getDataArray()
    for row, want in zip(got, results["concentrations"]):
        for g, w in zip(row, want):
            assert isinstance(g, float), got[0]
            assert abs(g - w) <= 1e-9 * abs(w), (g, w)
    # Text where a number belongs: the function says where, in its first cell.
    sheet.getCellRangeByName("F2").setString("none")
    doc.calculateAll()
    got = out.getDataArray()
    first = got[0][0]
    assert isinstance(first, str) and "totals: row 2, column 1" in first, first
    assert all(cell == "" for row in got for cell in row[1:]) and all(row[0] == "" for row in got[1:]), got
    # Constants no equilibrium can meet: the server's reason, in the first cell only.
    sheet.getCellRangeByName("F2").setValue(totals[1][0])
    sheet.getCellRangeByName("D3").setValue(400.0)
    doc.calculateAll()
    got = out.getDataArray()
    assert isinstance(got[0][0], str) and "did not converge" in got[0][0] and "was written" not in got[0][0], got[0][0]
    assert all(cell == "" for row in got for cell in row[1:]), got


def test_the_loaders_warnings_are_shown_after_the_fit(office, doc):
    method = doc.getSheets().getByName(HOST_GUEST).NamedRanges.getByName("Method").getReferredCells()
    method.getCellByPosition(0, 0).setValue(9)
    activate(doc, HOST_GUEST)
    outcome = office.command(doc, "fit_sheet")
    assert outcome["status"] == "success" and outcome["sheets"]["report"] == "Fit 1"
    shown = messages(office)
    assert [m["kind"] for m in shown] == ["warning"]
    assert '"Method" 9 names no method' in shown[0]["text"], shown[0]["text"]


def test_refit_of_a_cross_validation_as_a_fit_takes_the_fits_sheets(office, doc):
    sheet = doc.getSheets().getByName(HOST_GUEST)
    sheet.getCellRangeByName("AZ1").setValue(1)
    sheet.NamedRanges.addNewByName("Cross", "$'Host-guest 1to1'.$AZ$1", sheet.getCellByPosition(0, 0).getCellAddress(), 0)
    activate(doc, HOST_GUEST)
    cross = office.command(doc, "fit_sheet")
    assert cross["status"] == "success", messages(office)
    assert cross["sheets"]["report"] == "Cross-validation 1"
    assert calc_office.sheet_values(doc, "Cross-validation 1")[0][0] == "Cross-validation"
    sheet.getCellRangeByName("AZ1").setValue(0)
    again = office.command(doc, "refit")
    assert again["status"] == "success", messages(office)
    assert again["sheets"]["report"] == "Fit 1"
    names = list(doc.getSheets().getElementNames())
    assert "Cross-validation 1" not in names
    assert names[2:] == [again["sheets"][r] for r in ("summary", "report", "charts", "data")]
