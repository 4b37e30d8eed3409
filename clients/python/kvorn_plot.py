"""Figures to publish from a Kvorn results file, drawn with matplotlib.

    kvorn plot RESULTS.json [-o figure.pdf|.svg|.png] [--panel NAME] [--x AXIS]
    /usr/bin/python3 kvorn_plot.py RESULTS.json ...      (the same, without kvorn)

One page (a double-column figure, 7 in wide) holds the panels: the refined
constants as a table ("constants"), the measured and fitted property at a
few channels against the point axis ("fit"), their residuals
("residuals"), the species distribution ("distribution") and the fitted
molar spectra ("spectra"); --panel NAME draws that panel alone, one column
(3.35 in) wide. Fonts are 8 pt (7 pt in legends), lines 1 pt: sizes fit for
a journal column when the figure is printed at its own size. SVG keeps its
texts as text, so that they can be edited.

The point axis is the results' own (axes.points: what the task's charts
draw, "x" included) unless --x chooses "added-volume", "equivalents" or
"point" from the results' point_axes.

Exit status: 0 written, 2 a results file that cannot be drawn (not one, a
cross-validation, an unknown panel or axis), 3 the figure could not be
written, 1 matplotlib is missing.
"""

import argparse
import json
import math
import os
import sys
import tempfile

PANELS = ("constants", "fit", "residuals", "distribution", "spectra")
TITLES = {"constants": "Refined constants", "fit": "Measured and fitted", "residuals": "Residuals",
          "distribution": "Species distribution", "spectra": "Molar spectra"}
# Colours that stay apart for colour-blind readers (Okabe and Ito), as the workbook's charts.
PALETTE = ["#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#000000", "#999999"]
MARKERS = ["o", "s", "^", "D", "v"]
SUPERSCRIPT = str.maketrans("-0123456789", "⁻⁰¹²³⁴⁵⁶⁷⁸⁹")


class PlotError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def number(v):
    return float("nan") if v is None else float(v)


def column(matrix, c):
    return [number(row[c]) for row in matrix]


def unit_text(unit):
    """"M^-2" as it is printed: "M⁻²"."""
    if not unit:
        return ""
    if unit.startswith("M^"):
        return "M" + unit[2:].translate(SUPERSCRIPT)
    return unit


def magnitude(v):
    """Four significant digits, as a chemist writes a constant: 1.559 × 10⁴."""
    if v is None or not math.isfinite(v) or v == 0:
        return str(v)
    exponent = int(math.floor(math.log10(abs(v))))
    if -2 <= exponent <= 3:
        return "%.*f" % (max(0, 3 - exponent), v)
    mantissa = v / 10 ** exponent
    if abs(mantissa) >= 9.9995:
        mantissa, exponent = mantissa / 10, exponent + 1
    return "%.3f × 10%s" % (mantissa, str(exponent).translate(SUPERSCRIPT))


def with_sd(value, sd):
    """A value to the digits its sd gives (two significant digits of the sd)."""
    if value is None:
        return "—"
    if sd is None or not math.isfinite(sd) or sd <= 0:
        return "%.4f" % value
    decimals = min(max(1 - int(math.floor(math.log10(sd))), 0), 8)
    return "%.*f ± %.*f" % (decimals, value, decimals, sd)


class Figure:
    """What the panels draw, read from a results document."""

    def __init__(self, res, x_choice):
        if not isinstance(res, dict) or res.get("format") != "kvorn-results":
            raise PlotError(2, "not a Kvorn results file (expected \"format\": \"kvorn-results\")")
        if res.get("kind") != "fit":
            raise PlotError(2, "a %s has no fitted model to draw; plot the results of a single fit"
                               % (res.get("kind") or "results file without a kind"))
        self.res = res
        axes = res["axes"]
        self.species = axes["species"]
        self.components = axes["components"]
        self.n = res["task"]["n"]
        self.titration = axes.get("titration") or [0] * self.n
        self.titrations = axes.get("titrations") or []
        self.x, self.x_title = self.point_axis(res, x_choice)
        channels = axes["channels"]
        self.channel_axis = [number(v) for v in channels["values"]]
        unit = channels.get("title") or ""
        self.channel_title = "channel" if channels.get("is_index") else (
            "wavelength / nm" if unit == "nm" else unit or "channel")
        self.measured = res["property"]["measured"]
        self.fitted = res["property"]["fitted"]
        self.residuals = res["property"]["residuals"]
        self.factors = res["intensity_factors"]
        self.channels = self.choose_channels()

    def point_axis(self, res, choice):
        points = res["axes"]["points"]
        if choice in (None, "axis"):
            title = "point" if points.get("is_index") else points.get("title") or "point axis"
            return [number(v) for v in points["values"]], title
        if choice == "point":
            return list(range(1, res["task"]["n"] + 1)), "point"
        extra = res.get("point_axes") or {}
        if choice == "added-volume":
            volume = extra.get("added_volume")
            if not volume:
                raise PlotError(2, "--x added-volume: the results hold no added volume (a task given by its totals)")
            unit = volume.get("unit") or ""
            return [number(v) for v in volume["values"]], "added volume" + (" / " + unit if unit else "")
        if choice == "equivalents":
            eq = extra.get("equivalents")
            if not eq:
                raise PlotError(2, "--x equivalents: the results hold no equivalents (two components with totals)")
            return [number(v) for v in eq["values"]], "equivalents of %s over %s" % (eq["titrant"], eq["over"])
        raise PlotError(2, "--x %s: expected axis, added-volume, equivalents or point" % choice)

    def choose_channels(self, want=4):
        """Up to four channels where the species' intensity factors differ
        most, spread over the channel axis (as the workbook's charts)."""
        values = self.factors["values"]
        l = len(self.channel_axis)
        spread = []
        for c in range(l):
            column_values = [number(row[c]) for row in values if row[c] is not None and math.isfinite(number(row[c]))]
            spread.append(max(column_values) - min(column_values) if column_values else 0.0)
        order = sorted(range(l), key=lambda c: -spread[c])
        want = min(want, l)
        gap = max(1, (l + 2 * want - 1) // (2 * want))
        chosen = []
        for strict in (True, False):
            for c in order:
                if len(chosen) == want:
                    break
                if c in chosen or (strict and any(abs(c - k) < gap for k in chosen)):
                    continue
                chosen.append(c)
        return sorted(chosen)

    def runs(self):
        """[first, end) of each titration's run of points."""
        starts = [0] + [p for p in range(1, self.n) if self.titration[p] != self.titration[p - 1]]
        return [(a, b) for a, b in zip(starts, starts[1:] + [self.n])]

    def channel_name(self, c):
        value = self.channel_axis[c]
        if self.channel_title == "channel":
            return "channel %d" % (c + 1)
        unit = " nm" if self.channel_title.startswith("wavelength") else ""
        return "%g%s" % (value, unit)


def style(plt):
    plt.rcParams.update({
        "font.size": 8, "axes.titlesize": 8, "axes.labelsize": 8, "xtick.labelsize": 7, "ytick.labelsize": 7,
        "legend.fontsize": 7, "lines.linewidth": 1.0, "lines.markersize": 3, "axes.linewidth": 0.6,
        "xtick.major.width": 0.6, "ytick.major.width": 0.6, "legend.frameon": False, "svg.fonttype": "none",
        "pdf.fonttype": 42, "font.family": "DejaVu Sans", "axes.titleweight": "bold",
    })


def draw_constants(ax, fig):
    res = fig.res
    ax.axis("off")
    rows = []
    for c in res["constants"]:
        name = c.get("name") or "species %d" % c["species"]
        unit = unit_text(c.get("K_unit"))
        low, high = c.get("K_95") or [None, None]
        rows.append([name, with_sd(c["log_beta"], c["sd"]), magnitude(c["K"]) + (" " + unit if unit else ""),
                     "%s to %s%s" % (magnitude(low), magnitude(high), " " + unit if unit else "")])
    outcome = res["outcome"]
    height = min(0.85, 0.17 * (len(rows) + 1))
    if not rows:
        ax.text(0, 0.5, "nothing was refined", transform=ax.transAxes)
    else:
        table = ax.table(cellText=rows, colLabels=["species", "log β ± sd", "K", "K, 95 % interval"],
                         colWidths=[0.16, 0.22, 0.24, 0.38], bbox=[0.0, 1.0 - height, 1.0, height],
                         cellLoc="left", colLoc="left", edges="horizontal")
        table.auto_set_font_size(False)
        table.set_fontsize(8)
        for (row, _), cell in table.get_celld().items():
            cell.set_linewidth(0.6)
            if row == 0:
                cell.get_text().set_fontweight("bold")
    stats = res.get("statistics") or {}
    note = "σ = %s, %s degrees of freedom" % (magnitude(stats.get("sigma")), stats.get("df"))
    if outcome["status"] != "success":
        note = ("The fit failed: " + (outcome.get("failure") or "")) if outcome["status"] == "failed" else \
            "Not converged: the constants are where the fit stopped"
    ax.text(0.0, 1.0 - height - 0.05, note, transform=ax.transAxes, fontsize=7,
            color="black" if outcome["status"] == "success" else "#C00000", va="top")


def draw_fit(ax, fig):
    for i, c in enumerate(fig.channels):
        colour = PALETTE[i % len(PALETTE)]
        measured, fitted = column(fig.measured, c), column(fig.fitted, c)
        for r, (a, b) in enumerate(fig.runs()):
            marker = MARKERS[r % len(MARKERS)]
            ax.plot(fig.x[a:b], measured[a:b], marker, color=colour, markersize=3, markerfacecolor="none",
                    markeredgewidth=0.7, label=fig.channel_name(c) if r == 0 else None)
            ax.plot(fig.x[a:b], fitted[a:b], "-", color=colour)
    # Several titrations: each its own marker, named in the legend.
    runs = fig.runs()
    if len(runs) > 1:
        for r, (a, _) in enumerate(runs):
            t = fig.titration[a]
            name = fig.titrations[t] if t < len(fig.titrations) and fig.titrations[t] else "titration %d" % (t + 1)
            ax.plot([], [], MARKERS[r % len(MARKERS)], color="0.3", markerfacecolor="none", markersize=3,
                    label=name)
    ax.set_xlabel(fig.x_title)
    ax.set_ylabel("property")
    ax.legend(loc="best", ncol=2)


def draw_residuals(ax, fig):
    for i, c in enumerate(fig.channels):
        ax.plot(fig.x, column(fig.residuals, c), MARKERS[0], color=PALETTE[i % len(PALETTE)], markersize=2.5,
                label=fig.channel_name(c))
    ax.axhline(0.0, color="0.4", linewidth=0.6)
    ax.set_xlabel(fig.x_title)
    ax.set_ylabel("measured − fitted")
    ax.ticklabel_format(axis="y", style="sci", scilimits=(-2, 3))


def draw_distribution(ax, fig):
    shares = fig.res.get("percentages") or []
    if not shares:
        ax.text(0.5, 0.5, "no component with a given total", ha="center", transform=ax.transAxes)
        return
    share = shares[0]
    for j, name in enumerate(fig.species):
        values = column(share["percent"], j)
        if all(v == 0 or not math.isfinite(v) for v in values):
            continue
        colour = PALETTE[j % len(PALETTE)]
        for r, (a, b) in enumerate(fig.runs()):
            ax.plot(fig.x[a:b], values[a:b], "-", color=colour, label=name if r == 0 else None)
    ax.set_xlabel(fig.x_title)
    ax.set_ylabel("% of " + share["name"])
    ax.set_ylim(-2, 102)
    ax.legend(loc="best")


def draw_spectra(ax, fig):
    values = fig.factors["values"]
    fitted = set(fig.factors.get("fitted_species") or [])
    for j, name in enumerate(fig.species):
        row = [number(v) for v in values[j]]
        if j not in fitted and all(v == 0 for v in row):
            continue
        ax.plot(fig.channel_axis, row, "-" if j in fitted else "--", color=PALETTE[j % len(PALETTE)],
                label=name if j in fitted else name + " (given)")
    ax.set_xlabel(fig.channel_title)
    ax.set_ylabel("molar intensity factor")
    ax.ticklabel_format(axis="y", style="sci", scilimits=(-2, 4))
    ax.legend(loc="best")


DRAW = {"constants": draw_constants, "fit": draw_fit, "residuals": draw_residuals,
        "distribution": draw_distribution, "spectra": draw_spectra}


def render(fig, panel):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    style(plt)
    if panel:
        figure, ax = plt.subplots(figsize=(3.35, 2.6 if panel != "constants" else 1.6), constrained_layout=True)
        ax.set_title(TITLES[panel], loc="left")
        DRAW[panel](ax, fig)
        return figure
    figure = plt.figure(figsize=(7.0, 8.2), constrained_layout=True)
    rows = len(fig.res.get("constants") or [])
    grid = figure.add_gridspec(3, 2, height_ratios=[0.18 + 0.09 * max(rows, 1), 1, 1])
    layout = {"constants": grid[0, :], "fit": grid[1, 0], "residuals": grid[1, 1], "distribution": grid[2, 0],
              "spectra": grid[2, 1]}
    for name in PANELS:
        ax = figure.add_subplot(layout[name])
        ax.set_title(TITLES[name], loc="left")
        DRAW[name](ax, fig)
    description = fig.res.get("description")
    if description:
        figure.suptitle(description, fontsize=8, wrap=True)
    return figure


def default_output(results):
    base = results[:-len(".results.json")] if results.endswith(".results.json") else os.path.splitext(results)[0]
    return base + ".figure.pdf"


def check_output(out, results):
    """Refuses, before anything is drawn, a figure path of another kind or one that is the results file."""
    if os.path.splitext(out)[1].lower() not in (".pdf", ".svg", ".png"):
        raise PlotError(2, "-o %s: expected a file ending in .pdf, .svg or .png" % out)
    if os.path.exists(out) and os.path.exists(results) and os.path.samefile(out, results):
        raise PlotError(2, "-o %s is the results file itself; choose another path" % out)


def save(figure, out):
    """Writes the figure atomically: a temporary file beside it, synced, with
    the mode of the file it replaces, then renamed into place."""
    ext = os.path.splitext(out)[1].lower()
    folder = os.path.dirname(os.path.abspath(out))
    try:
        fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(out) + ".", dir=folder)
    except OSError as e:
        raise PlotError(3, "cannot write the figure %s: %s" % (out, e.strerror or e))
    try:
        with os.fdopen(fd, "wb") as f:
            figure.savefig(f, format=ext[1:], dpi=300)
            f.flush()
            os.fsync(f.fileno())
        mode = os.stat(out).st_mode & 0o7777 if os.path.exists(out) else 0o666 & ~current_umask()
        os.chmod(temp, mode)
        os.replace(temp, out)
    except OSError as e:
        raise PlotError(3, "cannot write the figure %s: %s" % (out, e.strerror or e))
    finally:
        if os.path.exists(temp):
            os.unlink(temp)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def main(argv=None):
    parser = argparse.ArgumentParser(prog="kvorn plot", description="Figures to publish from a results file.")
    parser.add_argument("results", help="a results file of kvorn run (X.results.json)")
    parser.add_argument("-o", "--output", help="figure file, .pdf, .svg or .png (default: X.figure.pdf)")
    parser.add_argument("--panel", choices=PANELS, help="draw one panel alone, one column wide")
    parser.add_argument("--x", dest="x", help="point axis: axis (the results' own, default), added-volume, "
                                              "equivalents or point")
    args = parser.parse_args(argv)
    try:
        try:
            with open(args.results, encoding="utf-8") as f:
                res = json.load(f)
        except OSError as e:
            raise PlotError(2, "cannot read the results file %s: %s" % (args.results, e.strerror or e))
        except ValueError as e:
            raise PlotError(2, "%s is not JSON (%s)" % (args.results, e))
        out = args.output or default_output(args.results)
        check_output(out, args.results)
        fig = Figure(res, args.x)
        try:
            figure = render(fig, args.panel)
        except ImportError:
            raise PlotError(1, "matplotlib is missing: install Debian's python3-matplotlib (scripts/setup.sh does)")
        save(figure, out)
    except PlotError as e:
        print("kvorn: error: %s" % e, file=sys.stderr)
        return e.status
    except (KeyError, IndexError, TypeError) as e:
        print("kvorn: error: %s is not a results file this program can draw (%s missing or malformed)"
              % (args.results, e), file=sys.stderr)
        return 2
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
