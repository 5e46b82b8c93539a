"""HalvaneDB construction: arguments, the three embedding modes, the HNSW
switch, the directory lock, the log key, and the representation."""
import os
import pathlib

import pytest

import halvane_db


def test_none_mode_and_defaults(tmp_path):
    db = halvane_db.HalvaneDB(str(tmp_path / "d"), embedding="none")
    assert db.embedder_model_id() == "noop"
    assert db.vector_index_strategy() == "brute_force"
    assert repr(db) == "<HalvaneDB mem=0 sstables=0 total=0 partitions=0>"
    # Positional arguments bind in signature order.
    db2 = halvane_db.HalvaneDB(str(tmp_path / "e"), True, "none")
    assert db2.vector_index_strategy() == "hnsw"


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"data_dir": pathlib.Path("/tmp/x"), "embedding": "none"}, TypeError, "argument 'data_dir'"),
    ({"data_dir": b"/tmp/x", "embedding": "none"}, TypeError, "argument 'data_dir'"),
    ({"hnsw": 1, "embedding": "none"}, TypeError, "argument 'hnsw'"),
    ({"hnsw": None, "embedding": "none"}, TypeError, "argument 'hnsw'"),
    ({"embedding": 5}, TypeError, "argument 'embedding'"),
    ({"embedding": "None"}, ValueError, 'unknown embedding backend: "None" (expected "local" or "none")'),
    ({"embedding": "NONE"}, ValueError, 'unknown embedding backend: "NONE" (expected "local" or "none")'),
    ({"embedding": "Local"}, ValueError, 'unknown embedding backend: "Local" (expected "local" or "none")'),
    ({"embedding": 'a"b\\c\n'}, ValueError,
     'unknown embedding backend: "a\\"b\\\\c\\n" (expected "local" or "none")'),
    ({"embedding": "none", "bogus": 1}, TypeError, "unexpected keyword argument 'bogus'"),
])
def test_argument_errors_open_nothing(tmp_path, kwargs, exc, message):
    target = tmp_path / "never"
    kwargs = dict(kwargs)
    kwargs.setdefault("data_dir", str(target))
    with pytest.raises(exc) as e:
        halvane_db.HalvaneDB(**kwargs)
    if exc is ValueError:
        assert str(e.value) == message
    else:
        assert message in str(e.value)
    assert not target.exists()


def test_missing_data_dir_is_a_type_error():
    with pytest.raises(TypeError):
        halvane_db.HalvaneDB()


def test_directory_lock(tmp_path):
    d = str(tmp_path / "d")
    db = halvane_db.HalvaneDB(d, embedding="none")
    with pytest.raises(RuntimeError) as e:
        halvane_db.HalvaneDB(d, embedding="none")
    assert str(e.value).startswith("Failed to open ORvi: ")
    assert not isinstance(e.value, halvane_db.OrviError)
    # A session keeps the engine (and the lock) alive.
    s = db.open_session("acme", "t")
    del db
    with pytest.raises(RuntimeError):
        halvane_db.HalvaneDB(d, embedding="none")
    del s
    halvane_db.HalvaneDB(d, embedding="none")


def test_data_dir_is_private(tmp_path):
    d = tmp_path / "d"
    halvane_db.HalvaneDB(str(d), embedding="none")
    assert (d / "LOCK").exists()
    assert oct(d.stat().st_mode & 0o777) == oct(0o700)


def test_wal_hmac_key(tmp_path, monkeypatch):
    d = str(tmp_path / "d")
    monkeypatch.setenv("ORVI_WAL_HMAC_KEY", "00112233445566778899aabbccddeeff")
    db = halvane_db.HalvaneDB(d, embedding="none")
    eid = db.write(tenant_id="acme", payload='{"text": "signed"}')
    del db
    db = halvane_db.HalvaneDB(d, embedding="none")
    assert db.get(eid)["payload"] == '{"text":"signed"}'
    del db
    for bad in ["", "abc", "zz"]:
        monkeypatch.setenv("ORVI_WAL_HMAC_KEY", bad)
        with pytest.raises(RuntimeError) as e:
            halvane_db.HalvaneDB(str(tmp_path / ("bad" + bad)), embedding="none")
        assert str(e.value).startswith("Failed to open ORvi: ")


def test_default_mode_without_model_prints_the_notice(tmp_path, offline_hub, capfd):
    db = halvane_db.HalvaneDB(str(tmp_path / "d"))
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if line.startswith("[orvi] embedder unavailable (")]
    assert len(lines) == 1, err
    assert lines[0].endswith(
        "); recall falls back to tag+recency+causal scoring. Set ORVI_EMBEDDING=local to "
        "require it, or ORVI_EMBEDDING=none to silence this notice.")
    assert db.embedder_model_id() == "noop"
    # It still works without semantic embedding.
    eid = db.write(tenant_id="acme", payload='{"text": "hello"}')
    assert db.get(eid) is not None


def test_required_mode_without_model_raises_and_releases_the_lock(tmp_path, offline_hub, capfd):
    d = str(tmp_path / "d")
    with pytest.raises(RuntimeError) as e:
        halvane_db.HalvaneDB(d, embedding="local")
    assert str(e.value).startswith("Local embedder init failed: ")
    assert "[orvi]" not in capfd.readouterr().err
    halvane_db.HalvaneDB(d, embedding="none")  # the lock was released


def test_none_mode_reads_no_hub(tmp_path, offline_hub, capfd):
    halvane_db.HalvaneDB(str(tmp_path / "d"), embedding="none")
    assert capfd.readouterr().err == ""
    assert list(offline_hub.iterdir()) == []


def test_repr_counts(tmp_path):
    db = halvane_db.HalvaneDB(str(tmp_path / "d"), embedding="none")
    for i in range(3):
        db.write(tenant_id="acme", payload=f'{{"n": {i}}}')
    db.write(tenant_id="other", scope="user")
    assert repr(db) == "<HalvaneDB mem=4 sstables=0 total=4 partitions=2>"
    db.drain()
    assert repr(db) == "<HalvaneDB mem=0 sstables=1 total=4 partitions=2>"
