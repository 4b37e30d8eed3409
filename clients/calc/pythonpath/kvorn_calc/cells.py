"""Cell addresses and cell values as a chemist reads them: 'Host-guest'.C7,
numbers where numbers belong, and the error that names the cell.

Nothing here talks to the office: a block of cells is a rectangle of values
as XCellRange.getDataArray() gives them (a float for a number, a str for
text, "" for an empty cell) with the sheet name and the address of its first
cell, so the readers can be exercised without a running Calc.
"""


class SheetError(Exception):
    """A problem with the sheet the chemist can fix: the message names the
    sheet and cell (or range) and says what was expected and what was found."""


def column_name(col):
    """0 -> A, 25 -> Z, 26 -> AA."""
    name = ""
    col += 1
    while col > 0:
        col, rest = divmod(col - 1, 26)
        name = chr(ord("A") + rest) + name
    return name


def sheet_ref(sheet):
    """The sheet's name as Calc writes it in a reference: quoted unless it is
    a plain word."""
    if sheet.replace("_", "").isalnum() and not sheet[0].isdigit():
        return sheet
    return "'" + sheet.replace("'", "''") + "'"


def cell_address(sheet, row, col):
    return "%s.%s%d" % (sheet_ref(sheet), column_name(col), row + 1)


def range_address(sheet, row0, col0, row1, col1):
    if (row0, col0) == (row1, col1):
        return cell_address(sheet, row0, col0)
    return "%s.%s%d:%s%d" % (sheet_ref(sheet), column_name(col0), row0 + 1, column_name(col1), row1 + 1)


class Block:
    """A rectangle of cell values: rows of values, the sheet and the 0-based
    row and column of its first cell."""

    def __init__(self, sheet, row0, col0, values):
        self.sheet = sheet
        self.row0 = row0
        self.col0 = col0
        self.values = [list(r) for r in values]

    @property
    def rows(self):
        return len(self.values)

    @property
    def cols(self):
        return len(self.values[0]) if self.values else 0

    def address(self):
        return range_address(self.sheet, self.row0, self.col0, self.row0 + max(self.rows, 1) - 1,
                             self.col0 + max(self.cols, 1) - 1)

    def where(self, r, c):
        return cell_address(self.sheet, self.row0 + r, self.col0 + c)

    def value(self, r, c):
        if r < self.rows and c < len(self.values[r]):
            return self.values[r][c]
        return ""

    def text(self, r, c):
        v = self.value(r, c)
        if isinstance(v, str):
            return v.strip()
        return number_text(v)

    def number(self, r, c, what, integer=False):
        """The number in cell (r, c); a SheetError naming the cell when it is
        empty, text, or (integer) not a whole number."""
        v = self.value(r, c)
        if isinstance(v, str):
            if not v.strip():
                raise SheetError("%s is empty; %s needs a number there" % (self.where(r, c), what))
            raise SheetError('%s holds the text "%s" where %s needs a number' % (self.where(r, c), short(v), what))
        if integer:
            if v != int(v):
                raise SheetError("%s holds %s where %s needs a whole number (an index or a count)"
                                 % (self.where(r, c), number_text(v), what))
            return int(v)
        return float(v)

    def matrix(self, what, integer=False):
        return [[self.number(r, c, what, integer) for c in range(self.cols)] for r in range(self.rows)]


def number_text(v):
    if isinstance(v, float) and v == int(v) and abs(v) < 1e15:
        return str(int(v))
    return repr(v)


def short(text, limit=40):
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[:limit - 1] + "…"
