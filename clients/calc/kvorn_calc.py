"""The Kvorn extension for LibreOffice Calc: its UNO components.

org.kvorn.calc.Menu      the commands of the Kvorn menu (service: URLs call
                         trigger("fit_file"), ...); XJob.execute runs the same
                         commands for macros and tests, with arguments
                         (Command, Path, Document, Wait)
org.kvorn.calc.Functions the sheet functions (KVORN.SPECIATION)
"""

import json
import traceback

import uno
import unohelper
from com.sun.star.lang import XServiceInfo, XServiceName, XLocalizable
from com.sun.star.sheet import XAddIn
from com.sun.star.task import XJob, XJobExecutor
try:
    from org.kvorn.calc import XSpeciation
except ImportError:
    # unopkg registers the components before the extension's type library is
    # active; registration needs only the names below.
    class XSpeciation:
        pass

from kvorn_calc import concentrations, messages, runner
import kvorn_client

MENU = "org.kvorn.calc.Menu"
FUNCTIONS = "org.kvorn.calc.Functions"


def _current_document(ctx):
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    doc = desktop.getCurrentComponent()
    if doc is None or not doc.supportsService("com.sun.star.sheet.SpreadsheetDocument"):
        return None
    return doc


class Menu(unohelper.Base, XJobExecutor, XJob, XServiceInfo):
    def __init__(self, ctx, *args):
        self.ctx = ctx

    def trigger(self, command):
        self._run(command, None, None)

    def execute(self, arguments):
        """Arguments (NamedValue): Command (fit_sheet, fit_file, refit,
        cancel), Path (fit_file), Document (default: the current one), Wait
        (true: return once the fit is over). Returns a JSON text: the status
        (success, failed, cancelled, error, refused, running), the message
        and the report's sheets."""
        args = {a.Name: a.Value for a in arguments}
        fit = self._run(args.get("Command", ""), args.get("Path"), args.get("Document"))
        if fit is None:
            return json.dumps({"status": "refused"})
        if args.get("Wait"):
            fit.done.wait(float(args.get("Timeout", 600)))
        outcome = dict(fit.outcome)
        outcome.pop("report", None)
        return json.dumps(outcome)

    def _run(self, command, path, doc):
        try:
            doc = doc or _current_document(self.ctx)
            if doc is None:
                messages.show(self.ctx, "error", "Kvorn works on a Calc spreadsheet: open or select one first.")
                return None
            if command == "fit_sheet":
                return runner.fit_sheet(self.ctx, doc)
            if command == "fit_file":
                return runner.fit_file(self.ctx, doc, path)
            if command == "refit":
                return runner.refit(self.ctx, doc)
            if command == "cancel":
                return runner.cancel(self.ctx, doc)
            messages.show(self.ctx, "error", "Kvorn: unknown command %r" % command)
        except Exception:
            messages.show(self.ctx, "error", "Kvorn failed:\n" + traceback.format_exc())
        return None

    def getImplementationName(self):
        return MENU

    def supportsService(self, name):
        return name in self.getSupportedServiceNames()

    def getSupportedServiceNames(self):
        return (MENU, "com.sun.star.task.Job")


_FUNCTION_TEXT = {
    "speciation": ("KVORN.SPECIATION",
                   "Equilibrium concentrations (mol/l) of every species (columns) at every point (rows), "
                   "for given totals and formation constants; no fit. Enter it as an array formula.",
                   [("Stoichiometry", "Units of each component (columns) in each species (rows)"),
                    ("LogBeta", "Decimal log formation constant of each species (one row or column)"),
                    ("Totals", "Total concentration (mol/l) of each component (columns) at each point (rows)")]),
}


def _reason(error):
    """What went wrong in the sheet's terms: the server's reason for an
    equilibrium it could not solve, else the message."""
    data = getattr(error, "data", None)
    if isinstance(data, dict) and data.get("reason"):
        return data["reason"]
    return error.message if hasattr(error, "message") else str(error)


def _count(rows):
    """The number of rows of a range argument (1 when it is not a range)."""
    return len(rows) if isinstance(rows, (tuple, list)) and rows else 1


def _message_array(message, points, species):
    """An array of the formula's shape (points x species) with the message in
    its first cell and the others empty, so that the message is not repeated
    over the whole range."""
    return tuple(tuple(message if (i, j) == (0, 0) else "" for j in range(species)) for i in range(points))


class Functions(unohelper.Base, XSpeciation, XAddIn, XServiceName, XServiceInfo, XLocalizable):
    def __init__(self, ctx, *args):
        self.ctx = ctx
        self.locale = uno.createUnoStruct("com.sun.star.lang.Locale")

    def speciation(self, stoichiometry, log_beta, totals):
        try:
            rows = concentrations.concentrations(stoichiometry, log_beta, totals)
        except (concentrations.ArgumentError, kvorn_client.KvornError) as e:
            return _message_array("KVORN.SPECIATION: " + _reason(e), _count(totals), _count(stoichiometry))
        return tuple(tuple(float(x) if x is not None else "NaN" for x in row) for row in rows)

    # ---- XAddIn -------------------------------------------------------------------
    def getProgrammaticFuntionName(self, display):
        for name, (shown, _, _) in _FUNCTION_TEXT.items():
            if shown.lower() == display.lower():
                return name
        return ""

    def getDisplayFunctionName(self, name):
        return _FUNCTION_TEXT.get(name, (name,))[0]

    def getFunctionDescription(self, name):
        return _FUNCTION_TEXT[name][1] if name in _FUNCTION_TEXT else ""

    def getDisplayArgumentName(self, name, index):
        args = _FUNCTION_TEXT.get(name, ("", "", []))[2]
        return args[index][0] if 0 <= index < len(args) else ""

    def getArgumentDescription(self, name, index):
        args = _FUNCTION_TEXT.get(name, ("", "", []))[2]
        return args[index][1] if 0 <= index < len(args) else ""

    def getProgrammaticCategoryName(self, name):
        return "Add-In"

    def getDisplayCategoryName(self, name):
        return "Add-In"

    # ---- XLocalizable, XServiceName, XServiceInfo -----------------------------------
    def setLocale(self, locale):
        self.locale = locale

    def getLocale(self):
        return self.locale

    def getServiceName(self):
        return FUNCTIONS

    def getImplementationName(self):
        return FUNCTIONS

    def supportsService(self, name):
        return name in self.getSupportedServiceNames()

    def getSupportedServiceNames(self):
        return (FUNCTIONS, "com.sun.star.sheet.AddIn")


g_ImplementationHelper = unohelper.ImplementationHelper()
g_ImplementationHelper.addImplementation(Menu, MENU, (MENU, "com.sun.star.task.Job"))
g_ImplementationHelper.addImplementation(Functions, FUNCTIONS, (FUNCTIONS, "com.sun.star.sheet.AddIn"))
