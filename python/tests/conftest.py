import os
import shutil
import subprocess

import pytest

PLATES = os.environ.get("WELLGRID_PLATES_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "shared", "data", "plates")


@pytest.fixture(scope="session")
def plates():
    """The folder of the shared real pictures; tests that need it skip
    with a message where it is absent."""
    if not os.path.isfile(os.path.join(PLATES, "colonies96_bacolonyzer_photo.bmp")):
        pytest.skip(f"the shared pictures are not in {PLATES}")
    return PLATES


@pytest.fixture(scope="session")
def program():
    """The wellgrid command line, to compare with."""
    path = os.environ.get("WELLGRID_PROGRAM") or shutil.which("wellgrid")
    if not path:
        pytest.skip("the wellgrid program is not known (set WELLGRID_PROGRAM)")
    return path


@pytest.fixture(scope="session")
def gridfit_program():
    """The gridfit driver, to read profiles as the exact library reads them."""
    path = os.environ.get("WELLGRID_GRIDFIT") or shutil.which("gridfit")
    if not path:
        pytest.skip("the gridfit program is not known (set WELLGRID_GRIDFIT)")
    return path


@pytest.fixture
def gridfit(gridfit_program):
    def gridfit(*args, cwd):
        out = subprocess.run([gridfit_program, *map(str, args)], capture_output=True, cwd=cwd)
        assert out.returncode == 0, out.stderr.decode()
        return out.stdout
    return gridfit


@pytest.fixture
def run(program):
    def run(*args, cwd=None, stderr=False):
        """The program's standard output, or with stderr=True what it said on standard error."""
        out = subprocess.run([program, *map(str, args)], capture_output=True, cwd=cwd)
        assert out.returncode in (0, 3), out.stderr.decode()
        return out.stderr.decode() if stderr else out.stdout
    return run
