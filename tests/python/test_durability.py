"""sync, drain and checkpoint.json; counters, stats, the chain check and the
garbage-collection sweep."""
import json
import pathlib

import pytest

import halvane_db

CHECKPOINT_KEYS = ["checkpoint_id", "sstable_seq", "hnsw_saved", "dag_saved",
                   "embedding_cache_saved", "hwm_wall_ms", "hwm_logical", "frozen_flushed",
                   "dag_node_count", "hnsw_entry_count", "embedding_cache_size"]
STATS_KEYS = ["writes_accepted", "writes_rejected_budget", "writes_rejected_idempotency",
              "writes_rejected_other", "txns_committed", "txns_aborted", "reads_get",
              "reads_scan", "rotations_total", "rotations_threshold", "rotations_pressure",
              "sstable_flushes", "wal_appends", "wal_recovery_records", "causal_traces",
              "hlc_persists", "record_count", "sstable_count", "sstable_record_count",
              "total_records", "partition_count", "vector_index_strategy", "embedder_model_id",
              "has_policy", "tenant_policy_count"]


@pytest.fixture
def data_dir(tmp_path):
    return tmp_path / "db"


@pytest.fixture
def db(data_dir):
    return halvane_db.HalvaneDB(str(data_dir), embedding="none")


def checkpoint(data_dir):
    text = (data_dir / "checkpoint.json").read_text()
    assert not text.endswith("\n")
    parsed = json.loads(text)
    assert list(parsed) == CHECKPOINT_KEYS
    assert text == json.dumps(parsed, indent=2)  # two-space pretty form
    return parsed


def test_sync(db, data_dir):
    assert db.sync() is None  # no partition yet: only the watermark
    db.write(tenant_id="acme")
    assert db.sync() is None
    assert json.loads((data_dir / "hlc.json").read_text())["wall_ms"] > 0


def test_drain_on_an_empty_database(db, data_dir):
    assert db.drain() == 0
    cp = checkpoint(data_dir)
    assert cp["checkpoint_id"] == 1
    assert (cp["frozen_flushed"], cp["hwm_wall_ms"], cp["hwm_logical"]) == (0, 0, 0)
    assert cp["embedding_cache_saved"] is True and cp["embedding_cache_size"] == 0
    assert cp["hnsw_saved"] is False and cp["hnsw_entry_count"] == 0
    assert not (data_dir / "hnsw.snap").exists()
    assert db.drain() == 0
    assert checkpoint(data_dir)["checkpoint_id"] == 2
    assert db.drain() == 0
    assert checkpoint(data_dir)["checkpoint_id"] == 3


def test_drain_flushes_and_reports_its_flushes(db, data_dir):
    ids = [db.write(tenant_id="acme", payload=json.dumps({"n": i})) for i in range(10)]
    before = db.stats()["sstable_flushes"]
    flushes = db.drain()
    assert flushes == db.stats()["sstable_flushes"] - before == 1
    cp = checkpoint(data_dir)
    assert cp["hwm_wall_ms"] > 0 and cp["dag_saved"] is True
    assert cp["dag_node_count"] == 10
    assert (db.record_count(), db.sstable_count(), db.total_records()) == (0, 1, 10)
    # The database stays open; a later drain flushes what came after.
    db.write(tenant_id="acme")
    assert db.drain() == 1
    assert db.total_records() == 11
    assert [db.get(i)["event_id"] for i in ids] == ids


def test_corrupt_checkpoint_restarts_numbering(db, data_dir):
    db.drain()
    (data_dir / "checkpoint.json").write_text("{not json")
    db.write(tenant_id="acme")
    assert db.drain() == 1
    assert checkpoint(data_dir)["checkpoint_id"] == 1


def test_records_survive_restart_with_and_without_drain(data_dir):
    db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
    drained = db.write(tenant_id="acme", payload='{"k": "drained"}')
    db.drain()
    logged = db.write(tenant_id="acme", payload='{"k": "logged"}')
    db.sync()
    del db
    db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
    assert db.get(drained)["payload"] == '{"k":"drained"}'
    assert db.get(logged)["payload"] == '{"k":"logged"}'
    assert [r["event_id"] for r in db.query("acme")] == [logged, drained]
    assert db.stats()["wal_recovery_records"] >= 1


def test_drain_with_hnsw_index(tmp_path):
    d = tmp_path / "h"
    db = halvane_db.HalvaneDB(str(d), hnsw=True, embedding="none")
    db.write(tenant_id="acme")
    db.drain()
    cp = checkpoint(d)
    assert cp["hnsw_saved"] is True and cp["hnsw_entry_count"] == 0  # no embedder, no vectors


def test_stats_and_counters(db):
    st = db.stats()
    assert list(st) == STATS_KEYS
    assert all(st[k] == 0 for k in STATS_KEYS if isinstance(st[k], int) and not isinstance(st[k], bool))
    assert (st["vector_index_strategy"], st["embedder_model_id"], st["has_policy"]) == (
        "brute_force", "noop", False)
    assert [db.record_count(), db.partition_count(), db.sstable_count(), db.total_records()] == [0] * 4
    for i in range(3):
        db.write(tenant_id="acme", scope="user")
    db.write(tenant_id="beta")
    st = db.stats()
    assert (st["writes_accepted"], st["txns_committed"], st["wal_appends"]) == (4, 4, 4)
    assert (st["record_count"], st["partition_count"], st["total_records"]) == (4, 2, 4)
    db.drain()
    st = db.stats()
    assert (st["record_count"], st["sstable_count"], st["sstable_record_count"]) == (0, 1, 4)
    assert st["rotations_total"] == 1 and st["rotations_pressure"] == 1


def test_consistency_check(db):
    empty = db.recall_consistency_check("acme")
    assert empty == {"feature_enabled": True, "tenant_id": "acme", "intact": True, "total": 0,
                     "partial": False, "broken_at": None, "reason": None}
    assert list(empty) == list(empty.keys())
    capped = db.recall_consistency_check("acme", max_records=0)
    assert (capped["total"], capped["partial"]) == (0, True)
    for _ in range(5):
        db.write(tenant_id="acme")
    db.drain()
    db.write(tenant_id="acme")
    full = db.recall_consistency_check("acme", None)
    assert (full["intact"], full["total"], full["partial"]) == (True, 6, False)
    with pytest.raises(halvane_db.InvalidTenantIdError):
        db.recall_consistency_check("a b")
    with pytest.raises(OverflowError):
        db.recall_consistency_check("acme", -1)


def test_gc_sweep(db):
    keep = db.write(tenant_id="acme")                         # fresh: scores 0.4
    doomed = db.write(tenant_id="acme", importance_hint=-1.0)  # scores 0.1
    guarded = db.write(tenant_id="acme", importance_hint=0.8)
    child = db.write(tenant_id="acme", caused_by=[keep])       # keep now has an effect
    dry = db.gc_sweep("acme")
    assert list(dry) == ["scanned", "deleted", "protected_by_causal", "protected_by_importance",
                         "failed", "dry_run"]
    assert dry == {"scanned": 4, "deleted": 1, "protected_by_causal": 1,
                   "protected_by_importance": 1, "failed": 0, "dry_run": True}
    assert db.get(doomed)["deleted_at"] is None
    real = db.gc_sweep("acme", dry_run=False)
    assert real["deleted"] == 1 and real["dry_run"] is False
    assert db.get(doomed)["deleted_at"] is not None
    assert db.get_scoped(doomed, "acme") is None
    assert {r["event_id"] for r in db.query("acme")} == {keep, guarded, child}
    assert db.gc_sweep("acme")["scanned"] == 3
    with pytest.raises(TypeError):
        db.gc_sweep("acme", dry_run=1)
    with pytest.raises(halvane_db.InvalidTenantIdError):
        db.gc_sweep("")
