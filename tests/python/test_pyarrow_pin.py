"""The module against the pyarrow it was built with: the wheel requires that
series, and a pyarrow of another release (or none) makes `import halvane_db`
an ImportError naming both releases, never a loader error about a missing
libarrow."""
import importlib.metadata
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import venv

import pytest

import halvane_db
from _helpers import installed_stub

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE = pathlib.Path(halvane_db.__file__)
CORE = MODULE.parent / "halvane_db.libs"
BUILT = importlib.metadata.version("pyarrow")  # the venv's: install_module builds against it


def load_pin():
    spec = importlib.util.spec_from_file_location("pyarrow_pin", ROOT / "tools" / "pyarrow_pin.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def copy_module(dest, with_core=True):
    """The installed module's files, copied into `dest` (a folder put first on sys.path)."""
    dest.mkdir(parents=True, exist_ok=True)
    shutil.copy2(MODULE, dest / MODULE.name)
    if with_core:
        shutil.copytree(CORE, dest / CORE.name)
    return dest


def fake_pyarrow(dest, version):
    """A pyarrow package of release `version` that ships no Arrow library."""
    (dest / "pyarrow").mkdir(parents=True)
    (dest / "pyarrow" / "__init__.py").write_text(f"__version__ = {version!r}\n")
    info = dest / f"pyarrow-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: pyarrow\nVersion: {version}\n")
    return dest


def try_import(python, path, *flags):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(map(str, path)))
    return subprocess.run([str(python), *flags, "-c", "import halvane_db; print(halvane_db.__version__)"],
                          capture_output=True, text=True, env=env, cwd=str(path[0]))


def import_error(out):
    assert out.returncode != 0, out.stdout
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: halvane_db cannot be imported: it"), out.stderr
    assert "cannot open shared object file" not in last or "engine library" in last, last
    return last


def test_the_wheel_requires_the_series_it_was_built_against():
    installed_stub()   # the metadata read below is the installed wheel's
    series = ".".join(BUILT.split(".")[:2])
    assert importlib.metadata.requires("halvane_db")[0] == f"pyarrow=={series}.*"


@pytest.mark.parametrize("version,series", [("26.0.1", "26.0"), ("15.0.2", "15.0"), ("20.1.0", "20.1"),
                                            ("27.0.0.dev123", "27.0")])
def test_series_of_a_release(version, series):
    assert load_pin().pyarrow_series(version) == series


@pytest.mark.parametrize("version", ["26", "x.1.0", ""])
def test_series_of_a_malformed_release_is_refused(version):
    with pytest.raises(ValueError):
        load_pin().pyarrow_series(version)


def test_a_source_distribution_keeps_the_open_floor():
    assert load_pin().requirement("sdist", "15") == "pyarrow>=15"


@pytest.mark.parametrize("fake_version", ["1.0.0", "99.3.0"])
def test_another_pyarrow_release_is_an_import_error_naming_both(tmp_path, fake_version):
    mod = copy_module(tmp_path / "mod")
    fake = fake_pyarrow(tmp_path / "fake", fake_version)
    last = import_error(try_import(sys.executable, [mod, fake]))
    assert f"built against pyarrow {BUILT} (libarrow.so." in last
    assert f"installed pyarrow {fake_version} (in {fake / 'pyarrow'})" in last
    assert f'pip install "pyarrow=={".".join(BUILT.split(".")[:2])}.*"' in last


def test_no_pyarrow_at_all_is_an_import_error(tmp_path):
    # -S: no site-packages, so only the copied module is on the path.
    mod = copy_module(tmp_path / "mod")
    last = import_error(try_import(sys.executable, [mod], "-S"))
    assert f"built against pyarrow {BUILT}" in last and "no pyarrow is installed" in last


def test_a_missing_engine_library_is_an_import_error(tmp_path):
    mod = copy_module(tmp_path / "mod", with_core=False)
    last = import_error(try_import(sys.executable, [mod]))
    assert "its engine library does not load" in last and f"installed one is pyarrow {BUILT}" in last


def test_the_copied_module_imports_beside_the_right_pyarrow(tmp_path):
    # The fixture of the failure cases works when nothing is wrong.
    out = try_import(sys.executable, [copy_module(tmp_path / "mod")])
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == halvane_db.__version__


@pytest.fixture(scope="module")
def older_pyarrow_python(tmp_path_factory):
    """A virtual environment with the newest pyarrow older than the build's major release."""
    major = int(BUILT.split(".")[0])
    env_dir = tmp_path_factory.mktemp("older-pyarrow")
    venv.EnvBuilder(with_pip=True).create(env_dir)
    python = env_dir / "bin" / "python"
    out = subprocess.run([str(python), "-m", "pip", "install", "-q", f"pyarrow<{major}"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        reason = f"pyarrow<{major} cannot be installed: {out.stderr.strip()[-300:]}"
        if os.environ.get("CI") == "true":
            pytest.fail(reason)
        pytest.skip(reason)
    return python


def test_an_older_installed_pyarrow_is_an_import_error_naming_both(tmp_path, older_pyarrow_python):
    older = subprocess.run([str(older_pyarrow_python), "-c", "import pyarrow; print(pyarrow.__version__)"],
                           capture_output=True, text=True, check=True).stdout.strip()
    assert older.split(".")[0] != BUILT.split(".")[0]
    last = import_error(try_import(older_pyarrow_python, [copy_module(tmp_path / "mod")]))
    assert f"built against pyarrow {BUILT}" in last and f"installed pyarrow {older} (in " in last
