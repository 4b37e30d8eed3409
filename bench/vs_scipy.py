#!/usr/bin/python3
"""Side-by-side benchmark: `kvorn run` against an independent variable-projection
fit written with scipy, on synthetic titrations of 4 components and 10 species
(6 refined constants, 4 fitted spectra) over a range of sizes.

Needs Debian's python3-scipy (which brings numpy and the reference LAPACK)
and GNU time (/usr/bin/time, Debian's package `time`) for the peak memory:

    sudo apt-get install python3-scipy time
    /usr/bin/python3 bench/vs_scipy.py --kvorn build/kvorn

For every size (points x wavelengths) it runs, alternating the sides,
`kvorn run --timings` with the Gauss-Newton, the Newton and the trust-region
method (and the trust region writing the results file only, --no-workbook)
and the scipy script, each as a process of its own, and prints the medians of

  - the CPU time (user + system) of the fit alone: kvorn's own `--timings`
    figure, the scipy script's process time around `least_squares`;
  - the CPU time and the peak resident memory of the whole process;
  - the ratios scipy / kvorn (above 1: kvorn is faster);
  - the evaluations per fit: kvorn's from its results file (every
    evaluation, the final one included, of them those of the criterion
    alone after "/"), scipy's function evaluations (nfev) and, after "/",
    its Jacobian evaluations (njev).

With --cv it also times kvorn's leave-one-out cross-validation on 1 and on 2
worker threads (wall time, since that is what the threads shorten) and checks
that both tables are identical.

Other uses:
    bench/vs_scipy.py make DIR --n 200 --l 300   writes a task into DIR
    bench/vs_scipy.py scipy DIR/task.json        runs the scipy fit on it
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SPECIES = ["A", "B", "C", "D", "AB", "AB2", "AC", "AD", "BC", "ABD"]
V = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1],
     [1, 1, 0, 0], [1, 2, 0, 0], [1, 0, 1, 0], [1, 0, 0, 1], [0, 1, 1, 0], [1, 1, 0, 1]]
LOG_BETA = [0.0, 0.0, 0.0, 0.0, 4.0, 7.5, 3.5, 3.0, 3.2, 6.5]
UC = [4, 5, 6, 7, 8, 9]      # the six refined constants
UP = [4, 5, 6, 9]            # the four fitted spectra (AB, AB2, AC, ABD)
START_OFFSET = [0.3, -0.3, 0.25, -0.2, 0.2, 0.3]
NOISE = 1e-3


def default_sizes():
    return [(25, 40), (50, 80), (100, 150), (200, 300), (100, 1000), (400, 600)]


# ---------------------------------------------------------------------------
# The task
# ---------------------------------------------------------------------------

def totals(n):
    import numpy as np
    t = np.linspace(0.0, 1.0, n)
    return np.column_stack([np.full(n, 1e-3), 3e-3 * t + 1e-5, 1e-3 * (1.0 - 0.6 * t), 5e-4 * (0.4 + t)])


def solve_conc(Vm, ln_beta, T, x=None, iters=200):
    """Species concentrations (n x s) from the totals T (n x m), Newton on the
    logarithms of the free concentrations, all points at once. x: start (n x m)."""
    import numpy as np
    if x is None:
        x = np.log(T * 0.5)
    for _ in range(iters):
        c = np.exp(ln_beta[None, :] + x @ Vm.T)
        F = c @ Vm - T
        if np.max(np.abs(F) / T) < 1e-13:
            break
        J = np.einsum("ja,jb,nj->nab", Vm, Vm, c)
        dx = np.linalg.solve(J, F[:, :, None])[:, :, 0]
        x = x - np.clip(dx, -2.0, 2.0)
    return np.exp(ln_beta[None, :] + x @ Vm.T), x


def band(l, centre, width, height):
    import numpy as np
    x = (np.arange(l) / max(l - 1, 1) - centre) / width
    return height * np.exp(-0.5 * x * x)


def make_task(folder, n, l, method=1, cross=0, seed=1):
    import numpy as np
    rng = np.random.default_rng(seed)
    Vm = np.array(V, dtype=float)
    T = totals(n)
    conc, _ = solve_conc(Vm, np.array(LOG_BETA) * np.log(10.0), T)
    part = np.zeros((len(SPECIES), l))
    part[4] = band(l, 0.25, 0.12, 3000.0)
    part[5] = band(l, 0.45, 0.12, 4500.0)
    part[6] = band(l, 0.65, 0.12, 2500.0)
    part[7] = band(l, 0.80, 0.10, 1500.0)   # known
    part[8] = band(l, 0.15, 0.10, 1200.0)   # known
    part[9] = band(l, 0.55, 0.15, 3500.0)
    prop = conc @ part + NOISE * rng.standard_normal((n, l))
    given = part.copy()
    given[UP] = 0.0
    os.makedirs(folder, exist_ok=True)
    np.savetxt(os.path.join(folder, "prop.csv"), prop, delimiter=",", fmt="%.17g")
    np.savetxt(os.path.join(folder, "part.csv"), given, delimiter=",", fmt="%.17g")
    np.savetxt(os.path.join(folder, "weights.csv"), np.ones((n, l)), delimiter=",", fmt="%g")
    beta = list(LOG_BETA)
    for k, j in enumerate(UC):
        beta[j] += START_OFFSET[k]
    task = {
        "description": "Benchmark titration: 4 components, 10 species, 6 refined constants, 4 fitted spectra",
        "s": len(SPECIES), "m": 4, "n": n, "l": l, "sv": len(UC), "svl": len(UP), "su": 0,
        "IterMax": 100, "Method": method, "Metric": 0, "Cross": cross,
        "V": V, "Beta": beta, "BPart": [0.0] * len(SPECIES), "UC": UC,
        "VC": [[1.0 if a == b else 0.0 for b in range(len(UC))] for a in range(len(UC))],
        "UP": UP, "TC": T.tolist(),
        "Prop": {"csv": "prop.csv"}, "Part": {"csv": "part.csv"}, "W": {"csv": "weights.csv"},
    }
    path = os.path.join(folder, "task.json")
    with open(path, "w") as f:
        json.dump(task, f)
    return path


# ---------------------------------------------------------------------------
# The scipy fit: variable projection with scipy.optimize.least_squares
# ---------------------------------------------------------------------------

def scipy_fit(task_path):
    import numpy as np
    from scipy.optimize import least_squares
    folder = os.path.dirname(os.path.abspath(task_path))
    with open(task_path) as f:
        task = json.load(f)
    prop = np.loadtxt(os.path.join(folder, task["Prop"]["csv"]), delimiter=",", ndmin=2)
    part = np.loadtxt(os.path.join(folder, task["Part"]["csv"]), delimiter=",", ndmin=2)
    Vm = np.array(task["V"], dtype=float)
    T = np.array(task["TC"], dtype=float)
    beta0 = np.array(task["Beta"], dtype=float)
    uc, up = task["UC"], task["UP"]
    known = [j for j in range(len(beta0)) if j not in up]
    state = {"x": None}

    def residuals(theta):
        lb = beta0.copy()
        lb[uc] = theta
        conc, state["x"] = solve_conc(Vm, lb * np.log(10.0), T, state["x"])
        rest = prop - conc[:, known] @ part[known]
        E = np.linalg.lstsq(conc[:, up], rest, rcond=None)[0]
        return (rest - conc[:, up] @ E).ravel()

    start = time.process_time()
    fit = least_squares(residuals, beta0[uc], method="trf", x_scale=1.0)
    cpu = time.process_time() - start
    sys.stderr.write("scipy-fit %.6f s CPU, %d evaluations, %d jacobians\n" % (cpu, fit.nfev, fit.njev or 0))
    sys.stdout.write("log beta: %s\n" % " ".join("%.4f" % v for v in fit.x))


# ---------------------------------------------------------------------------
# Measuring
# ---------------------------------------------------------------------------

def run_measured(cmd):
    """Runs cmd under /usr/bin/time (so that the peak memory is that of the
    program alone, not of a fork of this script); returns (CPU seconds of the
    process, peak RSS in MB, stderr text of the program)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as stats:
        proc = subprocess.run(["/usr/bin/time", "-q", "-o", stats.name, "-f", "%U %S %M"] + cmd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), proc.returncode, proc.stderr))
        user, system, peak_kb = stats.read().split()[-3:]
    return float(user) + float(system), float(peak_kb) / 1024.0, proc.stderr


def kvorn_fit_cpu(err):
    for line in err.splitlines():
        if line.startswith("timings:"):
            return float(line.split(" fit ")[1].split(" s CPU")[0])
    raise RuntimeError("no timings line in kvorn's output: " + err)


def scipy_fit_cpu(err):
    for line in err.splitlines():
        if line.startswith("scipy-fit "):
            return float(line.split()[1])
    raise RuntimeError("no scipy-fit line: " + err)


def scipy_evaluations(err):
    for line in err.splitlines():
        if line.startswith("scipy-fit "):
            words = line.replace(",", "").split()
            return "%s/%s" % (words[4], words[6])
    raise RuntimeError("no scipy-fit line: " + err)


def kvorn_evaluations(results_path):
    with open(results_path) as f:
        outcome = json.load(f)["outcome"]
    return "%d/%d" % (outcome["evaluations"], outcome["criterion_only_evaluations"])


def run_wall(cmd):
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def bench(args):
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes] if args.sizes else default_sizes()
    print("load average: %s" % " ".join("%.2f" % v for v in os.getloadavg()))
    header = ("%-9s %-17s %9s %9s %9s %9s %8s %7s" %
              ("n x l", "side", "fit CPU", "proc CPU", "peak MB", "fit x", "proc x", "evals"))
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as tmp:
        for n, l in sizes:
            folder = os.path.join(tmp, "%dx%d" % (n, l))
            tasks = {m: make_task(os.path.join(folder, "m%d" % m), n, l, method=m) for m in (1, 0, 2)}
            out = os.path.join(folder, "report.xlsx")
            results = os.path.join(folder, "report.results.json")

            def kvorn(method, workbook=True):
                target = ["-o", out] if workbook else ["--no-workbook", "--json", results]
                return ["kvorn", [args.kvorn, "run", tasks[method]] + target + ["--quiet", "--timings"]]

            sides = {
                "kvorn GN": kvorn(1),
                "kvorn Newton": kvorn(0),
                "kvorn TR": kvorn(2),
                "kvorn TR results": kvorn(2, workbook=False),
                "scipy": ["scipy", [sys.executable, os.path.abspath(__file__), "scipy", tasks[1]]],
            }
            rows = {name: {"fit": [], "proc": [], "mem": []} for name in sides}
            evaluations = {}
            for _ in range(args.repeats):
                for name, (kind, cmd) in sides.items():   # alternating the sides in every round
                    cpu, mem, err = run_measured(cmd)
                    fit = kvorn_fit_cpu(err) if kind == "kvorn" else scipy_fit_cpu(err)
                    evaluations[name] = kvorn_evaluations(results) if kind == "kvorn" else scipy_evaluations(err)
                    rows[name]["fit"].append(fit)
                    rows[name]["proc"].append(cpu)
                    rows[name]["mem"].append(mem)
            med = {name: {k: statistics.median(v) for k, v in r.items()} for name, r in rows.items()}
            for name in sides:
                m = med[name]
                fit_x = med["scipy"]["fit"] / m["fit"] if m["fit"] > 0 else float("inf")
                proc_x = med["scipy"]["proc"] / m["proc"]
                print("%-9s %-17s %9.4f %9.4f %9.1f %9.2f %8.2f %7s" %
                      ("%dx%d" % (n, l), name, m["fit"], m["proc"], m["mem"], fit_x, proc_x, evaluations[name]))
            sys.stdout.flush()
            if args.cv:
                cv_task = make_task(os.path.join(folder, "cv"), min(n, args.cv_n), l, method=1, cross=1)
                times = {1: [], 2: []}
                reports = {}
                for _ in range(args.repeats):
                    for threads in (1, 2):
                        rep = os.path.join(folder, "cv%d.xlsx" % threads)
                        times[threads].append(run_wall([args.kvorn, "run", cv_task, "-o", rep, "--quiet",
                                                        "--threads", str(threads)]))
                        reports[threads] = subprocess.run(
                            [args.kvorn, "run", cv_task, "-o", rep, "--quiet", "--threads", str(threads)],
                            check=True, capture_output=True, text=True).stdout
                t1, t2 = statistics.median(times[1]), statistics.median(times[2])
                print("%-9s %-13s 1 thread %.3f s, 2 threads %.3f s elapsed: %.2fx; summaries %s" %
                      ("%dx%d" % (min(n, args.cv_n), l), "cross-valid.", t1, t2, t1 / t2,
                       "identical" if reports[1] == reports[2] else "DIFFER"))
    print("load average: %s" % " ".join("%.2f" % v for v in os.getloadavg()))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "make":
        p = argparse.ArgumentParser(prog="vs_scipy.py make")
        p.add_argument("folder")
        p.add_argument("--n", type=int, default=200)
        p.add_argument("--l", type=int, default=300)
        p.add_argument("--method", type=int, default=1, help="1: Gauss-Newton, 0: Newton, 2: trust region")
        p.add_argument("--cross", type=int, default=0)
        a = p.parse_args(sys.argv[2:])
        print(make_task(a.folder, a.n, a.l, a.method, a.cross))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "scipy":
        scipy_fit(sys.argv[2])
        return
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kvorn", default="build/kvorn", help="the kvorn program (default build/kvorn)")
    p.add_argument("--sizes", nargs="*", help="sizes as NxL (default 25x40 50x80 100x150 200x300 100x1000 400x600)")
    p.add_argument("--repeats", type=int, default=3, help="paired rounds per size (default 3); medians are shown")
    p.add_argument("--cv", action="store_true", help="also time the cross-validation on 1 and 2 threads")
    p.add_argument("--cv-n", type=int, default=100, help="points of the cross-validation task (default 100)")
    bench(p.parse_args())


if __name__ == "__main__":
    try:
        import numpy  # noqa: F401
        import scipy  # noqa: F401
    except ImportError:
        sys.exit("vs_scipy.py needs numpy and scipy: sudo apt-get install python3-scipy, "
                 "then run it with /usr/bin/python3")
    main()
