"""The commands of the Kvorn menu.

A command reads what it needs from the document at once (so a bad range is
reported before anything runs, and the document is not changed), then fits
on a worker thread through the automation server (`kvorn --automation`, by
the Python client), showing the server's progress in the status bar. Only a
fit that finished changes the document: its report workbook is imported on
the office's main thread. A fit that failed still has a report, which says so
at the top; a refused task, a cancelled fit or a server that ended leaves the
document as it was, with a message saying why.
"""

import json
import os
import shutil
import tempfile
import threading

import uno
import unohelper
from com.sun.star.awt import XCallback

from kvorn_calc import messages, office
from kvorn_calc.cells import SheetError
from kvorn_calc.sheet_task import block_task, has_named_form, raw_task
import kvorn_client

_running = {}  # document key -> Fit
_lock = threading.Lock()


def _key(doc):
    return doc.RuntimeUID if hasattr(doc, "RuntimeUID") else str(id(doc))


class Fit:
    """One fit of one document: its source, its worker thread, its server."""

    def __init__(self, ctx, doc, source, task_path, folder, replace=None):
        self.ctx, self.doc, self.source = ctx, doc, source
        self.task_path, self.folder, self.replace = task_path, folder, replace
        self.frame = doc.getCurrentController().getFrame()
        self.task = None
        self.cancelled = False
        self.done = threading.Event()
        self.outcome = {"status": "running"}
        self.progress_text = {}
        self.indicator = None
        self.status_text = ""  # what the status bar shows now
        self.phase = "start"  # start: the server is being started; fit: it serves this fit

    # ---- worker thread ---------------------------------------------------------

    def start(self):
        try:
            self.indicator = self.frame.createStatusIndicator()
            self.indicator.start("Kvorn: starting the fit (Kvorn > Cancel fit stops it)", 100)
        except Exception:
            self.indicator = None
        threading.Thread(target=self._work, name="kvorn-fit", daemon=True).start()

    def _work(self):
        report = os.path.join(self.folder, "report.xlsx")
        result = None
        try:
            with kvorn_client.Dispatch("Kvorn.Application", report=report) as task:
                self.task = task
                self.phase = "fit"
                if self.cancelled:
                    raise kvorn_client.KvornError(None, "cancelled")
                warnings = [m for m in task.call("LoadTask", self.task_path) or [] if m.startswith("warning")]
                try:
                    task.Run(progress=self._progress)
                    result = {"status": "success"}
                except kvorn_client.KvornError as e:
                    if e.code != -32003:
                        raise
                    result = {"status": "failed", "message": "The fit failed: %s. The report says so at the top."
                              % ((e.data or {}).get("reason") or e.message)}
                results = task.results()
                result["outcome"] = results.get("outcome")
                if warnings and result["status"] == "success":
                    result.update(status="success", message="The fit succeeded, with what Kvorn noticed in the "
                                  "task:\n" + "\n".join(warnings))
        except kvorn_client.KvornError as e:
            result = self._refusal(e)
        except Exception as e:  # never leave a fit without an answer
            result = {"status": "error", "message": "Kvorn could not fit: %s; the document is unchanged." % e}
        if result["status"] in ("success", "failed"):
            result["report"] = report
        result["progress"] = self.status_text
        self._after(result)

    def _refusal(self, e):
        if self.cancelled:
            return {"status": "cancelled", "message": "The fit was cancelled; the document is unchanged."}
        if e.code is None and self.phase == "start":
            return {"status": "error", "message": "Kvorn could not start its server: %s. The document is "
                                                  "unchanged." % e.message.rstrip(".")}
        if e.code is None:
            return {"status": "error", "message": "The Kvorn server ended during the fit (%s); the document is "
                                                  "unchanged." % e.message}
        return {"status": "error", "message": "Kvorn refused the task: %s\nThe document is unchanged." % e.message}

    def _progress(self, params):
        if not isinstance(params, dict):
            return
        self.progress_text[params.get("field")] = params.get("text", "")
        t = self.progress_text
        parts = ["Kvorn: " + (t.get("status") or "fitting")]
        if t.get("iteration"):
            parts.append("iteration " + t["iteration"])
        if t.get("criterion"):
            parts.append("criterion " + t["criterion"])
        text = ", ".join(parts) + " (Kvorn > Cancel fit stops it)"
        self.status_text = text
        if self.indicator is not None:
            try:
                self.indicator.setText(text)
            except Exception:
                pass

    def _after(self, result):
        """Hands the outcome to the office's main thread."""
        self.outcome = result
        callback = self.ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", self.ctx)
        callback.addCallback(_MainThread(self.finish), None)

    # ---- main thread -----------------------------------------------------------

    def finish(self):
        result = self.outcome
        try:
            if self.indicator is not None:
                self.indicator.end()
            if "report" in result:
                self._insert(result)
            if result.get("message"):
                kind = {"failed": "warning", "success": "warning"}.get(result["status"], "error")
                messages.show(self.ctx, kind, result["message"], self.frame)
        except Exception as e:
            result.update(status="error", message="Kvorn could not put the report into the document: %s" % e)
            messages.show(self.ctx, "error", result["message"], self.frame)
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
            with _lock:
                _running.pop(_key(self.doc), None)
            self.done.set()

    def _insert(self, result):
        url = uno.systemPathToFileUrl(result["report"])
        doc = self.doc
        if self.replace is not None:
            old = self.replace
            names = office.import_report(self.ctx, doc, url, names=dict(old["sheets"]),
                                         replacing=list(old["sheets"].values()))
            entries = [r for r in office.reports(doc) if r["sheets"]["report"] != old["sheets"]["report"]]
        else:
            names = office.import_report(self.ctx, doc, url)
            entries = office.reports(doc)
        entries.append({"sheets": names, "source": self.source})
        office.store_reports(doc, entries)
        office.activate(doc, names["report"])
        result["sheets"] = names

    def cancel(self):
        self.cancelled = True
        task = self.task
        if task is not None:
            try:
                task._proc.kill()
            except OSError:
                pass


class _MainThread(unohelper.Base, XCallback):
    def __init__(self, function):
        self.function = function

    def notify(self, data):
        self.function()


# ---- the commands -----------------------------------------------------------------


def _busy(ctx, doc):
    with _lock:
        fit = _running.get(_key(doc))
    if fit is not None:
        messages.show(ctx, "info", "A fit is running in this document; wait for it, or stop it with "
                                   "Kvorn > Cancel fit.")
        return True
    return False


def _read_sheet(doc, sheet, folder):
    """The task of the sheet: its named ranges, else its "Kvorn task" block."""
    named = office.named_blocks(doc, sheet)
    if has_named_form(named):
        return raw_task(sheet.getName(), named)
    block, at = office.title_in(sheet)
    if block is None:
        if any(sheet.getName() in r["sheets"].values() for r in office.reports(doc)):
            raise SheetError("sheet %s is a Kvorn report; choose the sheet that holds the data" % sheet.getName())
        raise SheetError('sheet %s holds no task: name its ranges V, Beta, TC, Prop (and W, Part, UC, UP, IterMax, '
                         '... as needed), or lay the task out under a cell "Kvorn task"' % sheet.getName())
    return block_task(block, at, folder)


def _launch(ctx, doc, source, replace=None):
    """Reads the source, then starts its fit. Returns the Fit, or None after
    a message (nothing changed)."""
    folder = tempfile.mkdtemp(prefix="kvorn-calc-")
    try:
        if source["kind"] == "sheet":
            sheets = doc.getSheets()
            if not sheets.hasByName(source["sheet"]):
                raise SheetError("sheet %s, which this report was fitted from, is no longer in the document"
                                 % source["sheet"])
            task = _read_sheet(doc, sheets.getByName(source["sheet"]), folder)
            task_path = os.path.join(folder, "task.json")
            with open(task_path, "w", encoding="utf-8") as f:
                json.dump(task, f, allow_nan=False)
        else:
            task_path = source["path"]
            if not os.path.isfile(task_path):
                raise SheetError("the task file %s does not exist (or is not a file)" % task_path)
    except (SheetError, ValueError) as e:
        shutil.rmtree(folder, ignore_errors=True)
        messages.show(ctx, "error", "%s.\nNothing in the document was changed." % str(e).rstrip("."))
        return None
    fit = Fit(ctx, doc, source, task_path, folder, replace)
    with _lock:
        _running[_key(doc)] = fit
    fit.start()
    return fit


def fit_sheet(ctx, doc):
    if _busy(ctx, doc):
        return None
    return _launch(ctx, doc, {"kind": "sheet", "sheet": office.active_sheet(doc).getName()})


def fit_file(ctx, doc, path=None):
    if _busy(ctx, doc):
        return None
    if path is None:
        path = _choose_file(ctx)
        if path is None:
            return None
    return _launch(ctx, doc, {"kind": "file", "path": os.path.abspath(path)})


def refit(ctx, doc):
    if _busy(ctx, doc):
        return None
    known = office.reports(doc)
    if not known:
        messages.show(ctx, "info", "This document has no Kvorn report to fit again: use Fit from this sheet or "
                                   "Fit task file... first.")
        return None
    report = office.report_of_sheet(doc, office.active_sheet(doc).getName()) or known[-1]
    return _launch(ctx, doc, report["source"], replace=report)


def cancel(ctx, doc):
    with _lock:
        fit = _running.get(_key(doc))
    if fit is None:
        messages.show(ctx, "info", "No Kvorn fit is running in this document.")
        return None
    fit.cancel()
    return fit


def _choose_file(ctx):
    picker = ctx.ServiceManager.createInstanceWithContext("com.sun.star.ui.dialogs.FilePicker", ctx)
    picker.setTitle("Fit task file")
    picker.appendFilter("Kvorn task files (*.json)", "*.json")
    picker.appendFilter("All files", "*")
    if picker.execute() != 1:
        return None
    files = picker.getSelectedFiles()
    return uno.fileUrlToSystemPath(files[0]) if files else None
