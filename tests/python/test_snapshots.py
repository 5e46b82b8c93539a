"""Named snapshots: limits on names and ids, the files, the tenant filter and
rollback, which leaves other tenants untouched."""
import ast
import json
import os
import pathlib
import re
import threading

import pytest

import halvane_db
from _helpers import check_raises


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def db(data_dir):
    return halvane_db.HalvaneDB(data_dir, embedding="none")


def w(db, tenant, text="x"):
    return db.write(tenant_id=tenant, payload=json.dumps({"note": text}))


NAME_CASES = [
    # (name, description, error or None)
    ("x" * 256, None, None),
    ("", None, None),
    ("x" * 257, None, "snapshot name must be <= 256 chars"),
    ("\u20ac" * 100, None, "snapshot name must be <= 256 chars"),  # 100 chars, 300 bytes
    ("n", "d" * 1024, None),
    ("n", "d" * 1025, "snapshot description must be <= 1024 chars"),
    ("x" * 257, "d" * 1025, "snapshot name must be <= 256 chars"),
]


@pytest.mark.parametrize("name,description,error", NAME_CASES)
def test_name_and_description_limits(db, name, description, error):
    if error:
        check_raises(lambda: db.create_snapshot("", name, description), ValueError, error)
    else:
        sid = db.create_snapshot("acme", name, description)
        assert [s["name"] for s in db.list_snapshots("acme")] == [name]
        assert db.list_snapshots()[0]["snapshot_id"] == sid


def test_snapshot_file(db, data_dir):
    w(db, "acme")
    sid = db.create_snapshot("acme", "before", None)
    assert re.fullmatch(r"snap-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        sid)
    files = os.listdir(os.path.join(data_dir, "snapshots"))
    assert files == [sid + ".json"]
    text = open(os.path.join(data_dir, "snapshots", sid + ".json"), encoding="utf-8").read()
    assert not text.endswith("\n")
    doc = json.loads(text)
    assert list(doc) == ["snapshot_id", "name", "description", "created_at_wall_ms",
                         "created_at_logical", "tenant_id", "record_count"]
    assert doc["description"] is None and doc["record_count"] == 1
    listed = db.list_snapshots("acme")
    assert listed == [{"snapshot_id": sid, "name": "before", "description": None,
                       "created_at_wall_ms": doc["created_at_wall_ms"], "tenant_id": "acme",
                       "record_count": 1}]


def test_listing(db, tmp_path):
    assert db.list_snapshots() == [] and db.list_snapshots("acme") == []
    first = db.create_snapshot("acme", "one")
    other = db.create_snapshot("beta", "two")
    second = db.create_snapshot("acme", "three", "note")
    assert {s["snapshot_id"] for s in db.list_snapshots("acme")} == {first, second}
    assert [s["snapshot_id"] for s in db.list_snapshots("beta")] == [other]
    assert len(db.list_snapshots()) == 3
    times = [s["created_at_wall_ms"] for s in db.list_snapshots()]
    assert times == sorted(times, reverse=True)


ID_CASES = [
    ("..", "invalid snapshot_id"),
    (".", "invalid snapshot_id"),
    ("", "snapshot_id must be 1-256 characters"),
    ("a" * 257, "snapshot_id must be 1-256 characters"),
    ("../etc/passwd", "snapshot_id may only contain alphanumeric characters, hyphens, and "
                      "underscores"),
    ("snap/x", "snapshot_id may only contain alphanumeric characters, hyphens, and underscores"),
]


@pytest.mark.parametrize("sid,message", ID_CASES)
def test_rollback_id_validation(db, sid, message):
    for tenant in (None, "acme"):
        check_raises(lambda: db.rollback_to_snapshot(sid, tenant), RuntimeError,
                     f"Rollback failed: Internal error: load snapshot: {message}")


def test_rollback_errors(db):
    missing = "snap-00000000-0000-4000-8000-000000000000"
    sid = db.create_snapshot("acme", "s")
    not_found = "Rollback failed: Internal error: snapshot not found"
    check_raises(lambda: db.rollback_to_snapshot(missing), RuntimeError, not_found)
    check_raises(lambda: db.rollback_to_snapshot(missing, "acme"), RuntimeError, not_found)
    # Another tenant's snapshot reads exactly like a missing one.
    check_raises(lambda: db.rollback_to_snapshot(sid, "beta"), RuntimeError, not_found)
    # The tenant id is checked before any file is read.
    check_raises(lambda: db.rollback_to_snapshot("..", "a b"), halvane_db.InvalidTenantIdError,
                 "tenant_id: Invalid tenant ID: ...")
    check_raises(lambda: db.create_snapshot("a b", "n"), halvane_db.InvalidTenantIdError,
                 "tenant_id: Invalid tenant ID: ...")
    check_raises(lambda: db.list_snapshots(""), halvane_db.InvalidTenantIdError,
                 "tenant_id: Invalid tenant ID: tenant ID must not be empty")
    check_raises(lambda: db.create_snapshot("acme", b"n"), TypeError, "argument 'name': ...")


def test_rollback_soft_deletes_later_records_of_one_tenant(data_dir):
    db = halvane_db.HalvaneDB(data_dir, embedding="none")
    kept = [w(db, "acme", str(i)) for i in range(3)]
    other_before = w(db, "beta")
    sid = db.create_snapshot("acme", "checkpoint")
    later = [w(db, "acme", "late" + str(i)) for i in range(4)]
    other_after = w(db, "beta", "after")

    assert db.rollback_to_snapshot(sid, "acme") == 4
    assert {r["event_id"] for r in db.query("acme")} == set(kept)
    for eid in later:
        assert db.get(eid)["deleted_at"] is not None
        assert db.get_scoped(eid, "acme") is None
    # The other tenant is untouched, also for its records written after.
    assert {r["event_id"] for r in db.query("beta")} == {other_before, other_after}
    assert db.get(other_after)["deleted_at"] is None

    assert db.rollback_to_snapshot(sid) == 0  # again: nothing left to delete
    after_last = db.create_snapshot("acme", "now")
    assert db.rollback_to_snapshot(after_last, "acme") == 0
    # The snapshot file stays, and the rollback survives a restart.
    assert os.path.exists(os.path.join(data_dir, "snapshots", sid + ".json"))
    del db
    db = halvane_db.HalvaneDB(data_dir, embedding="none")
    assert {r["event_id"] for r in db.query("acme")} == set(kept)


def test_rollback_of_a_snapshot_naming_an_invalid_tenant(db, data_dir):
    sid = db.create_snapshot("acme", "s")
    path = os.path.join(data_dir, "snapshots", sid + ".json")
    doc = json.loads(open(path).read())
    doc["tenant_id"] = "../../x"
    open(path, "w").write(json.dumps(doc))
    check_raises(lambda: db.rollback_to_snapshot(sid), RuntimeError,
                 "Rollback failed: Invalid tenant ID: ...")


def live(db, eid):
    return db.get_scoped(eid, "acme") is not None


@pytest.mark.parametrize("drained", [False, True], ids=["memtables", "table files"])
def test_rollback_beside_a_writer_returns_and_leaves_the_writers_later_records(db, drained):
    w(db, "acme", "before")
    sid = db.create_snapshot("acme", "s")
    early = [w(db, "acme", "early" + str(i)) for i in range(200)]
    if drained:
        db.drain()
    written, stop, started = [], threading.Event(), threading.Event()

    def writer():
        # Bounded, so that a rollback that never ends fails instead of hanging.
        for i in range(1_000_000):
            if stop.is_set():
                return
            written.append(w(db, "acme", "writer" + str(i)))
            if len(written) == 20:
                started.set()

    t = threading.Thread(target=writer)
    t.start()
    assert started.wait(60)
    deleted = db.rollback_to_snapshot(sid, "acme")
    stop.set()
    t.join()
    assert not any(live(db, e) for e in early)
    # The one writer's records committed before the rollback began are
    # deleted, every later one stays.
    prefix = next((i for i, e in enumerate(written) if live(db, e)), len(written))
    assert prefix >= 20
    assert all(live(db, e) for e in written[prefix:])
    assert deleted == len(early) + prefix


@pytest.mark.parametrize("drained", [False, True], ids=["memtables", "table files"])
def test_concurrent_rollbacks_of_one_snapshot_add_up(db, drained):
    for _ in range(5):
        w(db, "acme", "before")
        sid = db.create_snapshot("acme", "s")
        later = [w(db, "acme", "late" + str(i)) for i in range(200)]
        if drained:
            db.drain()
        counts = []
        threads = [threading.Thread(target=lambda: counts.append(db.rollback_to_snapshot(sid)))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(counts) == 2 and sum(counts) == len(later)
        assert not any(live(db, e) for e in later)


def test_rollback_docstring_is_the_stubs():
    stub = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "halvane_db.pyi"
    cls = next(n for n in ast.parse(stub.read_text()).body
               if isinstance(n, ast.ClassDef) and n.name == "HalvaneDB")
    fn = next(f for f in cls.body if isinstance(f, ast.FunctionDef) and f.name == "rollback_to_snapshot")
    doc = halvane_db.HalvaneDB.rollback_to_snapshot.__doc__
    assert ast.get_docstring(fn) == doc
    assert "written after the rollback began are left\nalone" in doc
