"""What the extension does to the document through UNO: read the active
sheet, put a report's sheets into the document, remember which sheets make
which report, and replace a report in place.

The report sheets are imported from the workbook the automation server
writes (the same file `kvorn run` writes for the same task), one sheet after
the other (XSpreadsheets2.importSheet), so every cell, format and note is the
workbook's own. Calc turns the imported charts into charts with a table of
their own; they are attached to the document's Data sheet again, so they
draw from it as in the workbook.
"""

import json
import uno

from kvorn_calc.cells import Block, sheet_ref
from kvorn_calc.sheet_task import find_title

REPORTS_PROPERTY = "KvornReports"
ROLES = ("summary", "report", "charts", "data")


def pv(name, value):
    p = uno.createUnoStruct("com.sun.star.beans.PropertyValue")
    p.Name = name
    p.Value = value
    return p


def active_sheet(doc):
    return doc.getCurrentController().getActiveSheet()


def used_block(sheet):
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    end = cursor.getRangeAddress()
    cells = sheet.getCellRangeByPosition(0, 0, end.EndColumn, end.EndRow)
    return Block(sheet.getName(), 0, 0, cells.getDataArray())


def _block_of(doc, named_range):
    cells = named_range.getReferredCells()
    if cells is None:
        return None, None
    a = cells.getRangeAddress()
    return a.Sheet, Block(doc.getSheets().getByIndex(a.Sheet).getName(), a.StartRow, a.StartColumn,
                          cells.getDataArray())


def named_blocks(doc, sheet):
    """lower-case name -> (name, Block or None) of the names that refer to
    this sheet: the document's names first, then the sheet's own names,
    which take precedence."""
    index = sheet.getRangeAddress().Sheet
    out = {}
    names = doc.NamedRanges
    for name in names.getElementNames():
        at, block = _block_of(doc, names.getByName(name))
        if at == index:
            out[name.lower()] = (name, block)
    local = getattr(sheet, "NamedRanges", None)
    if local is not None:
        for name in local.getElementNames():
            at, block = _block_of(doc, local.getByName(name))
            out[name.lower()] = (name, block)
    return out


def title_in(sheet):
    block = used_block(sheet)
    at = find_title(block)
    return (block, at) if at is not None else (None, None)


# ---- the reports of the document ----------------------------------------------

def reports(doc):
    props = doc.getDocumentProperties().getUserDefinedProperties()
    if not props.getPropertySetInfo().hasPropertyByName(REPORTS_PROPERTY):
        return []
    try:
        value = json.loads(props.getPropertyValue(REPORTS_PROPERTY))
    except ValueError:
        return []
    sheets = doc.getSheets()
    # Reports whose sheets the chemist deleted are forgotten.
    return [r for r in value if isinstance(r, dict) and sheets.hasByName(r.get("sheets", {}).get("report", ""))]


def store_reports(doc, value):
    from com.sun.star.beans.PropertyAttribute import REMOVEABLE
    props = doc.getDocumentProperties().getUserDefinedProperties()
    text = json.dumps(value)
    if props.getPropertySetInfo().hasPropertyByName(REPORTS_PROPERTY):
        props.setPropertyValue(REPORTS_PROPERTY, text)
    else:
        props.addProperty(REPORTS_PROPERTY, REMOVEABLE, text)


def report_of_sheet(doc, sheet_name):
    """The report a sheet belongs to (one of its sheets), or whose source is
    that sheet (the latest such), or None."""
    found = None
    for r in reports(doc):
        if sheet_name in r["sheets"].values():
            return r
        if r["source"].get("sheet") == sheet_name:
            found = r
    return found


def _role(name):
    return {"summary": "summary", "charts": "charts", "data": "data"}.get(name.lower(), "report")


def free_names(doc, workbook_names):
    """Document names for the sheets of a new report: the workbook's names
    when all are free, else numbered (Summary 2, Fit 2, Charts 2, Data 2)."""
    sheets = doc.getSheets()
    k = 1
    while True:
        names = {}
        for n in workbook_names:
            role = _role(n)
            if k == 1:
                names[role] = n
            elif role == "report":
                names[role] = (n.rsplit(" ", 1)[0] if n.rsplit(" ", 1)[-1].isdigit() else n) + " %d" % k
            else:
                names[role] = "%s %d" % (n, k)
        if not any(sheets.hasByName(v) for v in names.values()):
            return names
        k += 1


def import_report(ctx, doc, xlsx_url, names=None, replacing=None):
    """Imports every sheet of the workbook at `xlsx_url` into `doc` under
    `names` (role -> name; default free_names), at the end, or, with
    `replacing` (sheet names), in place of those sheets, which are removed
    only once the workbook has been opened. Returns role -> name."""
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    src = desktop.loadComponentFromURL(xlsx_url, "_blank", 0, (pv("Hidden", True), pv("ReadOnly", True)))
    if src is None or not src.supportsService("com.sun.star.sheet.SpreadsheetDocument"):
        raise RuntimeError("the report workbook %s could not be opened" % uno.fileUrlToSystemPath(xlsx_url))
    try:
        position = remove_sheets(doc, replacing) if replacing else None
        workbook_names = list(src.getSheets().getElementNames())
        # A refit keeps its sheets' names (the report sheet its number, under
        # the new kind: "Cross-validation 2" refitted as a fit is "Fit 2"); a
        # sheet it did not have before (charts after a cross-validation)
        # takes a free name.
        fresh = free_names(doc, workbook_names)
        if names and "report" in names:
            kind = [n for n in workbook_names if _role(n) == "report"][0].rsplit(" ", 1)[0]
            names = dict(names, report=kind + " " + names["report"].rsplit(" ", 1)[-1])
        names = dict(fresh, **(names or {}))
        series = {n: _chart_series(src.getSheets().getByName(n)) for n in workbook_names}
        frozen = _frozen_panes(src, workbook_names)
        sheets = doc.getSheets()
        at = sheets.getCount() if position is None else position
        for n in workbook_names:
            placed = sheets.importSheet(src, n, at)
            sheet = sheets.getByIndex(placed)
            sheet.setName(names[_role(n)])
            _keep_layout(src, src.getSheets().getByName(n), doc, sheet)
            at = placed + 1
    finally:
        src.close(True)
    renamed = {n: names[_role(n)] for n in workbook_names}
    _freeze(doc, {renamed[n]: at for n, at in frozen.items()})
    for n in workbook_names:
        if series[n]:
            _relink_charts(ctx, doc, doc.getSheets().getByName(renamed[n]), series[n], renamed)
    _rename_in_summary(doc, names, workbook_names)
    return names


_PAGE_PROPERTIES = ("IsLandscape", "Width", "Height", "LeftMargin", "RightMargin", "TopMargin", "BottomMargin",
                    "PageScale", "ScaleToPagesX", "ScaleToPagesY", "PrintDownFirst", "CenterHorizontally")


def _keep_layout(src, src_sheet, doc, sheet):
    """What importing a sheet does not carry: its page style (landscape,
    pages across first) and where its charts stand."""
    styles = doc.getStyleFamilies().getByName("PageStyles")
    name = "Kvorn " + sheet.getName()
    if styles.hasByName(name):
        styles.removeByName(name)
    style = doc.createInstance("com.sun.star.style.PageStyle")
    styles.insertByName(name, style)
    source = src.getStyleFamilies().getByName("PageStyles").getByName(src_sheet.PageStyle)
    for prop in _PAGE_PROPERTIES:
        style.setPropertyValue(prop, source.getPropertyValue(prop))
    sheet.PageStyle = name
    # The print area (the report sheet prints its head on one page, not all
    # its blocks shrunk onto it) and the rows repeated on each page.
    # A sheet with none is left as imported: setting an empty list would make
    # it print nothing at all.
    index = sheet.getRangeAddress().Sheet
    areas = []
    for area in src_sheet.getPrintAreas():
        area.Sheet = index
        areas.append(area)
    if areas:
        sheet.setPrintAreas(tuple(areas))
    if src_sheet.getPrintTitleRows():
        rows = src_sheet.getTitleRows()
        rows.Sheet = index
        sheet.setTitleRows(rows)
        sheet.setPrintTitleRows(True)
    shapes, placed = src_sheet.getDrawPage(), sheet.getDrawPage()
    # Anchored to the page: imported cell anchors come back misplaced once saved.
    for i in range(min(shapes.getCount(), placed.getCount())):
        shape = placed.getByIndex(i)
        shape.Anchor = sheet
        shape.setPosition(shapes.getByIndex(i).getPosition())
        shape.setSize(shapes.getByIndex(i).getSize())


def _frozen_panes(src, names):
    """sheet name -> (column, row) of its frozen panes, for the sheets that
    have them (the Summary's title row, the Data sheet's header rows)."""
    view = src.getCurrentController()
    out = {}
    for n in names:
        view.setActiveSheet(src.getSheets().getByName(n))
        if view.hasFrozenPanes():
            out[n] = (view.getSplitColumn(), view.getSplitRow())
    return out


def _freeze(doc, frozen):
    # A view without a window (a hidden document) ignores this; Calc's own does not.
    view = doc.getCurrentController()
    for name, (col, row) in frozen.items():
        view.setActiveSheet(doc.getSheets().getByName(name))
        view.freezeAtPosition(col, row)


def _chart_series(sheet):
    """Per chart of the sheet: the range of its categories (or "") and per
    series the (role, values range, label range) of its data."""
    out = []
    charts = sheet.getCharts()
    for name in charts.getElementNames():
        model = charts.getByName(name).getEmbeddedObject()
        categories, chart = "", []
        for cs in model.getFirstDiagram().getCoordinateSystems():
            scale = cs.getAxisByDimension(0, 0).getScaleData()
            if scale.Categories is not None and scale.Categories.getValues() is not None:
                categories = scale.Categories.getValues().getSourceRangeRepresentation()
            for ct in cs.getChartTypes():
                for s in ct.getDataSeries():
                    seqs = []
                    for lds in s.getDataSequences():
                        values, label = lds.getValues(), lds.getLabel()
                        seqs.append((values.Role if values else "", values.getSourceRangeRepresentation() if values else "",
                                     label.getSourceRangeRepresentation() if label else ""))
                    chart.append(seqs)
        out.append((categories, chart))
    return out


def _moved(rep, renamed):
    for old, new in renamed.items():
        for form in ("$" + sheet_ref(old) + ".", "$" + old + "."):
            if rep.startswith(form):
                return "$" + sheet_ref(new) + "." + rep[len(form):]
    return rep


def _relink_charts(ctx, doc, sheet, source_series, renamed):
    provider = doc.createInstance("com.sun.star.chart2.data.DataProvider")
    smgr = ctx.ServiceManager

    def labeled(role, values, label):
        lds = smgr.createInstanceWithContext("com.sun.star.chart2.data.LabeledDataSequence", ctx)
        if values:
            v = provider.createDataSequenceByRangeRepresentation(_moved(values, renamed))
            v.Role = role
            lds.setValues(v)
        if label:
            lds.setLabel(provider.createDataSequenceByRangeRepresentation(_moved(label, renamed)))
        return lds

    charts = sheet.getCharts()
    for name, (categories, chart) in zip(charts.getElementNames(), source_series):
        model = charts.getByName(name).getEmbeddedObject()
        model.attachDataProvider(provider)
        model.attachNumberFormatsSupplier(doc)
        systems = model.getFirstDiagram().getCoordinateSystems()
        for cs in systems:
            axis = cs.getAxisByDimension(0, 0)
            scale = axis.getScaleData()
            scale.Categories = labeled("categories", categories, "") if categories else None
            axis.setScaleData(scale)
        all_series = [s for cs in systems for ct in cs.getChartTypes() for s in ct.getDataSeries()]
        for s, seqs in zip(all_series, chart):
            s.setData(tuple(labeled(*seq) for seq in seqs))


def _rename_in_summary(doc, names, workbook_names):
    """The Summary sheet names its report sheet; under another name in the
    document it says that name."""
    old = [n for n in workbook_names if _role(n) == "report"]
    if not old or "summary" not in names or old[0] == names["report"]:
        return
    old, new = old[0], names["report"]
    sheet = doc.getSheets().getByName(names["summary"])
    block = used_block(sheet)
    for r, row in enumerate(block.values):
        for c, v in enumerate(row):
            if isinstance(v, str) and (v == old or v.startswith(old + ":")):
                sheet.getCellByPosition(c, r).setString(new + v[len(old):])


def remove_sheets(doc, names):
    """Removes the named sheets (and their page styles); returns the lowest
    position they held."""
    sheets = doc.getSheets()
    styles = doc.getStyleFamilies().getByName("PageStyles")
    positions = []
    for n in names:
        if sheets.hasByName(n):
            positions.append(sheets.getByName(n).getRangeAddress().Sheet)
            sheets.removeByName(n)
        if styles.hasByName("Kvorn " + n):
            styles.removeByName("Kvorn " + n)
    return min(positions) if positions else None


def activate(doc, name):
    sheets = doc.getSheets()
    if sheets.hasByName(name):
        doc.getCurrentController().setActiveSheet(sheets.getByName(name))
