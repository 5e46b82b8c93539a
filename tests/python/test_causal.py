"""Causal queries: one-hop causes and effects, traces, cycle archives and
their replay, with tenant scoping and the replay's issue texts."""

import pytest

import halvane_db
from _helpers import check_raises
from export_records import full_record, import_records, link_chain, plant_records, write_export

GOOD_ID = "01234567-89ab-cdef-0123-456789abcdef"


def w(db, tenant="acme", parents=None, tags=None, actor=None):
    return db.write(tenant_id=tenant, payload='{"n": 1}', caused_by=parents, tags=tags,
                    actor=actor)


ARGUMENT_CASES = [
    (lambda db: db.causes_of("x"), ValueError, "Invalid event_id: ..."),
    (lambda db: db.causes_of(GOOD_ID, ""), halvane_db.InvalidTenantIdError,
     "tenant_id: Invalid tenant ID: tenant ID must not be empty"),
    (lambda db: db.effects_of(GOOD_ID, "a/b"), halvane_db.InvalidTenantIdError,
     'tenant_id: Invalid tenant ID: tenant ID contains invalid characters: "a/b" '
     "(only [a-zA-Z0-9_-] allowed)"),
    (lambda db: db.effects_of(1), TypeError, "argument 'event_id': ..."),
    # event id, then direction, then tenant
    (lambda db: db.trace_cause("x", "Forward", tenant_id=""), ValueError, "Invalid event_id: ..."),
    (lambda db: db.trace_cause(GOOD_ID, "Forward", tenant_id=""), ValueError,
     "direction must be 'forward' or 'backward', got: \"Forward\""),
    (lambda db: db.trace_cause(GOOD_ID, 'up"\n'), ValueError,
     "direction must be 'forward' or 'backward', got: \"up\\\"\\n\""),
    (lambda db: db.trace_cause(GOOD_ID, "forward", tenant_id=""), halvane_db.InvalidTenantIdError,
     "tenant_id: Invalid tenant ID: ..."),
    (lambda db: db.trace_cause(GOOD_ID, 1), TypeError, "argument 'direction': ..."),
    (lambda db: db.trace_cause(GOOD_ID, max_depth=-1), OverflowError, "..."),
    (lambda db: db.trace_cause(GOOD_ID, max_depth=2**32), OverflowError, "..."),
    (lambda db: db.load_cycle("not-a-uuid"), ValueError, "Invalid event_id: ..."),
    (lambda db: db.load_cycle(GOOD_ID, max_depth=-1), OverflowError, "..."),
    (lambda db: db.replay_cycle(GOOD_ID, "10"), TypeError, "argument 'max_depth': ..."),
]


@pytest.mark.parametrize("call,exc,message", ARGUMENT_CASES)
def test_argument_checks(db, call, exc, message):
    check_raises(lambda: call(db), exc, message)


def test_one_hop_and_traces(db):
    a = w(db)
    b = w(db, parents=[a])
    c = w(db, parents=[b])
    assert db.causes_of(c) == [b] and db.effects_of(a) == [b]
    assert db.causes_of(c, "acme") == [b] and db.effects_of(a, "acme") == [b]
    assert db.causes_of(GOOD_ID) == [] and db.trace_cause(GOOD_ID) == []

    assert db.trace_cause(c, max_depth=0) == []
    assert db.trace_cause(c, max_depth=1) == [{"from": c, "to": b, "depth": 1}]
    assert db.trace_cause(c) == [{"from": c, "to": b, "depth": 1}, {"from": b, "to": a, "depth": 2}]
    assert db.trace_cause(a, "forward", 5, "acme") == [{"from": a, "to": b, "depth": 1},
                                                       {"from": b, "to": c, "depth": 2}]
    assert list(db.trace_cause(c)[0]) == ["from", "to", "depth"]


def test_diamond_reaches_the_root_once(db):
    a = w(db)
    b, c = w(db, parents=[a]), w(db, parents=[a])
    d = w(db, parents=[c, b])
    assert db.trace_cause(d) == [{"from": d, "to": c, "depth": 1}, {"from": d, "to": b, "depth": 1},
                                 {"from": c, "to": a, "depth": 2}]


def test_tenant_scoping(db):
    a = w(db)
    foreign = w(db, tenant="other", parents=[a])
    b = w(db, parents=[a, foreign])
    # Unscoped lookups see every tenant (administrative use).
    assert db.causes_of(b) == [a, foreign]
    assert db.effects_of(a) == [foreign, b]
    # Scoped ones drop the foreign hop, and a foreign root gives nothing.
    assert db.causes_of(b, "acme") == [a]
    assert db.effects_of(a, "acme") == [b]
    assert db.causes_of(b, "other") == [] and db.effects_of(a, "other") == []
    assert db.trace_cause(b, tenant_id="other") == []
    assert db.trace_cause(b, tenant_id="acme") == [{"from": b, "to": a, "depth": 1}]

    before = db.stats()["causal_traces"]
    db.trace_cause(b, tenant_id="other")  # not a root of that tenant: not counted
    db.trace_cause(b)
    db.trace_cause(b, tenant_id="acme")
    db.load_cycle(b)  # two walks
    assert db.stats()["causal_traces"] == before + 4

    # A deleted root gives empty scoped results but is still archived.
    db.soft_delete(a)
    assert db.effects_of(a, "acme") == [] and db.trace_cause(a, "forward", tenant_id="acme") == []
    assert db.causes_of(b, "acme") == []
    assert a in [r["event_id"] for r in db.load_cycle(a)["records"]]


def test_load_cycle_shapes(db):
    lone = w(db, tags=["x", "y"], actor="bot")
    cyc = db.load_cycle(lone)
    assert list(cyc) == ["found", "root_event_id", "tenant_id", "total", "span_start_packed",
                         "span_end_packed", "cross_tenant_excluded", "max_depth_used", "records"]
    assert cyc["found"] is True and cyc["total"] == 1 and cyc["max_depth_used"] == 10
    assert cyc["span_start_packed"] == cyc["span_end_packed"]
    assert cyc["records"] == [{"event_id": lone, "write_ts_packed": cyc["span_start_packed"],
                               "actor": "bot", "tags": ["x", "y"], "mem_type": "session"}]

    root = w(db)
    foreign = w(db, tenant="other", parents=[root])
    child = w(db, parents=[root])
    cyc = db.load_cycle(root.upper(), max_depth=3)
    assert cyc["root_event_id"] == root and cyc["tenant_id"] == "acme"
    assert [r["event_id"] for r in cyc["records"]] == [root, child]
    assert cyc["cross_tenant_excluded"] == 1 and cyc["max_depth_used"] == 3
    assert cyc["span_start_packed"] < cyc["span_end_packed"]
    assert foreign not in [r["event_id"] for r in cyc["records"]]

    for typed in (GOOD_ID.upper(), "{" + GOOD_ID + "}"):
        assert db.load_cycle(typed) == {"found": False, "root_event_id": typed}
        assert db.replay_cycle(typed) == {"found": False, "root_event_id": typed}


def test_replay_of_an_intact_cycle(db):
    a = w(db)
    b = w(db, parents=[a])
    rep = db.replay_cycle(b)
    assert rep == {"found": True, "root_event_id": b, "tenant_id": "acme", "intact": True,
                   "total_records": 2, "chain_intact": True, "dag_intact": True,
                   "causal_order_valid": True, "missing_parents": [], "orphan_records": [],
                   "integrity_issues": []}


def test_replay_issue_texts(tmp_path):
    db = halvane_db.HalvaneDB(str(tmp_path / "db"), embedding="none")
    # Records whose flaws the write path would never produce, brought in by
    # the import (which takes stored values as they are).
    missing = "0190a000-0000-7000-8000-000000000001"
    root = full_record("t", {"n": "root"}, 2_000, caused_by=[missing])
    child = full_record("t", {"n": "child"}, 3_000, caused_by=[root["event_id"]])
    stray = full_record("t", {"n": "stray"}, 4_000, caused_by=[child["event_id"], missing])
    link_chain([root, child, stray])
    import_records(db, tmp_path, [root, child, stray])
    rep = db.replay_cycle(root["event_id"])
    assert rep["missing_parents"] == [missing]
    assert rep["dag_intact"] is False and rep["intact"] is False
    assert rep["integrity_issues"] == [
        f"record {stray['event_id']} references caused_by parent {missing} which is not in the "
        "archive"]

    # The root's own parents outside the archive are expected.
    r2 = full_record("u", {"n": 1}, 2_000, caused_by=[missing])
    link_chain([r2])
    import_records(db, tmp_path, [r2], "r2")
    rep = db.replay_cycle(r2["event_id"])
    assert rep["missing_parents"] == [missing] and rep["dag_intact"] is True and rep["intact"]

    # A payload changed after its hash was computed: the import refuses it,
    # so it is planted in the log, as a store tampered with would hold it.
    first = full_record("v", {"n": 1}, 2_000)
    second = full_record("v", {"n": 2}, 3_000, caused_by=[first["event_id"]])
    link_chain([first, second])
    second["payload"] = {"n": "edited"}
    with pytest.raises(halvane_db.InputValidationError, match="does not match its chain_hash"):
        db.import_memory(write_export(tmp_path / "tampered", [first, second]))
    db.sync()
    del db
    plant_records(tmp_path / "db", [first, second])
    db = halvane_db.HalvaneDB(str(tmp_path / "db"), embedding="none")
    rep = db.replay_cycle(first["event_id"])
    assert rep["chain_intact"] is False and rep["intact"] is False
    assert rep["integrity_issues"] == [
        f"record {second['event_id']} chain_hash mismatch (record fields tampered)"]

    # A parent written after its child.
    late = full_record("x", {"n": 1}, 9_000)
    early = full_record("x", {"n": 2}, 5_000, caused_by=[late["event_id"]])
    import_records(db, tmp_path, [late, early], "order")
    rep = db.replay_cycle(late["event_id"])
    assert rep["causal_order_valid"] is False
    assert rep["integrity_issues"] == [
        f"causal order violation: parent {late['event_id']} ts {9_000 << 16} >= child "
        f"{early['event_id']} ts {5_000 << 16}"]
    assert rep["chain_intact"] is True  # no hashes to check


def test_replay_reports_orphans(db):
    # root -> foreign -> leaf: the leaf is archived, but only through a record
    # of another tenant.
    root = w(db)
    foreign = w(db, tenant="other", parents=[root])
    leaf = w(db, parents=[foreign])
    rep = db.replay_cycle(root)
    assert rep["orphan_records"] == [leaf]
    assert rep["integrity_issues"] == [
        f"record {leaf} references caused_by parent {foreign} which is not in the archive",
        "1 orphan record(s) not reachable from root via the in-archive DAG"]
    assert rep["intact"] is False
