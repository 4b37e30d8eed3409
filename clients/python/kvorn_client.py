"""A client for the Kvorn automation server (standard library only).

    from kvorn_client import Dispatch
    with Dispatch("Kvorn.Application", report="fit.xlsx") as task:
        task.s = 4                 # property put, name matched without case
        task.AllocV()              # operation
        task.SetElemV(0, 0, 1.0)
        task.Run(progress=print)   # progress notifications are optional

Whole arrays and the results move in one request each, on lists or on
anything with tolist() (numpy arrays; numpy is never required):

        task.set_array("Prop", matrix)      # a list of rows, or a 2-D array
        beta = task.get_array("Beta")       # a list (rows of lists for a matrix)
        results = task.results()            # the results document of the last Run

and kvorn_client.fit("task.json") (or fit(a_dict)) fits a task in one call
and returns the same document as the results file of `kvorn run`. Beside
the constants it holds the uncertainty analysis: "determinability" after
every fit, and "profile", "bootstrap" and "influence" when the task asks for
them (Profile, Bootstrap, Influence; null otherwise). A fit that failed or
did not converge comes back too, with its status (res.status, res.usable,
res.converged, res.message); fit() raises only when nothing was fitted. It
needs no registration: it takes the registered server, else the program of
the build tree beside this client, else `kvorn` on the PATH.

Each Dispatch starts one server process (`LocalServer --automation`, found
through the per-user registry file) and talks JSON-RPC 2.0 to it over its
standard input and output, one message per line. Server errors raise
KvornError, which carries the JSON-RPC code, message and data; so does
anything that goes wrong with the connection (code None), never a bare
exception from the pipe or the JSON.
"""

import json
import os
import shutil
import subprocess
import tempfile
import warnings

__all__ = ["Dispatch", "KvornError", "FitResults", "registry_path", "resolve_progid", "find_program", "fit"]

# Members 1 to 29 are properties, 30 to 58 operations, 59 to 65 the
# properties of the uncertainty analysis; the array and results methods
# (from 101 on) are operations.
_LAST_PROPERTY = 29
_FIRST_LATE_PROPERTY = 59
_LAST_LATE_PROPERTY = 65


class KvornError(Exception):
    """An error reported by the server (code is the JSON-RPC error code, data
    its error data or None), or a broken connection (code None). After a Run
    whose fit finished but whose report could not be saved (code -32002),
    data["fit_finished"] is true and data says what the task now holds (after
    a plain Run, Beta holds the refined values) and gives the results."""

    def __init__(self, code, message, data=None):
        super().__init__(message if code is None else "[%s] %s" % (code, message))
        self.code = code
        self.message = message
        self.data = data


def _plain_value(value):
    """JSON for values json does not know: numpy arrays and scalars (anything
    with tolist() or item()), so that numpy.int64 indices and numpy arrays
    travel as numbers and nested lists."""
    if hasattr(value, "tolist"):
        return value.tolist()
    if hasattr(value, "item"):
        return value.item()
    raise TypeError("%s cannot be sent to the server (expected numbers, lists or arrays)" % type(value).__name__)


def registry_path():
    """The per-user registry file: $XDG_DATA_HOME/kvorn/registry.json, or
    ~/.local/share/kvorn/registry.json when XDG_DATA_HOME is unset."""
    base = os.environ.get("XDG_DATA_HOME") or ""
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "kvorn", "registry.json")


def resolve_progid(progid):
    """The LocalServer path registered for `progid`."""
    path = registry_path()
    try:
        with open(path, encoding="utf-8") as f:
            registry = json.load(f)
    except FileNotFoundError:
        raise KvornError(None, "no registry at %s: start kvorn once without arguments to register it" % path)
    except (OSError, ValueError, RecursionError) as e:
        raise KvornError(None, "cannot read the registry %s (%s): start kvorn once without arguments to "
                               "register it again" % (path, e))
    try:
        clsid = registry["ProgID"][progid]["CLSID"]
        server = registry["CLSID"][clsid]["LocalServer"]
    except (KeyError, TypeError):
        raise KvornError(None, "%s is not registered in %s" % (progid, path))
    if not isinstance(server, str):
        raise KvornError(None, "%s is registered in %s without a server path" % (progid, path))
    return server


class Dispatch:
    """One task object, served by its own process."""

    def __init__(self, progid="Kvorn.Application", report=None, server=None):
        exe = server or resolve_progid(progid)
        args = [exe, "--automation"]
        if report is not None:
            args += ["--report", os.fspath(report)]
        try:
            proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                    encoding="utf-8", bufsize=1)
        except (OSError, ValueError) as e:
            raise KvornError(None, "cannot start the server %s: %s" % (exe, e))
        object.__setattr__(self, "_proc", proc)
        object.__setattr__(self, "_next_id", 0)
        object.__setattr__(self, "_ids", {})

    # ---- the protocol -------------------------------------------------------

    def _request(self, method, params=None, progress=None):
        proc = self._proc
        if proc.poll() is not None:
            raise KvornError(None, "the server has ended (status %s)" % proc.returncode)
        ident = self._next_id + 1
        object.__setattr__(self, "_next_id", ident)
        message = {"jsonrpc": "2.0", "id": ident, "method": method}
        if params is not None:
            message["params"] = params
        try:
            line = json.dumps(message, allow_nan=False, default=_plain_value)
        except ValueError:
            raise KvornError(-32602, "%s: NaN and infinite values cannot be sent (JSON has no such numbers)"
                             % method)
        except TypeError as e:
            raise KvornError(-32602, "%s: the arguments cannot be sent as JSON (%s)" % (method, e))
        try:
            proc.stdin.write(line + "\n")
            proc.stdin.flush()
        except (BrokenPipeError, OSError) as e:
            raise KvornError(None, "cannot send to the server: %s" % e)
        while True:
            try:
                line = proc.stdout.readline()
            except (OSError, ValueError) as e:  # a closed pipe, bytes that are not UTF-8
                raise KvornError(None, "cannot read the server's answer to %s: %s" % (method, e))
            if not line:
                raise KvornError(None, "the server ended without answering %s" % method)
            try:
                answer = json.loads(line)
            except (ValueError, RecursionError) as e:
                raise KvornError(None, "the server answered %s with a line that is not JSON (%s)" % (method, e))
            if not isinstance(answer, dict):
                raise KvornError(None, "the server answered %s with JSON that is not a message" % method)
            if "id" not in answer:  # a notification
                if answer.get("method") == "progress" and progress is not None:
                    progress(answer.get("params"))
                continue
            # An error without an id answers a request the server could not
            # read: with one request in flight, it is ours.
            if answer.get("id") != ident and not (answer.get("id") is None and "error" in answer):
                continue
            if "error" in answer:
                err = answer["error"]
                if not isinstance(err, dict):
                    raise KvornError(None, "the server answered %s with a malformed error: %r" % (method, err))
                raise KvornError(err.get("code"), err.get("message"), err.get("data"))
            return answer.get("result")

    def _dispid(self, name):
        key = name.lower()
        ids = self._ids
        if key not in ids:
            result = self._request("names", {"names": [name]})
            if not (isinstance(result, list) and len(result) == 1 and isinstance(result[0], int)):
                raise KvornError(None, "the server answered names with %r, not one identifier" % (result,))
            ids[key] = result[0]
        return ids[key]

    # ---- late binding by name ----------------------------------------------

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        dispid = self._dispid(name)
        if dispid <= _LAST_PROPERTY or _FIRST_LATE_PROPERTY <= dispid <= _LAST_LATE_PROPERTY:
            return self._request("get", {"dispid": dispid})

        def operation(*args, progress=None):
            return self._request("call", {"dispid": dispid, "args": list(args)}, progress=progress)

        operation.__name__ = name
        return operation

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        self._request("put", {"dispid": self._dispid(name), "value": value})

    def get(self, name):
        return self._request("get", {"name": name})

    def put(self, name, value):
        self._request("put", {"name": name, "value": value})

    def call(self, name, *args, progress=None):
        return self._request("call", {"name": name, "args": list(args)}, progress=progress)

    # ---- whole arrays and results -------------------------------------------

    def set_array(self, name, values):
        """Sets the whole array `name` ("Prop", "Beta", ...) in one request from
        a list (a vector), a list of rows (a matrix) or an array with
        tolist(). The array must be allocated with its current dimensions;
        a shape that does not match is refused and nothing is stored."""
        self._request("call", {"name": "SetArray", "args": [name, values]})

    def get_array(self, name):
        """The whole array `name` in its current shape: a list for a vector, a
        list of rows for a matrix."""
        return self._request("call", {"name": "GetArray", "args": [name]})

    def results(self):
        """The results document of the last Run, as a dict (the same as the
        results file that `kvorn run` writes)."""
        return self._request("call", {"name": "Results", "args": []})

    # ---- lifetime ------------------------------------------------------------

    def release(self):
        """Releases the task object; the server process ends."""
        proc = self._proc
        if proc.poll() is None:
            try:
                self._request("release")
            except KvornError:
                pass
            try:
                proc.stdin.close()
            except OSError:
                pass
        proc.wait()
        try:
            proc.stdout.close()
        except OSError:
            pass
        return proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False


def _absolute_csv_paths(value, base):
    """The task with every data file reference ({"csv": file, ...}) made
    absolute against `base`."""
    if isinstance(value, dict):
        out = {k: _absolute_csv_paths(v, base) for k, v in value.items()}
        if isinstance(value.get("csv"), str):
            out["csv"] = os.path.join(base, value["csv"])
        return out
    if isinstance(value, list):
        return [_absolute_csv_paths(v, base) for v in value]
    return value


# Exit statuses of `kvorn run` after which a results file holds a finished
# fit: success, the report could not be saved, the fit failed.
_EXIT_OK, _EXIT_REPORT_FAILED, _EXIT_FIT_FAILED = 0, 3, 4


class FitResults(dict):
    """The results document of a fit (the same dict as the results file of
    `kvorn run`), with its verdict beside it:

    exit_status  the status `kvorn run` ended with: 0 success, 3 the report
                 could not be saved (the results are whole), 4 the fit failed
                 (the results say why)
    status       the outcome: "success", "not converged" or "failed"
    converged    the minimiser stopped at what looks like a minimum
    usable       the status is "success": the constants can be used as they are
    message      what the program said about a failure, "" after a success
    report       the report workbook written, or None when it was not kept
    """

    def __init__(self, document, exit_status=0, message="", report=None):
        super().__init__(document)
        outcome = document.get("outcome") if isinstance(document.get("outcome"), dict) else {}
        self.exit_status = exit_status
        self.status = outcome.get("status")
        self.converged = bool(outcome.get("converged"))
        self.usable = self.status == "success"
        self.message = message
        self.report = report


def _program_message(stderr, status):
    message = stderr.strip() or "kvorn run ended with status %d" % status
    lines = [l[len("kvorn: error: "):] if l.startswith("kvorn: error: ") else l for l in message.splitlines()]
    return "\n".join(lines)


def _executable(path):
    return path is not None and os.path.isfile(path) and os.access(path, os.X_OK)


def find_program(progid="Kvorn.Application"):
    """The kvorn program fit() runs: the server registered for `progid` when
    the registry names one that exists, else the program of the build tree
    beside this client (build/kvorn of the source tree), else `kvorn` on the
    PATH. Raises KvornError (code None) saying where it looked."""
    looked = []
    try:
        registered = resolve_progid(progid)
        if _executable(registered):
            return registered
        looked.append("the registered server %s (not an executable file)" % registered)
    except KvornError as e:
        looked.append(e.message)
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(here, os.pardir, os.pardir, "build", "kvorn")
    if _executable(built):
        return os.path.normpath(built)
    looked.append("no program at %s" % os.path.normpath(built))
    on_path = shutil.which("kvorn")
    if on_path:
        return on_path
    looked.append("no kvorn on the PATH")
    raise KvornError(None, "cannot find the kvorn program: " + "; ".join(looked))


def fit(task, report=None, progid="Kvorn.Application", server=None, base=None):
    """Fits a task in one call and returns its results (a FitResults dict).

    `task` is a task file's path or a task as a dict (the task-file form;
    lists or numpy arrays; CSV references relative to `base`, by default the
    current folder). The report goes to `report` when given; otherwise no
    workbook is written (kvorn run --no-workbook). The program is `server`
    when given, else the one find_program() finds (no registration needed).

    A fit that failed (exit status 4) or did not converge comes back as data
    with its status: check res.usable (or res.status, res.message) before
    using the constants. When the report could not be saved (exit status 3)
    the results come back with a warning. Raises KvornError (code None, with
    the program's message and exit_status) only when nothing was fitted: a
    refused task, a program that cannot be started or that died."""
    exe = server or find_program(progid)
    with tempfile.TemporaryDirectory(prefix="kvorn-fit-") as folder:
        if isinstance(task, (str, os.PathLike)):
            task_path = os.fspath(task)
        else:
            task_path = os.path.join(folder, "task.json")
            plain = _absolute_csv_paths(json.loads(json.dumps(task, allow_nan=False, default=_plain_value)),
                                        os.path.abspath(base or os.getcwd()))
            with open(task_path, "w", encoding="utf-8") as f:
                json.dump(plain, f)
        results_path = os.path.join(folder, "results.json")
        # Without a report path no workbook is written at all.
        outputs = ["-o", os.fspath(report)] if report is not None else ["--no-workbook"]
        try:
            done = subprocess.run([exe, "run", task_path, *outputs, "--json", results_path, "--quiet"],
                                  capture_output=True, text=True, encoding="utf-8")
        except (OSError, ValueError) as e:
            raise KvornError(None, "cannot start the program %s: %s" % (exe, e))
        status = done.returncode
        message = "" if status == _EXIT_OK else _program_message(done.stderr, status)
        document = None
        if status in (_EXIT_OK, _EXIT_REPORT_FAILED, _EXIT_FIT_FAILED):
            try:
                with open(results_path, encoding="utf-8") as f:
                    document = json.load(f)
            except (OSError, ValueError) as e:
                if status == _EXIT_OK:
                    message = "kvorn run succeeded but its results file %s cannot be read: %s" % (results_path, e)
                    status = None
        if not isinstance(document, dict):
            if status is not None and status < 0:
                message = "kvorn run was ended by signal %d" % -status
            error = KvornError(None, message)
            error.exit_status = status
            raise error
        if status == _EXIT_REPORT_FAILED:
            warnings.warn("kvorn fit: the report was not saved (%s); the results are whole" % message,
                          RuntimeWarning, stacklevel=2)
        kept = os.fspath(report) if report is not None and status != _EXIT_REPORT_FAILED else None
        return FitResults(document, status, message, kept)
