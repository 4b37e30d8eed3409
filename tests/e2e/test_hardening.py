"""Inputs a careless or hostile user gives: a report path that is one of the
run's inputs or a link, a report that cannot be replaced, a save that fails
after the fit, and a server that answers with garbage."""

import os
import pathlib
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

import pytest

from kvorn_client import Dispatch, KvornError, resolve_progid
from test_run import load, read_task

SOURCE_DIR = os.environ.get("KVORN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "host_guest_1to1")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


def copy_example(folder):
    """The example's task file and CSV files in `folder`; returns the task path."""
    for name in os.listdir(EXAMPLE):
        shutil.copy(os.path.join(EXAMPLE, name), folder / name)
    return folder / "task.json"


def contents(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


def limit_file_size(size):
    def limit():
        # Writing beyond `size` bytes fails with EFBIG instead of ending the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


# ---- the report must never replace an input ---------------------------------

@pytest.mark.parametrize("how", ["task.xlsx is the task file", "-o the task file", "-o a CSV file",
                                 "-o a CSV file by another path", "-o a hard link to a CSV file",
                                 "-o a symbolic link to the task file"])
def test_a_report_that_is_an_input_is_refused(kvorn_bin, tmp_path, how):
    (tmp_path / "data").mkdir()
    task = copy_example(tmp_path / "data")
    args = [kvorn_bin, "run"]
    if how == "task.xlsx is the task file":
        task = task.rename(task.with_suffix(".xlsx"))  # the default report is the task file itself
        args += [str(task)]
        victim = task
    else:
        args += [str(task), "-o"]
        if how == "-o the task file":
            victim = task
            args.append(str(task))
        elif how == "-o a CSV file":
            victim = tmp_path / "data" / "prop.csv"
            args.append(str(victim))
        elif how == "-o a CSV file by another path":
            victim = tmp_path / "data" / "weights.csv"
            args.append(str(tmp_path / "data" / ".." / "data" / "." / "weights.csv"))
        elif how == "-o a hard link to a CSV file":
            victim = tmp_path / "data" / "part.csv"
            os.link(victim, tmp_path / "report.xlsx")
            args.append(str(tmp_path / "report.xlsx"))
        else:
            victim = task
            os.symlink(task, tmp_path / "report.xlsx")
            args.append(str(tmp_path / "report.xlsx"))
    before = contents(tmp_path / "data")
    done = run(args + ["--quiet"])
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("kvorn: error: the report ")
    assert args[-1] in done.stderr and os.path.basename(victim) in done.stderr
    assert done.stdout == ""
    assert contents(tmp_path / "data") == before


def test_a_data_file_of_a_named_task_is_an_input_too(kvorn_bin, tmp_path):
    folder = os.path.join(SOURCE_DIR, "examples", "metal_ligand_ml3")
    for name in os.listdir(folder):
        shutil.copy(os.path.join(folder, name), tmp_path / name)
    before = contents(tmp_path)
    done = run([kvorn_bin, "run", str(tmp_path / "task.json"), "-o", str(tmp_path / "absorbance.csv"), "--quiet"])
    assert done.returncode == 2, done.stderr
    assert "absorbance.csv" in done.stderr and done.stdout == ""
    assert contents(tmp_path) == before


# ---- a report that cannot be replaced, a save that fails after the fit ------

def reachable_by_others(path):
    """Whether every folder above `path` lets other users through and the
    program lets them run it."""
    path = os.path.realpath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    folder = os.path.dirname(path)
    while True:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return False
        if folder == "/":
            return True
        folder = os.path.dirname(folder)


def test_a_read_only_report_is_replaced_keeping_its_mode(kvorn_bin, tmp_path):
    # Permissions do not bind root: as root the run is made as nobody, in a
    # folder of its own that nobody can reach.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kvorn-read-only-"))
    try:
        task = copy_example(folder)
        report = folder / "r.xlsx"
        report.write_bytes(b"an old report")
        report.chmod(0o444)
        kw = {}
        if os.geteuid() == 0:
            if not reachable_by_others(kvorn_bin):
                pytest.skip("the program cannot be run by another user here")
            for p in [folder] + list(folder.iterdir()):
                os.chown(p, 65534, 65534)
            kw = {"user": 65534, "group": 65534, "extra_groups": []}
        done = run([kvorn_bin, "run", str(task), "-o", str(report), "--quiet"], **kw)
        assert done.returncode == 0, done.stderr
        assert "log β" in done.stdout
        assert report.read_bytes()[:2] == b"PK"
        assert stat.S_IMODE(report.stat().st_mode) == 0o444
        assert not [p.name for p in folder.iterdir() if p.name.startswith(".")]  # no temporary file left
    finally:
        shutil.rmtree(folder)


def test_an_immutable_report_is_refused_before_the_fit(kvorn_bin, tmp_path):
    task = copy_example(tmp_path)
    report = tmp_path / "r.xlsx"
    report.write_bytes(b"an old report")
    if shutil.which("chattr") is None or run(["chattr", "+i", str(report)]).returncode != 0:
        pytest.skip("cannot make a file immutable here")
    try:
        done = run([kvorn_bin, "run", str(task), "-o", str(report)])
    finally:
        run(["chattr", "-i", str(report)])
    assert done.returncode == 3
    assert str(report) in done.stderr and "immutable" in done.stderr
    assert "Iteration" not in done.stderr and done.stdout == ""  # no fit ran
    assert report.read_bytes() == b"an old report"


def test_a_save_that_fails_after_the_fit_keeps_the_results(kvorn_bin, tmp_path):
    task = copy_example(tmp_path)
    report = tmp_path / "r.xlsx"
    report.write_bytes(b"an old report")
    # The check before the fit passes (an empty file can be made); the
    # workbook itself cannot be written.
    done = run([kvorn_bin, "run", str(task), "-o", str(report), "--quiet"], preexec_fn=limit_file_size(2048))
    assert done.returncode == 3
    assert "kvorn: error: Run: " in done.stderr and str(report) in done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("Converged after ") and any(l.startswith("Criterion: ") for l in lines)
    assert any(l.startswith("  C1C2 (species 2): log β = 4.") for l in lines), done.stdout
    assert report.read_bytes() == b"an old report"


def test_the_client_learns_that_the_fit_finished_when_the_save_failed(tmp_path, kvorn_bin):
    wrapper = tmp_path / "limited-kvorn"
    # Files beyond 1 KiB cannot be written (EFBIG, the signal ignored).
    wrapper.write_text("#!/bin/sh\ntrap '' XFSZ\nulimit -f 2\nexec %s \"$@\"\n" % kvorn_bin)
    wrapper.chmod(0o755)
    report = tmp_path / "r.xlsx"
    with Dispatch(server=str(wrapper), report=report) as task:
        load(task, read_task("host_guest_1to1"))
        with pytest.raises(KvornError) as e:
            task.Run()
        assert e.value.code == -32002
        data = e.value.data
        assert data["fit_finished"] is True and "Beta" in data["task"]
        (refined,) = data["refined"]
        assert refined["species"] == 2
        assert abs(refined["log_beta"] - 4.2) < 0.1
    assert not report.exists()


# ---- a report path that is a link --------------------------------------------

@pytest.mark.parametrize("existing", [True, False])
def test_a_linked_report_writes_the_file_the_link_points_to(kvorn_bin, tmp_path, existing):
    task = copy_example(tmp_path)
    (tmp_path / "reports").mkdir()
    target = tmp_path / "reports" / "real.xlsx"
    if existing:
        target.write_bytes(b"an old report")
    link = tmp_path / "latest.xlsx"
    os.symlink(os.path.join("reports", "real.xlsx"), link)
    done = run([kvorn_bin, "run", str(task), "-o", str(link), "--quiet"])
    assert done.returncode == 0, done.stderr
    assert link.is_symlink() and os.readlink(link) == os.path.join("reports", "real.xlsx")
    assert target.read_bytes()[:2] == b"PK"
    assert sorted(p.name for p in (tmp_path / "reports").iterdir()) == ["real.xlsx"]


# ---- a client facing a broken server ------------------------------------------

@pytest.mark.parametrize("behaviour, words", [
    ("print('not json', flush=True)", "not JSON"),
    ("print('[1, 2]', flush=True)", "not a message"),
    ("sys.stdout.buffer.write(b'\\xff\\xfe\\n'); sys.stdout.flush()", "cannot read"),
    ("print('{\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": 5}', flush=True)", "malformed error"),
    ("print('[' * 100000 + ']' * 100000, flush=True)", "not JSON"),
    ("sys.exit(0)", "server"),
])
def test_the_client_raises_only_kvorn_errors(tmp_path, behaviour, words):
    fake = tmp_path / "fake-server"
    fake.write_text("#!%s\nimport sys\nsys.stdin.readline()\n%s\n" % (sys.executable, behaviour))
    fake.chmod(0o755)
    task = Dispatch(server=str(fake))
    with pytest.raises(KvornError) as e:
        task.get("s")
    assert e.value.code is None and words in e.value.message, e.value.message
    task.release()


def test_the_client_reports_a_server_it_cannot_start_or_a_broken_registry(tmp_path, monkeypatch):
    with pytest.raises(KvornError) as e:
        Dispatch(server=str(tmp_path / "no-such-server"))
    assert e.value.code is None and "no-such-server" in e.value.message
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    (tmp_path / "kvorn").mkdir()
    for text in ("{ not json", "\xff", '{"ProgID": {"Kvorn.Application": {"CLSID": "x"}}, "CLSID": {"x": {}}}'):
        (tmp_path / "kvorn" / "registry.json").write_text(text, encoding="latin-1")
        with pytest.raises(KvornError) as e:
            resolve_progid("Kvorn.Application")
        assert e.value.code is None and "registry" in e.value.message
