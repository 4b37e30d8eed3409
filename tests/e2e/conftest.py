import os
import sys

import pytest

SOURCE_DIR = os.environ.get("KVORN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "clients", "python"))


@pytest.fixture
def kvorn_bin():
    path = os.environ.get("KVORN_BIN")
    if not path:
        pytest.skip("KVORN_BIN is not set (run through ctest)")
    return os.path.abspath(path)


@pytest.fixture
def registered(kvorn_bin, tmp_path, monkeypatch):
    """A per-user registry in a temporary XDG_DATA_HOME with kvorn registered."""
    import subprocess
    data = tmp_path / "data"
    monkeypatch.setenv("XDG_DATA_HOME", str(data))
    done = subprocess.run([kvorn_bin], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return data
