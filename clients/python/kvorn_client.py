"""A client for the Kvorn automation server (standard library only).

    from kvorn_client import Dispatch
    with Dispatch("Kvorn.Application", report="fit.xlsx") as task:
        task.s = 4                 # property put, name matched without case
        task.AllocV()              # operation
        task.SetElemV(0, 0, 1.0)
        task.Run(progress=print)   # progress notifications are optional

Each Dispatch starts one server process (`LocalServer --automation`, found
through the per-user registry file) and talks JSON-RPC 2.0 to it over its
standard input and output, one message per line. Server errors raise
KvornError, which carries the JSON-RPC code, message and data; so does
anything that goes wrong with the connection (code None), never a bare
exception from the pipe or the JSON.
"""

import json
import os
import subprocess

__all__ = ["Dispatch", "KvornError", "registry_path", "resolve_progid"]

# Members 1 to 29 are properties, 30 to 58 operations.
_LAST_PROPERTY = 29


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
            line = json.dumps(message, allow_nan=False)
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
        if dispid <= _LAST_PROPERTY:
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
