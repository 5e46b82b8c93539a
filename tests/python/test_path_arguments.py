"""Path arguments take a str only (a pathlib.Path or bytes is a TypeError); a
NUL byte, which the system would cut the path at, and an empty export or
import directory, which would be the current one, are refused with
ValueError. Each is refused before anything is created or read."""
import json
import os

import pytest

import halvane_db
from _helpers import check_raises


def open_db(path):
    return halvane_db.HalvaneDB(path, embedding="none")


# (call, argument name, whether an empty path is refused); each call gets
# the store and the path.
CALLS = [
    ("HalvaneDB", lambda db, p: open_db(p), "data_dir", False),
    ("HalvaneDB keyword", lambda db, p: halvane_db.HalvaneDB(data_dir=p, embedding="none"),
     "data_dir", False),
    ("export", lambda db, p: db.export(p, "acme"), "out_dir", True),
    ("export keyword", lambda db, p: db.export(tenant_id="acme", out_dir=p, format="json"),
     "out_dir", True),
    ("import_memory", lambda db, p: db.import_memory(p), "in_dir", True),
]


@pytest.fixture
def places(tmp_path, monkeypatch):
    """A store with one record, an empty folder to put paths in, and the
    current directory moved to another empty folder."""
    db = open_db(str(tmp_path / "db"))
    db.write(tenant_id="acme", payload=json.dumps({"text": "kept"}))
    target = tmp_path / "target"
    target.mkdir()
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    return db, target, cwd


@pytest.mark.parametrize("name, call, arg, empty_refused", CALLS, ids=[c[0] for c in CALLS])
def test_paths_not_str_nul_byte_and_empty_are_refused_before_anything_is_created(
        places, name, call, arg, empty_refused):
    db, target, cwd = places
    for path, kind in [(target / "o", "PosixPath"), (str(target / "o").encode(), "bytes")]:
        check_raises(lambda: call(db, path), TypeError,
                     f"argument '{arg}': '{kind}' object cannot be converted to 'str'")
        assert os.listdir(target) == [] and os.listdir(cwd) == []
    for path in [str(target / "o") + "\0p", str(target / "o\0") + "/p", "\0"]:
        check_raises(lambda: call(db, path), ValueError, f"argument '{arg}': embedded null byte")
        assert os.listdir(target) == [] and os.listdir(cwd) == []
    if empty_refused:
        check_raises(lambda: call(db, ""), ValueError, f"argument '{arg}': must not be empty")
        assert os.listdir(cwd) == []
    # The store is unharmed, and a sound path still works.
    assert db.query("acme")[0]["payload"] == '{"text":"kept"}'


def test_sound_paths_still_work(places):
    db, target, cwd = places
    out = target / "out"
    assert db.export(str(out), "acme", "json")["record_count"] == 1
    other = open_db(str(target / "other"))
    assert json.loads(other.import_memory(str(out)))["imported"] == 1
    # A relative path is taken from the current directory.
    assert db.export("rel", "acme", "json")["record_count"] == 1
    assert os.listdir(cwd) == ["rel"]
