#!/usr/bin/env python3
"""Makes the example tasks: synthetic titrations computed from known formation
constants and spectra, with Gaussian noise of a realistic size.

Each example is a folder with task.json and its CSV matrices. Run it again to
remake them (a fixed seed gives the same files):

    /usr/bin/python3 examples/make_examples.py

Standard library only.
"""
import json
import math
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def solve_free(V, log_beta, totals, fixed, guess):
    """Free concentrations of the components with given totals.

    V: species x components stoichiometry; log_beta: decimal log constants;
    totals: {component: total}; fixed: {component: free concentration};
    guess: {component: start value}. Newton on the logarithms, damped.
    Returns the species concentrations.
    """
    comps = sorted(totals)
    lnx = {a: math.log(guess[a]) for a in comps}
    ln10 = math.log(10.0)

    def species(lnx):
        out = []
        for row, lb in zip(V, log_beta):
            e = lb * ln10
            for a, v in enumerate(row):
                if v == 0:
                    continue
                e += v * (lnx[a] if a in lnx else math.log(fixed[a]))
            out.append(math.exp(e))
        return out

    for _ in range(200):
        c = species(lnx)
        res = [sum(V[j][a] * c[j] for j in range(len(V))) - totals[a] for a in comps]
        if all(abs(r) <= 1e-13 * totals[a] for r, a in zip(res, comps)):
            break
        # Jacobian d(mass balance a)/d ln x_b
        J = [[sum(V[j][a] * V[j][b] * c[j] for j in range(len(V))) for b in comps] for a in comps]
        step = gauss_solve(J, [-r for r in res])
        biggest = max(abs(s) for s in step)
        damp = 1.0 if biggest <= 2.0 else 2.0 / biggest
        for a, s in zip(comps, step):
            lnx[a] += damp * s
    return species(lnx), {a: math.exp(lnx[a]) for a in comps}


def gauss_solve(A, b):
    n = len(b)
    M = [row[:] + [bi] for row, bi in zip(A, b)]
    for i in range(n):
        p = max(range(i, n), key=lambda r: abs(M[r][i]))
        M[i], M[p] = M[p], M[i]
        for r in range(i + 1, n):
            f = M[r][i] / M[i][i]
            for k in range(i, n + 1):
                M[r][k] -= f * M[i][k]
    x = [0.0] * n
    for i in reversed(range(n)):
        x[i] = (M[i][n] - sum(M[i][k] * x[k] for k in range(i + 1, n))) / M[i][i]
    return x


def band(wavelengths, centre, width, height):
    return [height * math.exp(-0.5 * ((w - centre) / width) ** 2) for w in wavelengths]


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join(repr(float(v)) for v in row) + "\n")


def dumps_task(task):
    """One key per line, a matrix one row per line: easy to read and to edit."""
    lines = []
    for key, value in task.items():
        if isinstance(value, list) and value and isinstance(value[0], list):
            rows = ",\n    ".join(json.dumps(row) for row in value)
            lines.append('  %s: [\n    %s]' % (json.dumps(key), rows))
        else:
            lines.append("  %s: %s" % (json.dumps(key), json.dumps(value)))
    return "{\n" + ",\n".join(lines) + "\n}\n"


def make(name, description, V, log_beta_true, log_beta_start, refined, fitted, spectra,
         totals_rows, free_cols, noise, rng, options):
    """Writes examples/<name>/task.json and its CSV files."""
    totals_rows = [[float("%.6g" % v) for v in row] for row in totals_rows]
    folder = os.path.join(HERE, name)
    os.makedirs(folder, exist_ok=True)
    s, m = len(V), len(V[0])
    n, l = len(totals_rows), len(spectra[0])
    prop, guess = [], None
    for row in totals_rows:
        totals = {a: row[a] for a in range(m) if a not in free_cols}
        fixed = {a: row[a] for a in free_cols}
        guess = guess or {a: totals[a] * 0.5 for a in totals}
        c, free = solve_free(V, log_beta_true, totals, fixed, guess)
        guess = free
        prop.append([sum(c[j] * spectra[j][k] for j in range(s)) + rng.gauss(0.0, noise)
                     for k in range(l)])
    write_csv(os.path.join(folder, "prop.csv"), prop)
    # The intensity factors of the species that are fitted start at 0; the
    # others are known (0 for species that do not absorb).
    part = [[0.0] * l if j in fitted else spectra[j] for j in range(s)]
    write_csv(os.path.join(folder, "part.csv"), part)
    # Equal weights: every absorbance was read with the same precision.
    write_csv(os.path.join(folder, "weights.csv"), [[1.0] * l for _ in range(n)])
    task = {
        "description": description,
        "s": s, "m": m, "n": n, "l": l,
        "sv": len(refined), "svl": len(fitted), "su": len(free_cols),
        **options,
        "V": V,
        "Beta": [log_beta_start[j] for j in range(s)],
        "BPart": [0.0] * s,
        "UC": refined,
        "VC": [[1.0 if i == k else 0.0 for k in range(len(refined))] for i in range(len(refined))],
        "UP": fitted,
        "TC": totals_rows,
        "Prop": {"csv": "prop.csv"},
        "Part": {"csv": "part.csv"},
        "W": {"csv": "weights.csv"},
    }
    if free_cols:
        task["UV"] = sorted(free_cols)
    with open(os.path.join(folder, "task.json"), "w") as f:
        f.write(dumps_task(task))
    truth = {"log_beta": {str(j): log_beta_true[j] for j in refined}, "noise": noise}
    with open(os.path.join(folder, "truth.json"), "w") as f:
        json.dump(truth, f, indent=1)
        f.write("\n")


def main():
    rng = random.Random(20261215)

    # 1:1 host-guest UV-Vis titration: host 50 uM, guest 0 to 1 mM.
    wl = [250.0 + 5.0 * k for k in range(40)]
    host = [a + b for a, b in zip(band(wl, 290, 18, 9000.0), band(wl, 350, 25, 1500.0))]
    complex_ = [a + b for a, b in zip(band(wl, 305, 20, 7000.0), band(wl, 380, 22, 5200.0))]
    guest = [0.0] * len(wl)
    totals = [[5e-5, 1e-3 * ((i + 1) / 20.0) ** 1.5] for i in range(20)]
    make("host_guest_1to1",
         "1:1 host-guest complex followed by UV-Vis absorbance (40 wavelengths, 250-445 nm); "
         "the host and the complex absorb, the guest does not. True log K = 4.20.",
         V=[[1, 0], [0, 1], [1, 1]], log_beta_true=[0.0, 0.0, 4.20], log_beta_start=[0.0, 0.0, 3.5],
         refined=[2], fitted=[0, 2], spectra=[host, guest, complex_], totals_rows=totals,
         free_cols=[], noise=0.002, rng=rng,
         options={"IterMax": 50, "Method": 0, "Metric": 0})

    # Metal-ligand ML, ML2, ML3 with unknown spectra: metal 0.2 mM, ligand 0 to 2 mM.
    wl = [400.0 + 6.0 * k for k in range(50)]
    spectra = [band(wl, 420, 30, 40.0),           # M
               [0.0] * len(wl),                   # L
               band(wl, 480, 35, 900.0),          # ML
               band(wl, 540, 40, 1600.0),         # ML2
               band(wl, 600, 45, 2200.0)]         # ML3
    totals = [[2e-4, 2e-3 * (i + 1) / 25.0] for i in range(25)]
    make("metal_ligand_ml3",
         "Stepwise metal-ligand complexes ML, ML2, ML3 (log beta 5.0, 9.2, 12.5) followed by "
         "visible absorbance at 50 wavelengths; the spectra of M, ML, ML2 and ML3 are fitted.",
         V=[[1, 0], [0, 1], [1, 1], [1, 2], [1, 3]],
         log_beta_true=[0.0, 0.0, 5.0, 9.2, 12.5], log_beta_start=[0.0, 0.0, 4.5, 8.5, 12.0],
         refined=[2, 3, 4], fitted=[0, 2, 3, 4], spectra=spectra, totals_rows=totals,
         free_cols=[], noise=0.003, rng=rng,
         options={"IterMax": 60, "Method": 0, "Metric": 0})

    # Diprotic acid H2A followed against pH: the proton's free concentration is given.
    wl = [220.0 + 4.0 * k for k in range(40)]
    spectra = [band(wl, 300, 20, 12000.0),        # A2-
               [0.0] * len(wl),                   # H+
               band(wl, 275, 18, 9000.0),         # HA-
               band(wl, 250, 15, 7000.0),         # H2A
               [0.0] * len(wl)]                   # OH-
    totals = [[1e-4, 10.0 ** -(2.0 + 10.0 * i / 29.0)] for i in range(30)]
    make("diprotic_acid_ph",
         "Diprotic acid H2A (pKa 4.2 and 9.5) followed by UV absorbance against pH 2 to 12; "
         "the proton is a component with given free concentration, water's OH- is fixed.",
         V=[[1, 0], [0, 1], [1, 1], [1, 2], [0, -1]],
         log_beta_true=[0.0, 0.0, 9.5, 13.7, -13.8], log_beta_start=[0.0, 0.0, 9.0, 13.0, -13.8],
         refined=[2, 3], fitted=[0, 2, 3], spectra=spectra, totals_rows=totals,
         free_cols=[1], noise=0.002, rng=rng,
         options={"IterMax": 60, "Method": 1, "Metric": 0})


if __name__ == "__main__":
    main()
