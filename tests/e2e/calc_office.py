"""A headless LibreOffice for the tests of the Calc extension: a throw-away
user profile in a scratch folder (the system's office and the user's own
profile are never touched), the extension installed there with unopkg, and
a UNO connection over a named pipe. Everything it starts is bounded in time
and killed at the end."""

import json
import os
import signal
import subprocess
import time
import uuid

SOFFICE = "/usr/bin/soffice"
UNOPKG = "/usr/bin/unopkg"


def missing():
    """Why the office tests cannot run here, or None."""
    for path in (SOFFICE, UNOPKG):
        if not os.path.exists(path):
            return "%s is missing (Debian's libreoffice-calc-nogui)" % path
    try:
        import uno  # noqa: F401
    except ImportError:
        return "the Python UNO bridge is missing (Debian's python3-uno)"
    if not os.path.exists("/usr/lib/libreoffice/program/pythonloader.py"):
        return "the office's Python script provider is missing (libreoffice-script-provider-python)"
    return None


def _url(path):
    return "file://" + os.path.abspath(path)


class Office:
    def __init__(self, scratch, oxt, env, timeout=90):
        self.scratch = scratch
        self.profile = os.path.join(scratch, "profile")
        self.env = dict(os.environ, **env)
        self.proc = None
        self.pipe = "kvorn_test_" + uuid.uuid4().hex
        self.timeout = timeout
        if oxt:
            self._install(oxt)
        self._start()

    def _office_args(self):
        return ["-env:UserInstallation=" + _url(self.profile),
                "-env:UNO_SHARED_PACKAGES_CACHE=" + _url(os.path.join(self.scratch, "shared")),
                "-env:BUNDLED_EXTENSIONS_USER=" + _url(os.path.join(self.scratch, "bundled"))]

    def _install(self, oxt):
        for attempt in range(3):  # unopkg has been seen to crash now and then on a loaded machine
            done = subprocess.run([UNOPKG, "add", "--shared", "--suppress-license", oxt] + self._office_args(), env=self.env,
                                  capture_output=True, text=True, timeout=self.timeout, start_new_session=True)
            if done.returncode == 0:
                return
        assert done.returncode == 0, "unopkg add failed: %s %s" % (done.stdout, done.stderr)

    def _start(self):
        import uno
        self.proc = subprocess.Popen([SOFFICE, "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
                                      "--nolockcheck"] + self._office_args() +
                                     ["--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % self.pipe],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                self.ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % self.pipe)
                break
            except Exception:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.close()
                    raise RuntimeError("soffice did not accept a connection within %d s" % self.timeout)
                time.sleep(0.2)
        self.smgr = self.ctx.ServiceManager
        self.desktop = self.smgr.createInstanceWithContext("com.sun.star.frame.Desktop", self.ctx)

    def load(self, path):
        """Opens a document (hidden: this office has no display)."""
        import uno
        hidden = uno.createUnoStruct("com.sun.star.beans.PropertyValue")
        hidden.Name, hidden.Value = "Hidden", True
        return self.desktop.loadComponentFromURL(_url(path), "_blank", 0, (hidden,))

    def command(self, doc, command, **args):
        """Runs a Kvorn menu command through the extension's job and waits for
        the fit; returns its outcome (a dict)."""
        import uno
        job = self.smgr.createInstanceWithContext("org.kvorn.calc.Menu", self.ctx)
        values = []
        for name, value in dict(dict(Command=command, Document=doc, Wait=True), **args).items():
            nv = uno.createUnoStruct("com.sun.star.beans.NamedValue")
            nv.Name, nv.Value = name, value
            values.append(nv)
        return json.loads(job.execute(tuple(values)))

    def close(self):
        if self.proc is None:
            return
        try:
            if self.proc.poll() is None:
                try:
                    self.desktop.terminate()
                except Exception:
                    pass
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        finally:
            if self.proc.poll() is None:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=30)
            self.proc = None


def sheet_values(doc, name):
    """The used area of a sheet: rows of values (float, str, "" for empty)."""
    sheet = doc.getSheets().getByName(name)
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    end = cursor.getRangeAddress()
    return [list(r) for r in sheet.getCellRangeByPosition(0, 0, end.EndColumn, end.EndRow).getDataArray()]
