"""Damaged files: opening either fails with an error that names the damage or
gives a store whose answers are all the ones it gave before. Never fewer
records in silence, never a crash. Plus what a user meets of the related
repairs: leftovers of interrupted writes, checked imports, updated copies
that survive restarts, retention targets in any id form."""
import json
import pathlib
import shutil

import pytest

import halvane_db
from export_records import full_record, link_chain, write_export

LOG_XFAIL = pytest.mark.xfail(
    strict=True,
    reason="a newest log segment cut at its end or removed whole reads as writes that never "
           "happened: nothing in the files tells it from a crash before them")

TENANT = "acme"


def open_db(path):
    return halvane_db.HalvaneDB(str(path), hnsw=True, embedding="none")


def answers(db, ids):
    """Everything the tests compare: each record as stored, its causes and
    effects, the tenant's query and recall results, counts and the chain."""
    out = {"records": {}, "causes": {}, "effects": {}}
    for i in ids:
        r = db.get(i)
        out["records"][i] = None if r is None else (r["payload"], sorted(r["caused_by"]),
                                                     r["deleted_at"] is not None)
        out["causes"][i] = sorted(db.causes_of(i, TENANT))
        out["effects"][i] = sorted(db.effects_of(i, TENANT))
    out["query"] = [r["event_id"] for r in db.query(TENANT, limit=1000)]
    out["recall"] = [r["event_id"] for r in db.recall("note", TENANT, top_k=20)]
    out["chain"] = db.recall_consistency_check(TENANT)["intact"]
    return out


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """A store whose records live in table files, snapshots and the log: 30
    records drained (two table files, every snapshot, an embedding for the
    vector snapshot), then 10 more only in the log."""
    base = tmp_path_factory.mktemp("pristine")
    path = base / "db"
    db = open_db(path)
    ids = []
    for n in range(15):
        parents = [ids[-1]] if ids else []
        ids.append(db.write(tenant_id=TENANT, payload=json.dumps({"text": f"note {n}"}),
                            caused_by=parents))
    db.drain()
    # Records with vectors, for hnsw.snap.
    vec = [full_record(TENANT, {"text": f"vector note {n}"}, 1_000 + n, embedding=[0.1 * n, 1.0])
           for n in range(15)]
    db.import_memory(write_export(base / "vec", vec))
    ids += [r["event_id"] for r in vec]
    db.drain()
    for n in range(10):
        ids.append(db.write(tenant_id=TENANT, payload=json.dumps({"text": f"late note {n}"}),
                            caused_by=[ids[n]]))
    db.sync()
    truth = answers(db, ids)
    del db
    return path, ids, truth


def the_file(path, kind):
    files = {
        "log": lambda: sorted((path / "wal").glob("*.wal"))[-1],
        "table": lambda: sorted((path / "sstables").glob("L*.sst"))[0],
        "manifest": lambda: path / "sstables" / "manifest.json",
        "hnsw.snap": lambda: path / "hnsw.snap",
        "dag.snap": lambda: path / "dag.snap",
        "embedding.cache": lambda: path / "embedding.cache",
        "checkpoint.json": lambda: path / "checkpoint.json",
        "hlc.json": lambda: path / "hlc.json",
    }
    return files[kind]()


def damage(f, how):
    data = bytearray(f.read_bytes())
    if how == "delete":
        f.unlink()
        return
    mid = len(data) // 2
    if how == "flip":
        data[mid] ^= 0x10
    elif how == "truncate":
        data = data[:mid]
    elif how == "zero":
        start = max(0, mid - 32)
        data[start:start + 64] = bytes(len(data[start:start + 64]))
    f.write_bytes(bytes(data))


KINDS = ["log", "table", "manifest", "hnsw.snap", "dag.snap", "embedding.cache",
         "checkpoint.json", "hlc.json"]
HOWS = ["flip", "truncate", "zero", "delete"]
# Damage the log alone cannot tell from a torn write at its end (or from
# writes never made); a flip or a zeroed block in the middle is reported.
LOG_CASES = {("log", "truncate"), ("log", "delete")}
# Without an embedder (none in these tests) the store writes no
# embedding.cache; its loader's checks are covered by the C++ tests.
NO_FILE = {("embedding.cache", h) for h in HOWS}
# Names an error must mention, by file kind.
NAMED = {"log": ("wal", "segment", "log", "corrupt"),
         "table": ("sstable", "L0-", "L1-", "table"),
         "manifest": ("manifest",),
         "hlc.json": ("hlc",)}


@pytest.mark.parametrize("kind,how", [
    pytest.param(k, h, marks=LOG_XFAIL) if (k, h) in LOG_CASES
    else pytest.param(k, h, marks=pytest.mark.skip(reason="no embedding.cache without embedder"))
    if (k, h) in NO_FILE else (k, h)
    for k in KINDS for h in HOWS])
def test_damage_is_an_error_or_changes_no_answer(pristine, tmp_path, kind, how):
    src, ids, truth = pristine
    path = tmp_path / "db"
    shutil.copytree(src, path)
    damage(the_file(path, kind), how)
    try:
        db = open_db(path)
    except Exception as e:  # noqa: BLE001 - every kind must name the damage
        text = str(e).lower()
        assert any(word.lower() in text for word in NAMED.get(kind, (kind,))), text
        return
    assert answers(db, ids) == truth


def test_missing_manifest_beside_tables_is_refused(tmp_path):
    path = tmp_path / "db"
    db = open_db(path)
    for n in range(5):
        db.write(tenant_id=TENANT, payload=json.dumps({"n": n}))
    db.drain()
    del db
    # As after log collection: only the tables hold the records.
    for seg in (path / "wal").glob("*.wal"):
        seg.unlink()
    (path / "sstables" / "manifest.json").unlink()
    with pytest.raises(Exception, match=r"manifest\.json is missing.*L0-"):
        open_db(path)
    (path / "sstables" / "manifest.json").write_text("")
    with pytest.raises(Exception, match=r"manifest\.json is empty"):
        open_db(path)


def test_missing_manifest_after_a_crash_before_its_first_write_opens(tmp_path):
    # The table file of a first flush whose manifest was never written: the
    # log still holds every record, so nothing is lost and opening goes on.
    # Made by hand: the log as it stood before the drain, beside the table
    # file the drain wrote, without the drain's manifest and snapshots.
    path = tmp_path / "db"
    db = open_db(path)
    ids = [db.write(tenant_id=TENANT, payload=json.dumps({"n": n})) for n in range(5)]
    db.sync()
    shutil.copytree(path / "wal", tmp_path / "wal-before-drain")
    db.drain()
    del db
    shutil.rmtree(path / "wal")
    shutil.copytree(tmp_path / "wal-before-drain", path / "wal")
    for name in ("sstables/manifest.json", "checkpoint.json", "dag.snap", "hnsw.snap"):
        for f in path.glob(name + "*"):
            f.unlink()
    assert list((path / "sstables").glob("L0-*.sst"))
    db = open_db(path)
    assert all(db.get(i) is not None for i in ids)


def test_leftovers_of_interrupted_writes_are_removed_at_open(tmp_path):
    path = tmp_path / "db"
    db = open_db(path)
    db.write(tenant_id=TENANT)
    db.drain()
    del db
    leftovers = [path / "sstables" / "L0-000000000007.sst.tmp",
                 path / "sstables" / "L1-000000000008.sst.tmp",
                 path / "sstables" / "manifest.json.tmp",
                 path / "dag.tmp", path / "hnsw.tmp", path / "embedding.tmp",
                 path / "checkpoint.tmp", path / "dag.snap.xxh3.tmp"]
    for f in leftovers:
        f.write_bytes(b"half written")
    db = open_db(path)
    assert [f.name for f in leftovers if f.exists()] == []
    assert db.total_records() == 1


def import_one(db, tmp_path, record, name):
    return db.import_memory(write_export(tmp_path / name, [record]))


@pytest.mark.parametrize("change,message", [
    (lambda r: r.update(tags=["x" * 100_000]), "tag length 100000 exceeds limit"),
    (lambda r: r.update(embedding=[0.5] * 100_000), "embedding dimension 100000 exceeds limit"),
    (lambda r: r.update(caused_by=[r["event_id"]]), "its own causal parent"),
    (lambda r: r.update(event_id="00000000-0000-0000-0000-000000000000"), "nil event_id"),
    (lambda r: r["payload"].update(_orvi_epistemic={"kind": "nonsense"}), "_orvi_epistemic"),
    (lambda r: r["payload"].update(text="edited"), "does not match its chain_hash"),
])
def test_import_refuses_what_a_write_refuses(tmp_path, change, message):
    db = open_db(tmp_path / "db")
    good = full_record(TENANT, {"text": "fine"}, 1_000)
    bad = full_record(TENANT, {"text": "original"}, 2_000)
    link_chain([good, bad])
    change(bad)
    with pytest.raises(halvane_db.InputValidationError, match=message):
        db.import_memory(write_export(tmp_path / "x", [good, bad]))
    # One failing record refuses the whole file.
    assert db.get(good["event_id"]) is None
    assert db.total_records() == 0
    # The tenant stays usable.
    assert db.recall_consistency_check(TENANT)["intact"] is True


def test_table_only_updates_survive_restarts_without_multiplying(tmp_path):
    path = tmp_path / "db"
    db = open_db(path)
    fed = db.write(tenant_id=TENANT, payload='{"text": "fed back"}')
    gone = db.write(tenant_id=TENANT, payload='{"text": "deleted"}')
    db.drain()  # both live only in table files now
    db.recall_feedback(TENANT, "q", [], [fed])  # importance 0.5 -> 0.45
    db.soft_delete(gone)
    db.drain()
    db.recall_feedback(TENANT, "q", [fed], [])  # 0.45 -> 0.55, a newer copy
    expected = db.get(fed)["importance"]
    db.drain()
    del db
    copies = []
    for _ in range(3):
        db = open_db(path)
        assert db.get(fed)["importance"] == pytest.approx(expected)
        assert db.get(gone)["deleted_at"] is not None
        # Nothing of these updates is replayed from the log any more.
        assert db.stats()["wal_recovery_records"] == 0
        db.drain()
        copies.append(db.stats()["sstable_record_count"])
        del db
    assert copies[0] == copies[1] == copies[2]
