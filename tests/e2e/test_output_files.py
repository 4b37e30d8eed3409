"""The files a run writes: never over an input or another output of the same
run, with the mode of the file they replace, no temporary file left by an
interrupted save, and the results file alone with --no-workbook."""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import time

import pytest

from test_hardening import contents, copy_example, run
from test_run import EXAMPLES, read_task


def copy_tasks(folder, *names):
    """The example as task.json with its CSV files in `folder`, and copies of
    task.json under each of `names`."""
    task = copy_example(folder)
    for name in names:
        (folder / name).write_bytes(task.read_bytes())
    return task


def compare(kvorn_bin, folder, *args):
    return run([kvorn_bin, "compare", *args, "--quiet", "--no-loo"], cwd=folder)


# ---- an output never replaces an input or another output --------------------

def batch_with_a_data_file_named_like_a_results_file(folder):
    # b.json reads its weights from a.results.json, the results file of a.json.
    (folder / "a.results.json").write_bytes((folder / "weights.csv").read_bytes())
    task = json.loads((folder / "task.json").read_text())
    task["W"] = {"csv": "a.results.json"}
    (folder / "b.json").write_text(json.dumps(task))
    return ["run", "a.json", "b.json"]


# (command line in the folder, the words of the refusal)
CLASHES = {
    "batch summary over a task file": (["run", "a.json", "b.json", "--summary", "a"],
                                       ["the batch summary a.json", "the input file a.json"]),
    "batch summary over a data file": (["run", "task.json", "--summary", "prop"],
                                       ["the batch summary prop.csv", "the input file prop.csv"]),
    "two tasks, one report (case)": (["run", "a.json", "a.JSON"],
                                     ["the report a.xlsx of the task a.json", "the report a.xlsx of the task a.JSON",
                                      "are the same file"]),
    "two tasks, one report (no extension)": (["run", "a.json", "a"], ["of the task a.json", "of the task a ",
                                                                     "are the same file"]),
    "a task's results over another's data file": (batch_with_a_data_file_named_like_a_results_file,
                                                  ["the results file a.results.json of the task a.json",
                                                   "the input file a.results.json"]),
    "compare results over a task file": (["compare", "a.json", "b.json", "-o", "a.xlsx"],
                                         ["the results file a.json is the input file a.json"]),
    "compare results named over a task file": (["compare", "a.json", "b.json", "--results", "b.json"],
                                               ["the results file b.json is the input file b.json"]),
    "compare workbook over a data file": (["compare", "a.json", "b.json", "-o", "prop.csv"],
                                          ["the workbook prop.csv is the input file prop.csv"]),
    "compare results over its workbook": (["compare", "a.json", "b.json", "-o", "cmp.json"],
                                          ["the workbook cmp.json and the results file cmp.json are the same file"]),
}


@pytest.mark.parametrize("case", sorted(CLASHES))
def test_an_output_over_an_input_or_another_output_is_refused_before_any_fit(kvorn_bin, tmp_path, case):
    copy_tasks(tmp_path, "a.json", "a.JSON", "a", "b.json")
    args, words = CLASHES[case]
    if callable(args):
        args = args(tmp_path)
    before = contents(tmp_path)
    done = run([kvorn_bin, *args, "--quiet"], cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    for w in words:
        assert w in done.stderr, done.stderr
    assert done.stdout == ""  # nothing was fitted
    assert contents(tmp_path) == before  # nothing was written


def test_a_batch_still_fits_the_tasks_besides_one_whose_report_is_its_own_task_file(kvorn_bin, tmp_path):
    copy_tasks(tmp_path, "a.json", "b.xlsx")
    done = run([kvorn_bin, "run", "a.json", "b.xlsx", "--quiet"], cwd=tmp_path)
    assert done.returncode == 2
    assert "the report b.xlsx is the input file b.xlsx" in done.stdout
    assert (tmp_path / "a.xlsx").exists() and (tmp_path / "a.results.json").exists()


# ---- the mode of the file an output replaces ---------------------------------

def outputs_of(kind, folder):
    """The command that writes an output of `kind` in `folder`, and its path."""
    if kind == "report":
        return ["run", "task.json", "-o", "r.xlsx"], folder / "r.xlsx"
    if kind == "results file":
        return ["run", "task.json", "-o", "r.xlsx"], folder / "r.results.json"
    if kind == "batch summary":
        return ["run", "task.json", "--summary", "s", "--no-workbook"], folder / "s.csv"
    if kind == "comparison results":
        return ["compare", "task.json", "b.json", "-o", "c.xlsx", "--no-loo"], folder / "c.json"
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["report", "results file", "batch summary", "comparison results"])
@pytest.mark.parametrize("mode", [0o444, 0o600, 0o640])
def test_an_output_keeps_the_mode_of_the_file_it_replaces(kvorn_bin, tmp_path, kind, mode):
    copy_tasks(tmp_path, "b.json")
    args, path = outputs_of(kind, tmp_path)
    path.write_bytes(b"old")
    path.chmod(mode)
    done = run([kvorn_bin, *args, "--quiet"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert path.read_bytes() != b"old"
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]  # no temporary file


@pytest.mark.parametrize("mode", [0o644, 0o600, 0o444])
def test_the_registry_keeps_its_mode(kvorn_bin, tmp_path, mode):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    assert run([kvorn_bin], env=env).returncode == 0
    registry = tmp_path / "kvorn" / "registry.json"
    assert stat.S_IMODE(registry.stat().st_mode) == 0o666 & ~current_umask()
    registry.chmod(mode)
    assert run([kvorn_bin], env=env).returncode == 0
    assert stat.S_IMODE(registry.stat().st_mode) == mode
    assert sorted(p.name for p in registry.parent.iterdir()) == ["registry.json"]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# ---- an interrupted save ----------------------------------------------------

def wide_task(folder, copies):
    """The 1:1 example with its 40 channels repeated `copies` times: a
    workbook that takes a while to save."""
    task = read_task("host_guest_1to1")
    task["l"] = 40 * copies
    for key in ("Prop", "W", "Part"):
        task[key] = [row * copies for row in task[key]]
    path = folder / "wide.json"
    path.write_text(json.dumps(task))
    return path


def temporary_files(folder):
    """The hidden files beside the report r.xlsx and its results file."""
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".r."))


def interrupt_during_the_save(kvorn_bin, folder, task, signal_number):
    """Starts the run and sends the signal as soon as the saved workbook's
    temporary file appears; the exit status, or None when the run ended
    before the signal could be sent during the save."""
    process = subprocess.Popen([kvorn_bin, "run", str(task), "-o", str(folder / "r.xlsx"), "--quiet"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The check before the fit leaves a temporary file for a moment too:
        # wait for the fit to end (the progress shows nothing here), that is
        # for a temporary file that stays.
        seen_since = None
        while process.poll() is None:
            if temporary_files(folder):
                seen_since = seen_since or time.monotonic()
                if time.monotonic() - seen_since > 0.02:
                    process.send_signal(signal_number)
                    break
            else:
                seen_since = None
            time.sleep(0.002)
        return process.wait(timeout=120) if seen_since else None
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_during_the_save_leaves_no_temporary_file(kvorn_bin, tmp_path, signal_number):
    caught = 0
    for copies in (100, 200, 400, 400, 800):
        (tmp_path / "r.xlsx").write_bytes(b"an old report")  # again after a run that was not caught
        task = wide_task(tmp_path, copies)
        status = interrupt_during_the_save(kvorn_bin, tmp_path, task, signal_number)
        if status is None or status == 0:
            continue  # the save ended before the signal: a larger one
        assert status == -signal_number
        assert temporary_files(tmp_path) == []
        assert (tmp_path / "r.xlsx").read_bytes() == b"an old report"
        caught += 1
        if caught == 2:
            return
    pytest.fail("no run could be interrupted during its save; caught %d" % caught)


def host_tag():
    name = socket.gethostname().split(".")[0]
    tag = "".join(c if c.isascii() and c.isalnum() else "_" for c in name)[:32]
    return tag or "host"


def test_a_later_run_removes_the_leftovers_of_an_interrupted_save(kvorn_bin, tmp_path):
    copy_example(tmp_path)
    gone = subprocess.Popen(["true"])
    gone.wait()
    leftover = ".r.xlsx.kvorn-%s-%d-Ab3xYz" % (host_tag(), gone.pid)
    live = ".r.xlsx.kvorn-%s-%d-Ab3xYz" % (host_tag(), os.getpid())
    mine = ".r.xlsx.kvorn-notes"
    for name in (leftover, live, mine):
        (tmp_path / name).write_bytes(b"x")
    done = run([kvorn_bin, "run", "task.json", "-o", "r.xlsx", "--quiet"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert not (tmp_path / leftover).exists()
    assert (tmp_path / live).exists() and (tmp_path / mine).exists()


# ---- the results file alone ----------------------------------------------------

def test_no_workbook_writes_the_results_file_only(kvorn_bin, tmp_path):
    copy_tasks(tmp_path, "b.json")
    done = run([kvorn_bin, "run", "task.json", "--no-workbook", "--quiet"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "log β = 4.19" in done.stdout
    results = json.loads((tmp_path / "task.results.json").read_text())
    assert results["outcome"]["status"] == "success"

    done = run([kvorn_bin, "run", "task.json", "b.json", "--no-workbook", "--summary", "s", "--quiet"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    summary = json.loads((tmp_path / "s.json").read_text())
    assert [t["report"] for t in summary["tasks"]] == [None, None]
    assert [t["results"] for t in summary["tasks"]] == ["task.results.json", "b.results.json"]

    done = compare(kvorn_bin, tmp_path, "task.json", "b.json", "--no-workbook")
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "kvorn-compare.json").read_text())["comparison"]["models"]
    assert not [p.name for p in tmp_path.iterdir() if p.suffix == ".xlsx"]

    for args in (["run", "task.json", "--no-workbook", "-o", "r.xlsx"],
                 ["compare", "task.json", "b.json", "--no-workbook", "-o", "r.xlsx"]):
        done = run([kvorn_bin, *args], cwd=tmp_path)
        assert done.returncode == 2 and "--no-workbook does not write" in done.stderr, done.stderr
    for command in ("run", "compare"):
        assert "--no-workbook" in run([kvorn_bin, command, "--help"]).stdout


# ---- what a workbook cannot hold is refused before the fit --------------------

def long_named_task(folder):
    """The metal-ligand example with a species name of 40 000 characters."""
    example = os.path.join(EXAMPLES, "metal_ligand_ml3")
    shutil.copy(os.path.join(example, "absorbance.csv"), folder / "absorbance.csv")
    with open(os.path.join(example, "task.json")) as f:
        task = json.load(f)
    name = "M" + "L" * 39999
    task["species"][1]["name"] = name
    path = folder / "long.json"
    path.write_text(json.dumps(task))
    return path, name


@pytest.mark.parametrize("case", ["16360 channels", "a name of 40000 characters"])
def test_what_a_workbook_cannot_hold_is_refused_before_the_fit(kvorn_bin, tmp_path, case):
    if case == "16360 channels":
        task, words = wide_task(tmp_path, 409), ["the data sheet needs", "columns", "at most 16384"]
    else:
        (task, name), words = long_named_task(tmp_path), ["the name of species", '("MLLLLLLLLLLLLLLLLLLL...") has 40000 characters', "32767"]
    before = contents(tmp_path)
    done = run([kvorn_bin, "run", str(task), "--quiet"])
    assert done.returncode == 2, done.stderr
    for w in words + ["--no-workbook writes the results file only"]:
        assert w in done.stderr, done.stderr
    assert done.stdout == "" and contents(tmp_path) == before
    # Without the workbook the sheets' limits do not apply.
    done = run([kvorn_bin, "run", str(task), "--quiet", "--no-workbook"])
    assert done.returncode == 0, done.stderr
    results = json.loads(task.with_suffix(".results.json").read_text())
    assert results["outcome"]["status"] == "success"
    if case != "16360 channels":
        assert name in json.dumps(results)
