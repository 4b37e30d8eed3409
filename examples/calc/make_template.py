#!/usr/bin/python3
"""Writes examples/calc/kvorn_examples.ods, the template of the Calc
extension, from the task files of examples/ (standard library only; run it
again to remake the document):

- sheet "Host-guest 1to1": the 1:1 example as named ranges of the sheet with
  the task object's names (V, Beta, UC, UP, TC, Prop, W, Part, IterMax,
  Method, Metric);
- sheet "Metal-ligand ML3": the metal-ligand example as a block under the
  cell "Kvorn task", laid out as the task file's named form.

Both carry the example's description, which the report shows at its top.

Kvorn > Fit from this sheet on either sheet fits the same task as `kvorn run`
of the example's task.json.
"""

import csv
import json
import os
import zipfile
from xml.sax.saxutils import escape, quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.dirname(HERE)
OUT = os.path.join(HERE, "kvorn_examples.ods")
STAMP = (2020, 1, 1, 0, 0, 0)


class Sheet:
    def __init__(self, name):
        self.name = name
        self.cells = {}  # (row, col) -> (value, bold)
        self.names = []  # (name, row0, col0, row1, col1)

    def put(self, row, col, value, bold=False):
        self.cells[(row, col)] = (value, bold)

    def row(self, row, col, values, bold=False):
        for k, v in enumerate(values):
            self.put(row, col + k, v, bold)

    def matrix(self, row, col, rows):
        for r, values in enumerate(rows):
            self.row(row + r, col, values)
        return row, col, row + len(rows) - 1, col + len(rows[0]) - 1

    def define(self, name, box):
        self.names.append((name,) + tuple(box))


def column(col):
    name = ""
    col += 1
    while col:
        col, rest = divmod(col - 1, 26)
        name = chr(65 + rest) + name
    return name


def read_csv(path):
    with open(path, encoding="utf-8") as f:
        return [[float(x) for x in row] for row in csv.reader(f) if row and not row[0].startswith("#")]


def host_guest():
    folder = os.path.join(EXAMPLES, "host_guest_1to1")
    with open(os.path.join(folder, "task.json"), encoding="utf-8") as f:
        task = json.load(f)
    prop = read_csv(os.path.join(folder, "prop.csv"))
    part = read_csv(os.path.join(folder, "part.csv"))
    weights = read_csv(os.path.join(folder, "weights.csv"))
    s = Sheet("Host-guest 1to1")
    s.put(0, 0, "1:1 host-guest complex, UV-Vis at 40 wavelengths (named ranges with the task object's names)", True)
    s.put(1, 0, "Kvorn > Fit from this sheet reads the named ranges of this sheet (Sheet > Named Ranges).")
    s.put(2, 0, "description", True)
    s.put(2, 1, task["description"])
    s.define("description", (2, 1, 2, 1))
    for r, key in enumerate(["IterMax", "Method", "Metric"]):
        s.put(4 + r, 0, key, True)
        s.put(4 + r, 1, task[key])
        s.define(key, (4 + r, 1, 4 + r, 1))
    s.row(7, 1, ["H", "G"], True)
    s.put(7, 4, "Beta (log, start)", True)
    s.put(7, 0, "V: species x components", True)
    for r, species in enumerate(["H", "G", "HG"]):
        s.put(8 + r, 0, species)
    s.define("V", s.matrix(8, 1, task["V"]))
    s.define("Beta", s.matrix(8, 4, [[b] for b in task["Beta"]]))
    s.put(12, 0, "UC (refined species)", True)
    s.define("UC", s.matrix(12, 1, [task["UC"]]))
    s.put(13, 0, "UP (fitted spectra)", True)
    s.define("UP", s.matrix(13, 1, [task["UP"]]))
    wavelengths = [250 + 5 * k for k in range(len(prop[0]))]
    s.put(15, 0, "TC: totals (mol/l)", True)
    s.row(15, 1, ["H", "G"], True)
    s.put(15, 3, "nm", True)
    s.row(15, 4, wavelengths, True)
    s.put(16, 3, "Prop")
    s.define("TC", s.matrix(16, 1, task["TC"]))
    s.define("Prop", s.matrix(16, 4, prop))
    top = 17 + len(prop)
    s.put(top, 3, "W", True)
    s.row(top, 4, wavelengths, True)
    s.define("W", s.matrix(top + 1, 4, weights))
    top += 2 + len(weights)
    s.put(top, 3, "Part", True)
    s.row(top, 4, wavelengths, True)
    for r, species in enumerate(["H", "G", "HG"]):
        s.put(top + 1 + r, 3, species)
    s.define("Part", s.matrix(top + 1, 4, part))
    return s


def metal_ligand():
    folder = os.path.join(EXAMPLES, "metal_ligand_ml3")
    with open(os.path.join(folder, "task.json"), encoding="utf-8") as f:
        task = json.load(f)
    with open(os.path.join(folder, "absorbance.csv"), encoding="utf-8") as f:
        rows = [row for row in csv.reader(f) if row and not row[0].startswith("#")]
    s = Sheet("Metal-ligand ML3")
    s.put(0, 0, "Kvorn task", True)
    s.put(0, 1, "(the metal-ligand example laid out as the task file's named form; Kvorn > Fit from this sheet)")
    r = 1
    s.row(r, 0, ["description", task["description"]])
    for key in ("IterMax", "Method", "Metric"):
        r += 1
        s.row(r, 0, [key, task[key]])
    r += 2
    components = task["components"]
    s.row(r, 0, ["components"] + components)
    r += 1
    s.row(r, 0, ["species", "name", "log beta", "spectrum"] + components, True)
    for sp in task["species"]:
        r += 1
        formula = sp.get("formula", {sp["name"]: 1})
        s.row(r, 1, [sp["name"], sp.get("log_beta", ""), sp.get("spectrum", "")] + [formula.get(c, 0) for c in components])
    t = task["titrations"][0]
    r += 2
    s.row(r, 0, ["titration", t["name"]])
    r += 1
    s.row(r, 0, ["cell volume", t["cell"]["volume"]])
    r += 1
    s.row(r, 0, ["cell totals"] + [x for kv in t["cell"]["totals"].items() for x in kv])
    titrant = t["titrants"][0]
    r += 1
    s.row(r, 0, ["titrant", titrant["name"]])
    r += 1
    s.row(r, 0, ["titrant totals"] + [x for kv in titrant["totals"].items() for x in kv])
    r += 1
    s.row(r, 0, ["volumes", t["volumes"]])
    r += 1
    s.row(r, 0, ["volume unit", t["volume_unit"]])
    r += 1
    s.row(r, 0, ["spectra unit", t["spectra"]["unit"]])
    r += 1
    s.row(r, 0, ["spectra", rows[0][0]] + [float(x) for x in rows[0][1:]], True)
    for row in rows[1:]:
        r += 1
        s.row(r, 1, [float(x) for x in row])
    return s


def cell_xml(value, bold):
    style = ' table:style-name="bold"' if bold else ""
    if value == "" or value is None:
        return "<table:table-cell/>"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        text = repr(float(value)) if isinstance(value, float) else str(value)
        return '<table:table-cell%s office:value-type="float" office:value="%s"><text:p>%s</text:p></table:table-cell>' % (
            style, text, text)
    return '<table:table-cell%s office:value-type="string"><text:p>%s</text:p></table:table-cell>' % (
        style, escape(str(value)))


def sheet_xml(sheet):
    quoted = "'" + sheet.name.replace("'", "''") + "'"
    out = ["<table:table table:name=%s>" % quoteattr(sheet.name)]
    last_row = max(r for r, _ in sheet.cells)
    last_col = max(c for _, c in sheet.cells)
    out.append('<table:table-column table:number-columns-repeated="%d"/>' % (last_col + 1))
    for r in range(last_row + 1):
        cells = [cell_xml(*sheet.cells.get((r, c), ("", False))) for c in range(last_col + 1)]
        out.append("<table:table-row>" + "".join(cells) + "</table:table-row>")
    if sheet.names:
        out.append("<table:named-expressions>")
        for name, r0, c0, r1, c1 in sheet.names:
            out.append('<table:named-range table:name="%s" table:base-cell-address="$%s.$A$1" '
                       'table:cell-range-address="$%s.$%s$%d:.$%s$%d"/>'
                       % (name, escape(quoted), escape(quoted), column(c0), r0 + 1, column(c1), r1 + 1))
        out.append("</table:named-expressions>")
    out.append("</table:table>")
    return "\n".join(out)


NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2"')


def content(sheets):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content %s>\n'
            '<office:automatic-styles><style:style style:name="bold" style:family="table-cell">'
            '<style:text-properties fo:font-weight="bold"/></style:style></office:automatic-styles>\n'
            '<office:body><office:spreadsheet>\n%s\n</office:spreadsheet></office:body>\n'
            '</office:document-content>\n' % (NS, "\n".join(sheet_xml(s) for s in sheets)))


MANIFEST = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" '
            'manifest:version="1.2">\n'
            ' <manifest:file-entry manifest:full-path="/" manifest:version="1.2" '
            'manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>\n'
            ' <manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>\n'
            '</manifest:manifest>\n')


def write(path, sheets):
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        info = zipfile.ZipInfo("mimetype", STAMP)
        info.compress_type = zipfile.ZIP_STORED
        z.writestr(info, "application/vnd.oasis.opendocument.spreadsheet")
        for name, text in (("content.xml", content(sheets)), ("META-INF/manifest.xml", MANIFEST)):
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text)
    os.replace(tmp, path)


if __name__ == "__main__":
    write(OUT, [host_guest(), metal_ligand()])
    print("wrote", OUT)
