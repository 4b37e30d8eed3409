"""Figures to publish: `kvorn plot` on the results of every example, each
panel alone, the point axes, a failed fit, and what it refuses."""

import json
import os
import shutil
import subprocess

import pytest

from test_run import EXAMPLES, read_task, run

NAMES = ["host_guest_1to1", "metal_ligand_ml3", "diprotic_acid_ph", "host_guest_1to2_two_titrations"]
TITLES = {"constants": "Refined constants", "fit": "Measured and fitted", "residuals": "Residuals",
          "distribution": "Species distribution", "spectra": "Molar spectra"}

pytestmark = pytest.mark.skipif(subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"]).returncode != 0,
                                reason="matplotlib is missing (scripts/setup.sh installs python3-matplotlib)")


def results_of(kvorn_bin, folder, task):
    done = run([kvorn_bin, "run", str(task), "-o", str(folder / "fit.xlsx"), "--quiet"])
    assert done.returncode in (0, 4), done.stderr
    return folder / "fit.results.json"


def plot(kvorn_bin, *args):
    return run([kvorn_bin, "plot", *map(str, args)])


@pytest.mark.parametrize("name", NAMES)
def test_every_example_draws_one_page_in_every_format(kvorn_bin, tmp_path, name):
    results = results_of(kvorn_bin, tmp_path, os.path.join(EXAMPLES, name, "task.json"))
    res = json.loads(results.read_text())
    done = plot(kvorn_bin, results)
    assert done.returncode == 0, done.stderr
    default = tmp_path / "fit.figure.pdf"
    assert done.stdout.strip() == str(default) and default.read_bytes()[:5] == b"%PDF-"
    for ext, magic in ((".svg", b"<?xml"), (".png", b"\x89PNG")):
        out = tmp_path / ("figure" + ext)
        done = plot(kvorn_bin, results, "-o", out)
        assert done.returncode == 0, done.stderr
        assert out.stat().st_size > 10000 and out.read_bytes()[:5].startswith(magic[:4])
    svg = (tmp_path / "figure.svg").read_text()
    # Every panel, every refined constant with its unit, the axes named; texts stay text.
    for title in TITLES.values():
        assert title in svg, title
    for c in res["constants"]:
        assert (c["name"] or "species %d" % c["species"]) in svg
        assert c["K_unit"].replace("M^-", "M⁻").translate(str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹")) in svg
    assert res["axes"]["points"]["title"] in svg and "log β ± sd" in svg
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]  # no temporary file left


def test_each_panel_alone_and_the_point_axes(kvorn_bin, tmp_path):
    results = results_of(kvorn_bin, tmp_path, os.path.join(EXAMPLES, "host_guest_1to2_two_titrations", "task.json"))
    for panel, title in TITLES.items():
        out = tmp_path / (panel + ".svg")
        done = plot(kvorn_bin, results, "--panel", panel, "-o", out)
        assert done.returncode == 0, done.stderr
        svg = out.read_text()
        assert title in svg and all(t not in svg for t in TITLES.values() if t != title)
    # Two titrations: each named in the legend of the fit.
    assert "guest into host" in (tmp_path / "fit.svg").read_text()
    for x, label in (("equivalents", "equivalents of G over H"), ("added-volume", "added volume / mL"),
                     ("point", ">point<")):
        out = tmp_path / ("x-" + x + ".svg")
        done = plot(kvorn_bin, results, "--panel", "distribution", "--x", x, "-o", out)
        assert done.returncode == 0, done.stderr
        assert label in out.read_text(), x


def test_a_failed_fit_is_drawn_with_its_verdict(kvorn_bin, tmp_path):
    data = read_task("host_guest_1to1")
    data["Beta"] = [0.0, 0.0, 400.0]
    data["IterMax"] = 0
    (tmp_path / "failed.json").write_text(json.dumps(data))
    results = results_of(kvorn_bin, tmp_path, tmp_path / "failed.json")
    done = plot(kvorn_bin, results, "-o", tmp_path / "failed.svg", "--panel", "constants")
    assert done.returncode == 0, done.stderr
    assert "The fit failed: the equilibrium of point" in (tmp_path / "failed.svg").read_text()


def test_what_plot_refuses(kvorn_bin, tmp_path):
    cv = read_task("host_guest_1to1", points=6, channels=5)
    cv["Cross"] = 1
    (tmp_path / "cv.json").write_text(json.dumps(cv))
    cv_results = results_of(kvorn_bin, tmp_path, tmp_path / "cv.json")
    fit = tmp_path / "one"
    fit.mkdir()
    results = results_of(kvorn_bin, fit, os.path.join(EXAMPLES, "host_guest_1to1", "task.json"))
    before = results.read_bytes()
    (fit / "link.pdf").symlink_to(results)  # another name of the results file
    for args, words in (([cv_results], "cross-validation has no fitted model"),
                        ([fit / "fit.xlsx"], "is not JSON"),
                        ([tmp_path / "missing.json"], "cannot read the results file"),
                        ([results, "-o", fit / "figure.txt"], "expected a file ending in .pdf, .svg or .png"),
                        ([results, "-o", fit / "link.pdf"], "is the results file itself"),
                        ([results, "--x", "added-volume", "-o", fit / "f.pdf"], "no added volume")):
        done = plot(kvorn_bin, *args)
        assert done.returncode == 2 and words in done.stderr, (args, done.stderr)
    assert results.read_bytes() == before and not (fit / "figure.txt").exists() and not (fit / "f.pdf").exists()
    done = plot(kvorn_bin, results, "-o", tmp_path / "no-such-folder" / "f.pdf")
    assert done.returncode == 3 and "cannot write the figure" in done.stderr
    done = plot(kvorn_bin, results, "--panel", "everything")
    assert done.returncode == 2 and "panel" in done.stderr
