"""KVORN.SPECIATION: the equilibrium concentrations of every species at
every point, for given stoichiometry, log formation constants and totals,
with no fit.

The task object computes them without refining anything: no refined
constants (sv = 0), no fitted intensity factors (svl = 0), IterMax 0 and one
channel of placeholder measurements; its Run solves the equilibrium of every
point at the given constants, and the results' "concentrations" are the
answer (the same numbers a fit's results file gives at its constants).
"""

import os
import shutil
import tempfile
import threading
from collections import OrderedDict

import kvorn_client

_cache = OrderedDict()
_cache_lock = threading.Lock()
_CACHE_SIZE = 64


class ArgumentError(ValueError):
    pass


def _numbers(rows, what):
    out = []
    for r, row in enumerate(rows):
        line = []
        for c, v in enumerate(row):
            if isinstance(v, bool) or not isinstance(v, (int, float)):
                text = "is empty" if v in (None, "") else 'holds "%s"' % v
                raise ArgumentError("%s: row %d, column %d of the range %s; a number is needed there"
                                    % (what, r + 1, c + 1, text))
            line.append(float(v))
        out.append(line)
    if not out or not out[0]:
        raise ArgumentError("%s: the range is empty" % what)
    return out


def concentrations(stoichiometry, log_beta, totals):
    """Rows of concentrations (points x species). Raises ArgumentError for
    bad arguments and kvorn_client.KvornError when the server refuses them
    or the equilibrium cannot be solved."""
    v = _numbers(stoichiometry, "the stoichiometry")
    b = [x for row in _numbers(log_beta, "the log beta") for x in row]
    tc = _numbers(totals, "the totals")
    s, m, n = len(v), len(v[0]), len(tc)
    if len(b) != s:
        raise ArgumentError("the log beta range holds %d values; expected one per species (%d rows of the "
                            "stoichiometry)" % (len(b), s))
    if any(len(row) != m for row in tc):
        raise ArgumentError("the totals range has %d columns; expected one per component (%d columns of the "
                            "stoichiometry)" % (len(tc[0]), m))
    key = repr((v, b, tc))
    with _cache_lock:
        if key in _cache:
            _cache.move_to_end(key)
            return _cache[key]
    result = _solve(v, b, tc, s, m, n)
    with _cache_lock:
        _cache[key] = result
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
    return result


def _solve(v, b, tc, s, m, n):
    folder = tempfile.mkdtemp(prefix="kvorn-speciation-")
    try:
        with kvorn_client.Dispatch("Kvorn.Application", report=os.path.join(folder, "speciation.xlsx")) as task:
            task.s, task.m, task.n, task.l = s, m, n, 1
            task.sv, task.svl, task.su = 0, 0, 0
            task.IterMax = 0
            for name in ("V", "Beta", "TC", "Prop", "W", "Part"):
                task.call("Alloc" + name)
            task.set_array("V", v)
            task.set_array("Beta", b)
            task.set_array("TC", tc)
            task.set_array("Prop", [[1.0]] * n)
            task.set_array("W", [[1.0]] * n)
            try:
                task.Run()
            except kvorn_client.KvornError as e:
                reason = (e.data or {}).get("reason", "") if e.code == -32003 else None
                if reason is None or "equilibrium" in reason:
                    raise
            return task.results()["concentrations"]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
