"""A task in the task-file form, read from a sheet.

Two layouts:

- named ranges with the task object's property and array names (V, Beta,
  UC, UP, TC, Prop, W, Part, IterMax, Method, ...; without regard to case)
  and a cell named description, read into the raw form;
- a block under a cell "Kvorn task", laid out as the named form (options,
  components, species with their formulas and start log beta, titrations by
  protocol with the spectra and their axis row), read into the named form
  with the spectra written to a CSV file beside the task.

Every problem names its sheet and cell and nothing is written anywhere until
the whole sheet has been read.
"""

import os

from kvorn_calc.cells import Block, SheetError, number_text, short

I4_PROPERTIES = ["Cross", "GridCalc", "IterMax", "Method", "Metric", "l", "m", "n", "s", "su", "sv", "svl",
                 "Transp", "Act", "Profile", "Bootstrap", "Replicates", "Seed", "Influence", "Threads"]
R8_PROPERTIES = ["Alpha", "GradTol", "MaxStep", "MinStep", "StepTol", "TypeF", "TypeX", "K1min", "K1max",
                 "K1step", "K2min", "K2max", "K2step", "Pa", "Pb", "Level"]
# Arrays: name -> (matrix?, integer?, what it holds)
ARRAYS = {
    "V": (True, False, "the stoichiometry (species x components)"),
    "TC": (True, False, "the total concentrations (points x components)"),
    "Prop": (True, False, "the measured property (points x channels)"),
    "W": (True, False, "the weights (points x channels)"),
    "Part": (True, False, "the intensity factors (species x channels)"),
    "Vol": (True, False, "the volume correction (points x channels)"),
    "VC": (True, False, "the map of the refined parameters (refined x refined)"),
    "Beta": (False, False, "the log formation constants (one per species)"),
    "BPart": (False, False, "the offsets of the log constants (one per species)"),
    "Charge": (False, False, "the charges (one per species)"),
    "UC": (False, True, "the indices of the refined species"),
    "UP": (False, True, "the indices of the species whose intensity factors are fitted"),
    "UV": (False, True, "the indices of the components whose free concentration is given"),
    "Face": (False, True, "the class codes of the species"),
}
REQUIRED = ["V", "Beta", "TC", "Prop"]
RAW_NAMES = {n.lower(): n for n in list(ARRAYS) + I4_PROPERTIES + R8_PROPERTIES}


def has_named_form(named):
    """True when the named ranges hold a task (any of the required arrays)."""
    return any(n.lower() in named for n in REQUIRED)


def raw_task(sheet, named):
    """The raw-form task from `named`: lower-case name -> (name, Block or
    None when the name is not a plain cell range). Raises SheetError."""
    task = {}
    for key in REQUIRED:
        if key.lower() not in named:
            raise SheetError("sheet %s has no named range %s (%s); the task needs V, Beta, TC and Prop"
                             % (sheet, key, ARRAYS[key][2]))
    for low, (given, block) in sorted(named.items()):
        name = RAW_NAMES.get(low)
        if low == "description" and block is not None:
            task["description"] = block.text(0, 0)  # free text, shown at the top of the report
            continue
        if name is None:
            continue
        if block is None:
            raise SheetError("the named range %s on sheet %s is not a range of cells" % (given, sheet))
        task[name] = _named_value(name, block)
    _check_shapes(task, {RAW_NAMES[low]: b for low, (g, b) in named.items() if low in RAW_NAMES})
    return task


def _named_value(name, block):
    what = "%s (%s)" % (name, block.address())
    if name in ARRAYS:
        matrix, integer, _ = ARRAYS[name]
        values = block.matrix(what, integer)
        if matrix:
            return values
        if block.rows != 1 and block.cols != 1:
            raise SheetError("%s is %d x %d cells; %s is a vector: give it as one row or one column"
                             % (block.address(), block.rows, block.cols, name))
        return [v for row in values for v in row]
    if block.rows != 1 or block.cols != 1:
        raise SheetError("%s is %d x %d cells; %s is a single value: name one cell"
                         % (block.address(), block.rows, block.cols, name))
    return block.number(0, 0, what, integer=name in I4_PROPERTIES)


def _check_shapes(task, blocks):
    s, m = len(task["V"]), len(task["V"][0])
    n = len(task["TC"])
    l = len(task["Prop"][0])
    expected = {"V": (s, m, "s x m"), "TC": (n, m, "n x m, with m = %d columns as V has" % m),
                "Prop": (n, l, "n x l, with n = %d points as TC has" % n),
                "W": (n, l, "n x l, the shape of Prop"), "Vol": (n, l, "n x l, the shape of Prop"),
                "Part": (s, l, "s x l: one row per species (%d, as V has) and one column per channel (%d, as Prop has)"
                         % (s, l))}
    if "UC" in task:
        expected["VC"] = (len(task["UC"]), len(task["UC"]), "sv x sv, with sv = %d refined (UC)" % len(task["UC"]))
    for name, (rows, cols, text) in expected.items():
        if name in task and (len(task[name]) != rows or len(task[name][0]) != cols):
            raise SheetError("%s (%s) is %d x %d cells; expected %d x %d (%s)"
                             % (name, blocks[name].address(), len(task[name]), len(task[name][0]), rows, cols, text))
    for name in ("Beta", "BPart", "Charge", "Face"):
        if name in task and len(task[name]) != s:
            raise SheetError("%s (%s) holds %d values; expected one per species, s = %d (the rows of V)"
                             % (name, blocks[name].address(), len(task[name]), s))


# ---- the named form, as a block --------------------------------------------

TITLE = "kvorn task"
_OPTION_NAMES = {n.lower(): n for n in I4_PROPERTIES + R8_PROPERTIES}
_BLOCK_KEYS = ["description", "components", "species", "titration", "cell volume", "cell totals", "titrant",
               "titrant totals", "added", "volumes", "volume unit", "spectra unit", "spectra"]


def find_title(block):
    """(row, col) of the cell "Kvorn task" in `block`, or None."""
    for r, row in enumerate(block.values):
        for c, v in enumerate(row):
            if isinstance(v, str) and v.strip().lower() == TITLE:
                return r, c
    return None


class _BlockReader:
    def __init__(self, block, row, col):
        self.b = block
        self.key_col = col
        self.r = row + 1
        self.task = {}
        self.titrations = []
        self.spectra = {}  # titration index -> (header, axis, [(point, values)], row of the axis)

    def cell(self, dc):
        return self.b.value(self.r, self.key_col + dc)

    def text(self, dc):
        return self.b.text(self.r, self.key_col + dc)

    def number(self, dc, what, integer=False):
        return self.b.number(self.r, self.key_col + dc, what, integer)

    def where(self, dc=0):
        return self.b.where(self.r, self.key_col + dc)

    def texts(self, start):
        out, dc = [], start
        while self.text(dc):
            out.append(self.text(dc))
            dc += 1
        return out

    def numbers(self, start, what):
        out, dc = [], start
        while self.text(dc):
            out.append(self.number(dc, what))
            dc += 1
        return out

    def pairs(self, what):
        """name, value, name, value, ... from column B on."""
        out, dc = {}, 1
        while self.text(dc):
            out[self.text(dc)] = self.number(dc + 1, what)
            dc += 2
        if not out:
            raise SheetError("%s: %s needs a component name and its value from the next cell on" % (self.where(), what))
        return out

    def current_titration(self, key):
        if not self.titrations:
            raise SheetError('%s: "%s" belongs to a titration; start it with a row "titration" and its name'
                             % (self.where(), key))
        return self.titrations[-1]

    def current_titrant(self, key):
        t = self.current_titration(key)
        if not t.get("titrants"):
            raise SheetError('%s: "%s" belongs to a titrant; start it with a row "titrant" and its name'
                             % (self.where(), key))
        return t["titrants"][-1]

    def read(self):
        while self.r < self.b.rows:
            key = self.text(0)
            low = " ".join(key.lower().replace("_", " ").split())
            if not key:
                self.r += 1
            elif low in _OPTION_NAMES:
                name = _OPTION_NAMES[low]
                self.task[name] = self.number(1, name, integer=name in I4_PROPERTIES)
                self.r += 1
            elif low in _BLOCK_KEYS:
                self.keyed(low, key)
            else:
                raise SheetError('%s holds "%s", which is not a key of the task; expected an option (IterMax, '
                                 'Method, ...) or one of %s' % (self.where(), short(key), ", ".join(_BLOCK_KEYS)))
        return self.finish()

    def keyed(self, low, key):
        if low == "description":
            self.task["description"] = self.text(1)
        elif low == "components":
            self.task["components"] = self.texts(1)
            if not self.task["components"]:
                raise SheetError("%s: components needs the component names from the next cell on" % self.where())
        elif low == "species":
            self.read_species()
            return
        elif low == "titration":
            self.titrations.append({"name": self.text(1)} if self.text(1) else {})
        elif low == "cell volume":
            self.current_titration(key).setdefault("cell", {})["volume"] = self.number(1, "the cell volume")
        elif low == "cell totals":
            self.current_titration(key).setdefault("cell", {})["totals"] = self.pairs("the cell totals")
        elif low == "titrant":
            t = self.current_titration(key)
            t.setdefault("titrants", []).append({"name": self.text(1)} if self.text(1) else {})
        elif low == "titrant totals":
            self.current_titrant(key)["totals"] = self.pairs("the titrant totals")
        elif low == "added":
            self.current_titrant(key)["added"] = self.numbers(1, "the added volumes")
        elif low == "volumes":
            self.current_titration(key)["volumes"] = self.text(1)
        elif low == "volume unit":
            self.current_titration(key)["volume_unit"] = self.text(1)
        elif low == "spectra unit":
            self.current_titration(key).setdefault("spectra", {})["unit"] = self.text(1)
        elif low == "spectra":
            self.read_spectra(key)
            return
        self.r += 1

    def read_species(self):
        header = [h.lower() for h in self.texts(1)]
        components = self.task.get("components")
        if not components:
            raise SheetError('%s: give the row "components" before the species' % self.where())
        if "name" not in header:
            raise SheetError('%s: the species header needs a column "name" (then "log beta", "spectrum" and the '
                             'components %s)' % (self.where(), ", ".join(components)))
        comp_cols = {}
        for c in components:
            if c.lower() not in header:
                raise SheetError("%s: the species header has no column for the component %s" % (self.where(), c))
            comp_cols[c] = header.index(c.lower()) + 1
        col = {h: header.index(h) + 1 for h in ("name", "log beta", "log_beta", "spectrum", "charge") if h in header}
        species = []
        self.r += 1
        while self.r < self.b.rows and not self.text(0) and self.text(col["name"]):
            entry = {"name": self.text(col["name"])}
            formula = {c: self.number(dc, "the formula of " + entry["name"], integer=True)
                       for c, dc in comp_cols.items() if self.text(dc)}
            formula = {c: v for c, v in formula.items() if v != 0}
            if not (entry["name"] in components and formula in ({}, {entry["name"]: 1})):
                entry["formula"] = formula
            lb = col.get("log beta", col.get("log_beta"))
            if lb is not None and self.text(lb):
                entry["log_beta"] = self.number(lb, "the log beta of " + entry["name"])
            if "spectrum" in col and self.text(col["spectrum"]):
                entry["spectrum"] = self.text(col["spectrum"])
            if "charge" in col and self.text(col["charge"]):
                entry["charge"] = self.number(col["charge"], "the charge of " + entry["name"])
            species.append(entry)
            self.r += 1
        if not species:
            raise SheetError("%s: no species below the species header" % self.where())
        self.task["species"] = species

    def read_spectra(self, key):
        index = len(self.titrations) - 1
        self.current_titration(key)
        axis_row = self.r
        header = self.text(1) or "point"
        axis = self.numbers(2, "the channel axis")
        if not axis:
            raise SheetError("%s: the spectra row needs the channel axis (wavelengths) from %s on"
                             % (self.where(), self.where(2)))
        rows = []
        self.r += 1
        while self.r < self.b.rows and not self.text(0) and self.text(1):
            point = self.number(1, "the point of this spectrum")
            values = [self.number(2 + k, "the spectrum") for k in range(len(axis))]
            if self.text(2 + len(axis)):
                raise SheetError("%s: this spectrum is longer than the axis row %d (%d channels)"
                                 % (self.where(2 + len(axis)), axis_row + 1, len(axis)))
            rows.append((point, values))
            self.r += 1
        if not rows:
            raise SheetError("%s: no spectra below the axis row" % self.where(1))
        self.spectra[index] = (header, axis, rows)

    def finish(self):
        for name in ("components", "species"):
            if name not in self.task:
                raise SheetError('the block "Kvorn task" at %s has no row "%s"' % (self.b.where(*self.title), name))
        if self.titrations:
            self.task["titrations"] = self.titrations
        return self.task


def block_task(block, title, folder):
    """The named-form task of the block under the cell `title` (row, col) of
    `block`; the spectra go to CSV files in `folder` (written only once the
    whole block has been read). Raises SheetError."""
    reader = _BlockReader(block, *title)
    reader.title = title
    task = reader.read()
    if not reader.spectra:
        raise SheetError('the block "Kvorn task" at %s has no spectra: a titration needs a row "spectra" with '
                         'the channel axis and one spectrum per point below it' % block.where(*title))
    files = {}
    for index, (header, axis, rows) in reader.spectra.items():
        titration = task["titrations"][index]
        for titrant in titration.get("titrants", [])[:1]:
            titrant.setdefault("added", [p for p, _ in rows])
        lines = [",".join([header.replace(",", " ")] + [repr(a) for a in axis])]
        lines += [",".join([repr(p)] + [repr(v) for v in values]) for p, values in rows]
        name = "signals_%d.csv" % (index + 1)
        files[name] = "\n".join(lines) + "\n"
        spectra = titration.setdefault("spectra", {})
        spectra.update({"csv": name, "axis": "row"})
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    return task


__all__ = ["SheetError", "Block", "raw_task", "has_named_form", "block_task", "find_title", "number_text"]
