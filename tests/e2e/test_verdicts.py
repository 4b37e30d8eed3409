"""The verdict of a fit against what the data hold: a right answer is never
called a failure (a titration's first point without titrant), and a wrong or
empty one never success."""

import json
import math
import random
import subprocess

import pytest


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


# ---- exact data ------------------------------------------------------------------

def solve_point(V, log_beta, totals, free=None):
    """Species concentrations of one point by Newton's method on the log free
    concentrations. A component of total 0 that no species holds negatively is
    left out with every species that holds it (they are 0); free maps a
    component index to its given free concentration."""
    free = free or {}
    s, m = len(V), len(V[0])
    gone = {a for a in range(m) if a not in free and totals[a] == 0 and all(V[j][a] >= 0 for j in range(s))}
    present = [j for j in range(s) if all(V[j][a] == 0 for a in gone)]
    active = [a for a in range(m) if a not in gone and a not in free]
    lnx = {a: math.log(max(totals[a], 1e-30) * 0.5 if totals[a] > 0 else 1e-7) for a in active}
    for a, value in free.items():
        lnx[a] = math.log(value)

    def conc():
        c = [0.0] * s
        for j in present:
            c[j] = math.exp(log_beta[j] * math.log(10) + sum(V[j][a] * lnx[a] for a in lnx))
        return c

    for _ in range(500):
        c = conc()
        F = [sum(V[j][a] * c[j] for j in present) - totals[a] for a in active]
        scale = max([abs(t) for t in totals] + [1e-300])
        if all(abs(f) <= 1e-13 * scale for f in F):
            return c
        J = [[sum(V[j][a] * V[j][b] * c[j] for j in present) for b in active] for a in active]
        step = gauss(J, F)
        for k, a in enumerate(active):
            lnx[a] -= max(-2.0, min(2.0, step[k]))
    raise RuntimeError("the data's mass balances did not converge")


def gauss(A, b):
    n = len(b)
    A = [row[:] + [b[i]] for i, row in enumerate(A)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(A[r][c]))
        A[c], A[p] = A[p], A[c]
        for r in range(c + 1, n):
            f = A[r][c] / A[c][c]
            for k in range(c, n + 1):
                A[r][k] -= f * A[c][k]
    x = [0.0] * n
    for c in reversed(range(n)):
        x[c] = (A[c][n] - sum(A[c][k] * x[k] for k in range(c + 1, n))) / A[c][c]
    return x


def raw_task(V, log_beta, TC, absorbing, start, method, free=None, seed=5, noise=2e-4):
    """A raw task whose property is made from the exact concentrations, four
    channels, the refined species those with a start value."""
    free = free or []
    rng = random.Random(seed)
    s, l = len(V), 4
    eps = [[(0.0 if j not in absorbing else 1000.0 * (1 + ((j * 7 + c * 3) % 5))) for c in range(l)]
           for j in range(s)]
    prop = []
    for row in TC:
        c = solve_point(V, log_beta, row, {a: row[a] for a in free})
        prop.append([sum(c[j] * eps[j][k] for j in range(s)) + rng.gauss(0, noise) for k in range(l)])
    uc = sorted(start)
    task = {"IterMax": 100, "Method": method, "V": V,
            "Beta": [start.get(j, log_beta[j]) for j in range(s)], "UC": uc, "UP": sorted(absorbing),
            "TC": TC, "Prop": prop, "Part": [[0.0] * l for _ in range(s)]}
    if free:
        task["UV"] = free
    return task


def fit(kvorn_bin, tmp_path, task, name="task", quiet=True):
    path = tmp_path / (name + ".json")
    path.write_text(json.dumps(task))
    done = run([kvorn_bin, "run", str(path), "-o", str(tmp_path / (name + ".xlsx"))] + (["--quiet"] if quiet else []))
    results = tmp_path / (name + ".results.json")
    return done, (json.loads(results.read_text()) if results.exists() else None)


HOST = 5e-5
GUESTS = [0, 2e-5, 5e-5, 1e-4, 2e-4, 4e-4, 8e-4]
ONE_TO_TWO = ([[1, 0], [0, 1], [1, 1], [1, 2]], [0, 0, 4.6, 8.1])
TWO_TO_ONE = ([[1, 0], [0, 1], [1, 1], [2, 1]], [0, 0, 4.2, 8.9])


def zero_total_cases():
    V11, b11 = [[1, 0], [0, 1], [1, 1]], [0, 0, 4.2]
    acid = [[1, 0], [0, 1], [1, 1], [1, 2], [0, -1]]  # A, H, HA, H2A, OH
    pH = [None, 2.0, 3.0, 4.0, 5.0, 7.0, 9.0, 10.0, 11.0]
    return [
        ("1:1, first point without guest", V11, b11, [[HOST, g] for g in GUESTS], {0, 2}, {2: 3.6}, []),
        ("1:2, first point without guest", *ONE_TO_TWO, [[HOST, g] for g in GUESTS], {0, 2, 3}, {2: 4.0, 3: 7.5}, []),
        ("2:1, first point without guest", *TWO_TO_ONE, [[2e-4, g] for g in [0] + [x * 2 for x in GUESTS[1:]]],
         {0, 2, 3}, {2: 3.8, 3: 8.3}, []),
        ("2:1, host titrated into the guest", *TWO_TO_ONE, [[h, 1e-4] for h in [0] + [x * 2 for x in GUESTS[1:]]],
         {1, 2, 3}, {2: 3.8, 3: 8.3}, []),
        # The acid's blank first, then the acid at each pH (the free proton given).
        ("pH titration, blank without the acid", acid, [0, 0, 9.5, 13.7, -13.8],
         [[0 if p is None else 1e-3, 10 ** -(p or 7.0)] for p in pH], {0, 2, 3}, {2: 9.0, 3: 13.0}, [1]),
    ]


@pytest.mark.parametrize("method", [0, 1], ids=["Newton", "GaussNewton"])
@pytest.mark.parametrize("case", zero_total_cases(), ids=lambda c: c[0])
def test_a_first_point_without_a_component_fits_to_the_truth(kvorn_bin, tmp_path, case, method):
    name, V, log_beta, TC, absorbing, start, free = case
    task = raw_task(V, log_beta, TC, absorbing, start, method, free)
    done, res = fit(kvorn_bin, tmp_path, task)
    assert done.returncode == 0, done.stdout + done.stderr
    assert res["outcome"]["status"] == "success"
    for c in res["constants"]:
        assert abs(c["log_beta"] - log_beta[c["species"]]) < max(5 * c["sd"], 2e-3), c
    # The species holding the absent component are exactly 0 at that point.
    zero = [a for a in range(len(V[0])) if a not in free and TC[0][a] == 0]
    row = res["concentrations"][0] if isinstance(res["concentrations"][0], list) else None
    if row is not None:
        for j, formula in enumerate(V):
            if any(formula[a] > 0 for a in zero):
                assert row[j] == 0.0


@pytest.mark.parametrize("act,vol", [(1, 0), (0, 1), (1, 1)], ids=["activity", "volume", "both"])
def test_corrections_at_a_point_without_guest(kvorn_bin, tmp_path, act, vol):
    V, log_beta = ONE_TO_TWO
    task = raw_task(V, log_beta, [[HOST, g] for g in GUESTS], {0, 2, 3}, {2: 4.0, 3: 7.5}, 0)
    if act:
        task.update({"Act": 1, "Pa": 1.17, "Pb": 1.6, "Charge": [1, -1, 0, -1]})
    if vol:
        task.update({"Vol": [[1.0 + 0.02 * i] + [0.0] * 3 for i in range(len(GUESTS))], "Face": [2, 1, 1, 1]})
    done, res = fit(kvorn_bin, tmp_path, task)
    assert done.returncode == 0, done.stdout + done.stderr
    assert res["outcome"]["status"] == "success"
    # The exact zero is the limit of a vanishing guest: the same constants
    # as with a guest total of 1e-30 mol/l at the first point.
    task["TC"][0][1] = 1e-30
    near, res_near = fit(kvorn_bin, tmp_path, task, "near")
    assert near.returncode == 0, near.stdout + near.stderr
    for a, b in zip(res["constants"], res_near["constants"]):
        assert a["log_beta"] == pytest.approx(b["log_beta"], abs=1e-7)
        assert a["sd"] == pytest.approx(b["sd"], rel=1e-5)


def test_a_protocol_from_the_bare_cell(kvorn_bin, tmp_path):
    """The cell holds nothing at first (a spectrum of the solvent), then the
    host stock is added, then the guest stock: no component at point 0, no
    guest at point 1."""
    V, log_beta = ONE_TO_TWO
    host_added = [0.0] + [0.5] * 8
    guest_added = [0.0, 0.0, 0.005, 0.01, 0.02, 0.04, 0.08, 0.16, 0.3]
    rng = random.Random(3)
    eps = {"H": [9000, 3000, 1000, 500], "HG": [2000, 8000, 3000, 700], "HG2": [1000, 2000, 9000, 4000]}
    rows = []
    for h, g in zip(host_added, guest_added):
        vol = 2.0 + h + g
        totals = [h * 2e-4 / vol, g * 2e-3 / vol]
        c = solve_point(V, log_beta, totals)
        rows.append([c[0] * eps["H"][k] + c[2] * eps["HG"][k] + c[3] * eps["HG2"][k] + rng.gauss(0, 2e-4)
                     for k in range(4)])
    for method in (0, 1):
        task = {
            "IterMax": 100, "Method": method, "components": ["H", "G"],
            "species": [{"name": "H", "spectrum": "fitted"}, {"name": "G", "spectrum": "zero"},
                        {"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4.0},
                        {"name": "HG2", "formula": {"H": 1, "G": 2}, "log_beta": 7.5}],
            "titrations": [{"cell": {"volume": 2.0, "totals": {}},
                            "titrants": [{"name": "host stock", "totals": {"H": 2e-4}, "added": host_added},
                                         {"name": "guest stock", "totals": {"G": 2e-3}, "added": guest_added}],
                            "volumes": "cumulative", "spectra": rows}]}
        done, res = fit(kvorn_bin, tmp_path, task, "bare%d" % method)
        assert done.returncode == 0, done.stdout + done.stderr
        assert res["outcome"]["status"] == "success"
        for c in res["constants"]:
            assert abs(c["log_beta"] - log_beta[c["species"]]) < 5 * c["sd"], c


# ---- wrong answers are never a success ---------------------------------------------

def one_to_one(method=0):
    V, log_beta = [[1, 0], [0, 1], [1, 1]], [0, 0, 4.2]
    return raw_task(V, log_beta, [[HOST, g] for g in [1e-5, 3e-5, 6e-5, 1e-4, 2e-4, 4e-4, 8e-4, 1.6e-3]],
                    {0, 2}, {2: 3.6}, method)


def weights_on(task, points):
    task["W"] = [[1.0 if i in points else 0.0 for _ in row] for i, row in enumerate(task["Prop"])]
    return task


@pytest.mark.parametrize("method", [0, 1], ids=["Newton", "GaussNewton"])
def test_rows_of_weight_0_count_for_nothing(kvorn_bin, tmp_path, method):
    """Measurements of weight 0 are as if left out: the same constants and
    standard deviations as the task without those points."""
    task = weights_on(one_to_one(method), {0, 1, 2, 4, 5, 7})
    done, res = fit(kvorn_bin, tmp_path, task, "weighted")
    assert done.returncode == 0, done.stdout + done.stderr
    cut = one_to_one(method)
    for key in ("TC", "Prop"):
        cut[key] = [row for i, row in enumerate(cut[key]) if i not in (3, 6)]
    done, res_cut = fit(kvorn_bin, tmp_path, cut, "cut")
    assert done.returncode == 0, done.stdout + done.stderr
    assert res["statistics"]["df"] == res_cut["statistics"]["df"]
    for a, b in zip(res["constants"], res_cut["constants"]):
        assert a["log_beta"] == pytest.approx(b["log_beta"], abs=1e-9)
        assert a["sd"] == pytest.approx(b["sd"], rel=1e-6)


@pytest.mark.parametrize("points", [{0}, {2, 5}], ids=["one point", "two points"])
def test_fewer_weighted_measurements_than_unknowns_are_refused(kvorn_bin, tmp_path, points):
    done, res = fit(kvorn_bin, tmp_path, weights_on(one_to_one(), points))
    assert done.returncode == 2, done.stdout + done.stderr
    assert "fewer weighted measurements than unknowns" in done.stderr
    assert res is None and done.stdout == ""


@pytest.mark.parametrize("row,words", [([-1, 1], "not a positive number"), ([1e308, 1], "not a positive number")],
                         ids=["negative variance", "coefficient 1e308"])
def test_a_constant_the_data_leave_open_is_no_success(kvorn_bin, tmp_path, row, words):
    task = one_to_one()
    task["V"][2] = row
    done, res = fit(kvorn_bin, tmp_path, task, quiet=False)
    assert done.returncode == 4, done.stdout + done.stderr
    first = done.stdout.splitlines()[0]
    assert first.startswith("The fit failed: the variance of log β(species 2)") and words in first, first
    assert res["outcome"]["status"] == "failed" and words in res["outcome"]["failure"]
    assert "Success" not in done.stdout
    # The minimiser ended normally; the progress announces the verdict only
    # once the variances have been judged, so it never says "Success" first.
    assert "Failed" in done.stderr and "Success" not in done.stderr, done.stderr


def weak_one_to_one(log_beta, method):
    """A 1:1 complex whose constant is weak beside the totals: at log β -1 the
    complex is never seen; at 1.0 and 1.5 barely."""
    V = [[1, 0], [0, 1], [1, 1]]
    return raw_task(V, [0, 0, log_beta], [[HOST, g] for g in [0, 1e-4, 2e-4, 4e-4, 8e-4, 1.6e-3, 3.2e-3]],
                    {0, 2}, {2: log_beta + 0.5}, method)


@pytest.mark.parametrize("method", [0, 1, 2], ids=["Newton", "GaussNewton", "TrustRegion"])
@pytest.mark.parametrize("log_beta,determined", [(-1.0, False), (1.0, True), (1.5, True)],
                         ids=["never seen", "sd 0.6", "sd 0.2"])
def test_a_single_constant_with_a_standard_deviation_above_a_log_unit_is_no_success(kvorn_bin, tmp_path, log_beta,
                                                                                     determined, method):
    """One refined constant has no eigenvalue ratio to fall below its limit:
    a standard deviation of hundreds of log units is still a constant the
    data leave open, as the determinability says, while one of a fraction of
    a log unit is a result."""
    done, res = fit(kvorn_bin, tmp_path, weak_one_to_one(log_beta, method), quiet=False)
    c = res["constants"][0]
    if determined:
        assert done.returncode == 0, done.stdout + done.stderr
        assert res["outcome"]["status"] == "success" and res["determinability"]["all_determined"]
        assert 0.05 < c["sd"] < 1.0 and abs(c["log_beta"] - log_beta) < 3 * c["sd"], c
        return
    assert done.returncode == 4, done.stdout + done.stderr
    assert res["outcome"]["status"] == "failed"
    assert done.stdout.splitlines()[0].startswith("The fit failed: ")
    assert "Success" not in done.stdout and not res["determinability"]["all_determined"]
    assert "Success" not in done.stderr, done.stderr


@pytest.mark.parametrize("method", [0, 1, 2], ids=["Newton", "GaussNewton", "TrustRegion"])
@pytest.mark.parametrize("reading", [(4, 3, 1.0), (6, 3, 0.3), (3, 0, 1.0)],
                         ids=["last channel, 5000 sd", "last channel, 1500 sd", "first channel, 5000 sd"])
def test_the_robust_criterion_sets_one_gross_reading_aside(kvorn_bin, tmp_path, reading, method):
    """One reading typed wrong (a digit off): with Metric 1 every method
    converges to the constant the other readings give (the fit with that
    reading at weight 0), with a positive standard deviation, and says
    success."""
    point, channel, shift = reading
    without = one_to_one(method)
    without["W"] = [[0.0 if (i, c) == (point, channel) else 1.0 for c in range(len(row))]
                    for i, row in enumerate(without["Prop"])]
    done, reference = fit(kvorn_bin, tmp_path, without, "without")
    assert done.returncode == 0, done.stdout + done.stderr
    ref = reference["constants"][0]
    task = one_to_one(method)
    task["Metric"] = 1
    task["Prop"][point][channel] += shift
    done, res = fit(kvorn_bin, tmp_path, task, "robust")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Converged after "), done.stdout.splitlines()[0]
    assert res["outcome"]["status"] == "success"
    c = res["constants"][0]
    assert 0 < c["sd"] < 0.01 and abs(c["log_beta"] - ref["log_beta"]) < 3 * ref["sd"], (c, ref)


def test_a_cross_validation_whose_fits_failed_says_which(kvorn_bin, tmp_path):
    task = one_to_one()
    task.update({"Cross": 1, "IterMax": 0})
    task["Beta"][2] = 400.0  # no equilibrium can be solved at this constant
    done, res = fit(kvorn_bin, tmp_path, task)
    assert done.returncode == 4, done.stdout + done.stderr
    first = done.stdout.splitlines()[0]
    assert first.startswith("The fit failed: the fit without point 0 failed: the equilibrium of point"), first
    assert "so did 7 other fit(s), without point(s) 1, 2, 3, 4, 5, 6, 7" in first
    assert res["outcome"]["status"] == "failed"
    assert res["outcome"]["failure"].startswith("the fit without point 0 failed")


# ---- a stepwise constant is labelled as what it is ----------------------------------------

def stepwise_task(method, refine=True, log_beta_hg2=7.5):
    V, log_beta = ONE_TO_TWO
    TC = [[HOST, g] for g in GUESTS]
    raw = raw_task(V, log_beta, TC, {0, 2, 3}, {2: 4.0, 3: 7.5}, method)
    hg2 = {"name": "HG2", "formula": {"H": 1, "G": 2}, "log_beta": log_beta_hg2}
    if not refine:
        hg2["refine"] = False
    return {"IterMax": 100, "Method": method, "components": ["H", "G"],
            "species": [{"name": "H", "spectrum": "fitted"}, {"name": "G", "spectrum": "zero"},
                        {"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4.0}, hg2],
            "constraints": [{"stepwise": "HG2", "from": "HG"}],
            "titrations": [{"totals": {"H": [r[0] for r in TC], "G": [r[1] for r in TC]}, "spectra": raw["Prop"]}]}


@pytest.mark.parametrize("method", [0, 1], ids=["Newton", "GaussNewton"])
def test_a_stepwise_constant_is_written_as_the_overall_one_and_its_parameter(kvorn_bin, tmp_path, method):
    done, res = fit(kvorn_bin, tmp_path, stepwise_task(method))
    assert done.returncode == 0, done.stdout + done.stderr
    hg, hg2 = res["constants"]
    assert hg["parameter"]["kind"] == "overall" and hg["parameter"]["value"] == hg["log_beta"]
    assert hg2["parameter"]["kind"] == "stepwise" and hg2["parameter"]["from"] == 2
    # log_beta and K are the overall constant of HG2, the parameter log K2.
    assert hg2["log_beta"] == pytest.approx(8.1, abs=5 * hg2["sd"] + 1e-3)
    assert hg2["parameter"]["value"] == pytest.approx(hg2["log_beta"] - hg["log_beta"], abs=1e-12)
    assert hg2["K"] == pytest.approx(10 ** hg2["log_beta"]) and hg2["K_unit"] == "M^-2"
    assert hg2["parameter"]["K_unit"] == "M^-1"
    assert res["log_beta"][3] == hg2["log_beta"]
    # The overall sd holds the covariance of both parameters.
    cov = res["covariance"]
    assert hg2["sd"] == pytest.approx((cov[0][0] + 2 * cov[0][1] + cov[1][1]) ** 0.5, rel=1e-9)
    assert "stepwise log K (HG2 from HG) = " in done.stdout and "overall log β = " in done.stdout


def test_refine_false_holds_a_stepwise_constant(kvorn_bin, tmp_path):
    done, res = fit(kvorn_bin, tmp_path, stepwise_task(1, refine=False, log_beta_hg2=7.5), "fixed")
    assert done.returncode == 0, done.stdout + done.stderr
    hg, hg2 = res["constants"]
    assert hg2["parameter"]["kind"] == "none"
    # log K2 stays at 7.5 - 4.0, the difference of the given constants.
    assert hg2["log_beta"] - hg["log_beta"] == pytest.approx(3.5, abs=1e-12)
    assert hg2["sd"] == pytest.approx(hg["sd"], rel=1e-12)
    done, _ = fit(kvorn_bin, tmp_path, stepwise_task(0, refine=False), "newton")
    assert done.returncode == 2 and '"stepwise" with "refine": false' in done.stderr


# ---- compare never prefers a failed fit, nor one of two equal models ---------------------

def compare(kvorn_bin, tmp_path, tasks):
    paths = []
    for name, task in tasks:
        path = tmp_path / name
        path.write_text(json.dumps(task))
        paths.append(str(path))
    done = run([kvorn_bin, "compare", *paths, "-o", str(tmp_path / "cmp.xlsx"), "--quiet", "--no-loo"])
    results = tmp_path / "cmp.json"
    return done, paths, (json.loads(results.read_text())["comparison"] if results.exists() else None)


def test_compare_verdicts(kvorn_bin, tmp_path):
    good = one_to_one()
    done, (a, b), res = compare(kvorn_bin, tmp_path, [("a.json", good), ("b.json", good)])
    assert done.returncode == 0, done.stderr
    assert res["preferred"] is None
    assert res["verdict"] == "no preference: %s and %s have equal AICc and BIC" % (a, b)

    failing = one_to_one()
    failing["V"][2] = [-1, 1]  # a negative variance: the fit fails
    done, (a, b), res = compare(kvorn_bin, tmp_path, [("a.json", failing), ("b.json", good)])
    assert res["preferred"] == b
    assert res["verdict"].startswith("prefer %s: " % b)
    assert "not considered: %s (its fit failed: the variance of" % a in res["verdict"]

    stopped = one_to_one()
    stopped["IterMax"] = 1
    done, (a, b), res = compare(kvorn_bin, tmp_path, [("a.json", failing), ("b.json", stopped)])
    assert res["preferred"] is None
    assert res["verdict"].startswith("no preference: no model's fit succeeded; not considered: " + a)
    assert b + " (its fit did not converge)" in res["verdict"]
