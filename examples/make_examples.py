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
        if all(abs(r) <= 1e-13 * abs(totals[a]) for r, a in zip(res, comps)):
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


def dilute(v0, cell, stocks, added):
    """Totals after adding the cumulative volumes added[k] of stocks[k] to a
    cell of volume v0 holding the totals `cell` (dicts by component)."""
    volume = v0 + sum(added)
    names = set(cell) | {c for st in stocks for c in st}
    return {c: (v0 * cell.get(c, 0.0) + sum(a * st.get(c, 0.0) for a, st in zip(added, stocks))) / volume
            for c in names}


def simulate(components, species, totals_rows, free_rows, spectra, noise, rng):
    """Spectra (points x channels) of a named model at the given totals.

    components: names; species: [(name, {comp: count}, log_beta)] without the
    free components; totals_rows: [{comp: total}]; free_rows: [{comp: free}]
    for components whose free concentration is fixed; spectra: {species or
    component name: list of absorptivities}.
    """
    names = list(components) + [sp[0] for sp in species]
    V = [[1 if c == a else 0 for a in components] for c in components]
    V += [[sp[1].get(a, 0) for a in components] for sp in species]
    log_beta = [0.0] * len(components) + [sp[2] for sp in species]
    l = len(next(iter(spectra.values())))
    rows, guess = [], None
    for tot, fixed in zip(totals_rows, free_rows):
        idx_tot = {components.index(a): v for a, v in tot.items() if a not in fixed}
        idx_fix = {components.index(a): v for a, v in fixed.items()}
        guess = guess or {a: v * 0.5 for a, v in idx_tot.items()}
        c, free = solve_free(V, log_beta, idx_tot, idx_fix, guess)
        guess = free
        rows.append([sum(c[j] * spectra.get(names[j], [0.0] * l)[k] for j in range(len(names)))
                     + rng.gauss(0.0, noise) for k in range(l)])
    return rows


def fmt(v, decimal_comma=False):
    text = "%.6g" % v
    return text.replace(".", ",") if decimal_comma else text


def write_rows(path, first_line, labels, rows, sep=",", decimal_comma=False, end="\n"):
    """A spectra file as an instrument writes it: a first line (titles or the
    wavelengths), then one line per point, its label first."""
    with open(path, "w", newline="") as f:
        f.write(first_line + end)
        for label, row in zip(labels, rows):
            f.write(sep.join([fmt(label, decimal_comma)] + [fmt(x, decimal_comma) for x in row]) + end)


def write_task(folder, task, truth):
    with open(os.path.join(folder, "task.json"), "w") as f:
        json.dump(task, f, indent=2)
        f.write("\n")
    with open(os.path.join(folder, "truth.json"), "w") as f:
        json.dump(truth, f, indent=1)
        f.write("\n")


def metal_ligand(rng):
    """ML, ML2, ML3: metal in the cell, ligand stock added, spectra with a
    header row of wavelengths and the added volume in the first column."""
    folder = os.path.join(HERE, "metal_ligand_ml3")
    os.makedirs(folder, exist_ok=True)
    wl = [400.0 + 6.0 * k for k in range(50)]
    spectra = {"M": band(wl, 420, 30, 40.0), "ML": band(wl, 480, 35, 900.0),
               "ML2": band(wl, 540, 40, 1600.0), "ML3": band(wl, 600, 45, 2200.0)}
    species = [("ML", {"M": 1, "L": 1}, 5.0), ("ML2", {"M": 1, "L": 2}, 9.2), ("ML3", {"M": 1, "L": 3}, 12.5)]
    v0, cell, stock = 2.0, {"M": 2.2e-4}, {"L": 0.02}
    added = [round(0.24 * (i + 1) / 25.0, 4) for i in range(25)]
    totals = [dilute(v0, cell, [stock], [a]) for a in added]
    prop = simulate(["M", "L"], species, totals, [{}] * len(totals), spectra, 0.003, rng)
    write_rows(os.path.join(folder, "absorbance.csv"),
               "# Ligand into metal, 1 cm cell, 25 C\nmL," + ",".join("%g" % w for w in wl), added, prop)
    task = {
        "description": "Stepwise metal-ligand complexes ML, ML2, ML3 (log beta 5.0, 9.2, 12.5) followed by "
                       "visible absorbance at 50 wavelengths; the ligand stock is added to the metal, and "
                       "the spectra of M, ML, ML2 and ML3 are fitted.",
        "IterMax": 60, "Method": 0, "Metric": 0,
        "components": ["M", "L"],
        "species": [
            {"name": "M", "spectrum": "fitted"},
            {"name": "ML", "formula": {"M": 1, "L": 1}, "log_beta": 4.5},
            {"name": "ML2", "formula": {"M": 1, "L": 2}, "log_beta": 8.5},
            {"name": "ML3", "formula": {"M": 1, "L": 3}, "log_beta": 12.0}],
        "titrations": [{
            "name": "ligand into metal",
            "cell": {"volume": v0, "totals": cell},
            "titrants": [{"name": "ligand stock", "totals": stock, "added": added}],
            "volumes": "cumulative", "volume_unit": "mL",
            "spectra": {"csv": "absorbance.csv", "axis": "row", "unit": "nm"}}],
    }
    write_task(folder, task, {"log_beta": {"2": 5.0, "3": 9.2, "4": 12.5},
                              "species": {"2": "ML", "3": "ML2", "4": "ML3"}, "noise": 0.003})


def diprotic_acid(rng):
    """H2A against pH: the pH column and the spectra in one file as a
    European spreadsheet writes it (semicolons, decimal commas)."""
    folder = os.path.join(HERE, "diprotic_acid_ph")
    os.makedirs(folder, exist_ok=True)
    wl = [220.0 + 4.0 * k for k in range(40)]
    spectra = {"A": band(wl, 300, 20, 12000.0), "HA": band(wl, 275, 18, 9000.0), "H2A": band(wl, 250, 15, 7000.0)}
    species = [("HA", {"A": 1, "H": 1}, 9.5), ("H2A", {"A": 1, "H": 2}, 13.7), ("OH", {"H": -1}, -13.8)]
    ph = [round(2.0 + 10.0 * i / 29.0, 3) for i in range(30)]
    totals = [{"A": 1e-4} for _ in ph]
    prop = simulate(["A", "H"], species, totals, [{"H": 10.0 ** -p} for p in ph], spectra, 0.002, rng)
    write_rows(os.path.join(folder, "titration.csv"), "pH;" + ";".join("%g" % w for w in wl), ph, prop,
               sep=";", decimal_comma=True, end="\r\n")
    task = {
        "description": "Diprotic acid H2A (pKa 4.2 and 9.5) followed by UV absorbance against pH 2 to 12; "
                       "the pH column and the spectra come from one file, water's OH- is fixed.",
        "IterMax": 60, "Method": 1, "Metric": 0,
        "components": ["A", "H"],
        "species": [
            {"name": "A", "spectrum": "fitted"},
            {"name": "HA", "formula": {"A": 1, "H": 1}, "log_beta": 9.0},
            {"name": "H2A", "formula": {"A": 1, "H": 2}, "log_beta": 13.0},
            {"name": "OH", "formula": {"H": -1}, "log_beta": -13.8, "refine": False, "spectrum": "zero"}],
        "titrations": [{
            "totals": {"A": [1e-4] * len(ph)},
            "pH": {"component": "H"},
            "spectra": {"csv": "titration.csv", "unit": "nm"}}],
    }
    write_task(folder, task, {"log_beta": {"2": 9.5, "3": 13.7},
                              "species": {"2": "HA", "3": "H2A"}, "noise": 0.002})


def two_titrations(rng):
    """A 1:2 host-guest system fitted from two titrations together: guest into
    host (the guest stock holds host too, so the host is not diluted) and host
    into guest."""
    folder = os.path.join(HERE, "host_guest_1to2_two_titrations")
    os.makedirs(folder, exist_ok=True)
    wl = [260.0 + 4.0 * k for k in range(45)]
    spectra = {"H": band(wl, 300, 22, 8000.0), "HG": band(wl, 330, 24, 9500.0), "HG2": band(wl, 360, 26, 11000.0)}
    species = [("HG", {"H": 1, "G": 1}, 4.6), ("HG2", {"H": 1, "G": 2}, 8.1)]
    v0 = 2.5
    # 1: guest (with host at the cell's concentration) into host.
    cell1, stock1 = {"H": 1e-4}, {"G": 5e-3, "H": 1e-4}
    per1 = [0.01] * 5 + [0.02] * 5 + [0.05] * 6 + [0.1] * 6
    added1 = [sum(per1[:i + 1]) for i in range(len(per1))]
    tot1 = [dilute(v0, cell1, [stock1], [a]) for a in added1]
    prop1 = simulate(["H", "G"], species, tot1, [{}] * len(tot1), spectra, 0.002, rng)
    # 2: host into guest.
    cell2, stock2 = {"G": 2e-4}, {"H": 2e-3}
    added2 = [round(0.02 * (i + 1), 4) for i in range(18)]
    tot2 = [dilute(v0, cell2, [stock2], [a]) for a in added2]
    prop2 = simulate(["H", "G"], species, tot2, [{}] * len(tot2), spectra, 0.002, rng)
    # Titration 1 as a spectrometer exports it: one column per spectrum, the
    # wavelengths down the first column, tab-separated.
    write_rows(os.path.join(folder, "guest_into_host.txt"), "nm\t" + "\t".join("V=%g" % a for a in added1),
               wl, [[row[k] for row in prop1] for k in range(len(wl))], sep="\t")
    # Titration 2: one row per spectrum under a header of wavelengths.
    write_rows(os.path.join(folder, "host_into_guest.csv"), "," + ",".join("%g" % w for w in wl),
               added2, prop2, end=",\n")
    task = {
        "description": "1:2 host-guest complexes HG and HG2 (log beta 4.6 and 8.1) fitted from two UV "
                       "titrations together: guest into host (the guest stock holds host too) and host "
                       "into guest; per-addition volumes in the first, cumulative in the second.",
        "IterMax": 60, "Method": 0, "Metric": 0,
        "components": ["H", "G"],
        "species": [
            {"name": "H", "spectrum": "fitted"},
            {"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4.0},
            {"name": "HG2", "formula": {"H": 1, "G": 2}, "log_beta": 7.5}],
        "titrations": [
            {"name": "guest into host",
             "cell": {"volume": v0, "totals": cell1},
             "titrants": [{"name": "guest stock", "totals": stock1, "added": per1}],
             "volumes": "per addition", "volume_unit": "mL",
             "spectra": {"csv": "guest_into_host.txt", "axis": "column", "unit": "nm"}},
            {"name": "host into guest",
             "cell": {"volume": v0, "totals": cell2},
             "titrants": [{"name": "host stock", "totals": stock2, "added": added2}],
             "volumes": "cumulative", "volume_unit": "mL",
             "spectra": {"csv": "host_into_guest.csv", "axis": "row", "unit": "nm"}}],
    }
    write_task(folder, task, {"log_beta": {"2": 4.6, "3": 8.1},
                              "species": {"2": "HG", "3": "HG2"}, "noise": 0.002})


def amino_acid_emf(rng):
    """Two potentiometric titrations of an amino acid H2L+ with a strong base,
    read by a glass electrode: the emf in mV at each addition, with the noise
    of the readings (0.1 mV) and of the burette (0.002 mL)."""
    folder = os.path.join(HERE, "amino_acid_emf")
    os.makedirs(folder, exist_ok=True)
    components = ["H", "L"]
    V = [[1, 0], [0, 1], [-1, 0], [1, 1], [2, 1]]
    log_beta = [0.0, 0.0, -13.78, 9.60, 11.95]
    slope, v0, base = 59.16, 20.0, 0.1
    titrations, truth_e0 = [], []
    for k, (ligand, acid, e0, points, vmax) in enumerate([(0.005, 0.012, 400.1, 40, 2.5), (0.0035, 0.0095, 398.6, 40, 1.95)]):
        cell = {"H": acid, "L": ligand}
        added = [round(vmax * (i + 1) / points, 4) for i in range(points)]
        emf, guess = [], None
        for a in added:
            delivered = a + rng.gauss(0.0, 0.002)
            tot = dilute(v0, cell, [{"H": -base}], [delivered])
            idx = {components.index(c): v for c, v in tot.items()}
            guess = guess or {0: 1e-3, 1: ligand * 0.5}
            c, free = solve_free(V, log_beta, idx, {}, guess)
            guess = free
            emf.append(round(e0 + slope * math.log10(free[0]) + rng.gauss(0.0, 0.1), 3))
        name = "titration %d" % (k + 1)
        with open(os.path.join(folder, "emf_%d.csv" % (k + 1)), "w") as f:
            f.write("volume,emf\n")
            for a, e in zip(added, emf):
                f.write("%g,%g\n" % (a, e))
        titrations.append({
            "name": name,
            "cell": {"volume": v0, "totals": cell},
            "titrants": [{"name": "NaOH 0.1 M", "totals": {"H": -base},
                          "added": {"csv": "emf_%d.csv" % (k + 1), "column": 1}}],
            "volumes": "cumulative", "volume_unit": "mL",
            "emf": {"csv": "emf_%d.csv" % (k + 1), "column": 2},
            "electrode": {"component": "H", "E0": 395.0, "refine_E0": True}})
        truth_e0.append(e0)
    task = {
        "description": "Protonation constants of an amino acid (log beta HL 9.60, H2L 11.95) from two "
                       "potentiometric titrations with 0.1 M base, the emf of a glass electrode in mV; "
                       "E0 of each titration refined, the slope from the temperature.",
        "IterMax": 50, "Method": 1, "Metric": 0,
        "pKw": 13.78, "temperature": 25, "sigma_E": 0.1, "sigma_v": 0.002,
        "charts": {"component": "L"},
        "components": ["H", "L"],
        "species": [
            {"name": "HL", "formula": {"H": 1, "L": 1}, "log_beta": 9.0},
            {"name": "H2L", "formula": {"H": 2, "L": 1}, "log_beta": 11.0}],
        "titrations": titrations,
    }
    write_task(folder, task, {"log_beta": {"2": 9.60, "3": 11.95}, "species": {"2": "HL", "3": "H2L"},
                              "E0": truth_e0, "noise": {"emf": 0.1, "volume": 0.002}})


def nmr_fast_exchange(rng):
    """1H NMR in fast exchange: the host's signals move to the average of the
    free and bound shifts, weighted by the share of the host in each species
    (H2G holds two hosts). The guest stock dilutes the host, so its total
    falls from point to point; totals in mM, shifts in ppm."""
    folder = os.path.join(HERE, "nmr_fast_exchange")
    os.makedirs(folder, exist_ok=True)
    signals = ["Ha", "Hb", "Hc"]
    shifts = {"H": [7.12, 3.85, 1.25], "HG": [7.64, 3.52, 1.31], "H2G": [8.05, 3.21, 1.18]}
    species = [("HG", {"H": 1, "G": 1}, 3.7), ("H2G", {"H": 2, "G": 1}, 6.4)]
    units = {"H": 1, "HG": 1, "H2G": 2}
    v0, cell, stock = 0.5, {"H": 2.0}, {"G": 30.0}  # mL; mM
    added = [round(0.006 * i * (i + 1) / 2, 4) for i in range(1, 16)]
    names = ["H", "G"] + [sp[0] for sp in species]
    V = [[1, 0], [0, 1]] + [[sp[1].get(a, 0) for a in ("H", "G")] for sp in species]
    log_beta = [0.0, 0.0] + [sp[2] for sp in species]
    rows, guess = [], None
    for a in added:
        tot = dilute(v0, {"H": cell["H"] * 1e-3}, [{"G": stock["G"] * 1e-3}], [a])
        c, free = solve_free(V, log_beta, {0: tot["H"], 1: tot["G"]}, {}, guess or {0: tot["H"] * 0.5, 1: 1e-9})
        guess = {k: max(v, 1e-12) for k, v in free.items()}
        row = []
        for k in range(len(signals)):
            bound = sum(units.get(names[j], 0) * c[j] * shifts.get(names[j], [0.0] * 3)[k] for j in range(len(names)))
            row.append(bound / tot["H"] + rng.gauss(0.0, 0.001))
        rows.append(row)
    write_rows(os.path.join(folder, "shifts.csv"), "mL," + ",".join(signals), added, rows)
    task = {
        "description": "1H NMR titration in fast exchange: guest into host, HG and H2G (log beta 3.7, 6.4). "
                       "Each host signal is the average of its shifts in H, HG and H2G weighted by the share "
                       "of the host in each; the shifts of all three are fitted (ppm). Totals in mM.",
        "IterMax": 60,
        "concentration_unit": "mM",
        "components": ["H", "G"],
        "species": [
            {"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 3.0},
            {"name": "H2G", "formula": {"H": 2, "G": 1}, "log_beta": 5.5}],
        "observed": {"component": "H", "shifts": "ppm"},
        "titrations": [{
            "name": "guest into host",
            "cell": {"volume": v0, "totals": cell},
            "titrants": [{"name": "guest stock", "totals": stock, "added": {"csv": "shifts.csv", "column": "mL"}}],
            "volumes": "cumulative", "volume_unit": "mL",
            "spectra": {"csv": "shifts.csv", "columns": signals}}],
        "charts": {"x": "equivalents"},
    }
    write_task(folder, task, {"log_beta": {"2": 3.7, "3": 6.4}, "species": {"2": "HG", "3": "H2G"},
                              "shifts": shifts, "noise": 0.001})


def nmr_slow_exchange(rng):
    """1H NMR in slow exchange: the free and the bound host give signals of
    their own, and their integrals are proportional to the concentrations, so
    they are fitted like absorbances (the factors: integral per mol/l)."""
    folder = os.path.join(HERE, "nmr_slow_exchange")
    os.makedirs(folder, exist_ok=True)
    species = [("HG", {"H": 1, "G": 1}, 3.2)]
    response = {"H": [2000.0, 0.0], "HG": [0.0, 2000.0]}  # two protons each, against an internal standard
    totals = [{"H": 1e-3, "G": 2.5e-4 * i} for i in range(1, 13)]
    prop = simulate(["H", "G"], species, totals, [{}] * len(totals), response, 0.01, rng)
    with open(os.path.join(folder, "integrals.csv"), "w") as f:
        f.write("host,guest,free H,bound H\n")
        for t, row in zip(totals, prop):
            f.write(",".join(fmt(x) for x in [t["H"] * 1e3, t["G"] * 1e3] + row) + "\n")
    task = {
        "description": "1H NMR titration in slow exchange: the free and the complexed host have signals of "
                       "their own, whose integrals are linear in the concentrations (log K 3.2). The file keeps "
                       "the totals (mM) before the integrals.",
        "IterMax": 60,
        "concentration_unit": "mM",
        "components": ["H", "G"],
        "species": [{"name": "H", "spectrum": "fitted"},
                    {"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 2.5}],
        "titrations": [{
            "totals": {"H": {"csv": "integrals.csv", "column": "host"}, "G": {"csv": "integrals.csv", "column": "guest"}},
            "spectra": {"csv": "integrals.csv", "columns": "3-"}}],
    }
    write_task(folder, task, {"log_beta": {"2": 3.2}, "species": {"2": "HG"}, "noise": 0.01})


def main():
    rng = random.Random(20261215)

    # 1:1 host-guest UV-Vis titration: host 50 uM, guest 0 to 1 mM. Kept in
    # the raw form (the arrays of the task object, as a client fills them).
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

    metal_ligand(random.Random(20261216))
    diprotic_acid(random.Random(20261217))
    two_titrations(random.Random(20261218))
    nmr_fast_exchange(random.Random(20261219))
    nmr_slow_exchange(random.Random(20261220))
    amino_acid_emf(random.Random(20261221))


if __name__ == "__main__":
    main()
