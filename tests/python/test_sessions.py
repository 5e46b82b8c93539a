"""Sessions and their working-memory cache."""
import json

import pytest

import halvane_db

STATS_KEYS = ["entries", "used_tokens", "budget_tokens", "hits", "misses", "evictions", "step"]
UNKNOWN = "01234567-89ab-cdef-0123-456789abcdef"


def stats(s):
    st = s.cache_stats()
    assert list(st) == STATS_KEYS
    return st


def text(n):
    """A payload whose compact JSON is 11 + n bytes."""
    return json.dumps({"text": "x" * n})


def delete(db, tenant="acme"):
    """Soft-deletes the tenant's records written with importance_hint -1 (their
    keep score falls below the sweep's threshold)."""
    return db.gc_sweep(tenant, dry_run=False)["deleted"]


def test_open_session_checks(db):
    with pytest.raises(halvane_db.InvalidTenantIdError) as e:
        db.open_session("", "t")
    assert str(e.value) == "tenant_id: Invalid tenant ID: tenant ID must not be empty"
    with pytest.raises(OverflowError):
        db.open_session("acme", "t", -1)
    with pytest.raises(TypeError):
        db.open_session("acme", b"t")
    with pytest.raises(TypeError):
        db.open_session("acme")
    s = db.open_session("acme", "", 0)
    assert s.trace_id() == "" and s.tenant_id() == "acme"
    assert type(s) is halvane_db.Session


def test_new_session(db):
    s = db.open_session("acme", "trace-1")
    assert stats(s) == {"entries": 0, "used_tokens": 0, "budget_tokens": 16000, "hits": 0,
                        "misses": 0, "evictions": 0, "step": 0}
    assert repr(s) == "<Session tenant=acme trace=trace-1 entries=0 used=0/16000 tokens>"


def test_get_miss_hit_and_isolation(db):
    s = db.open_session("acme", "t")
    assert s.get(UNKNOWN) is None
    assert stats(s)["misses"] == 1 and stats(s)["step"] == 1 and stats(s)["entries"] == 0
    foreign = db.write(tenant_id="other")
    assert s.get(foreign) is None and s.get(foreign) is None
    assert stats(s)["misses"] == 3 and stats(s)["entries"] == 0
    mine = db.write(tenant_id="acme", payload=text(5))
    assert s.get(mine)["event_id"] == mine
    assert s.get(mine.upper())["event_id"] == mine
    st = stats(s)
    assert (st["hits"], st["misses"], st["entries"], st["used_tokens"]) == (1, 4, 1, 4)
    # Two sessions never share a cache.
    assert stats(db.open_session("acme", "t"))["entries"] == 0
    with pytest.raises(ValueError) as e:
        s.get("bad")
    assert str(e.value).startswith("Invalid event_id: ")


def test_write_is_read_back_from_the_cache(db):
    s = db.open_session("acme", "t")
    eid = s.write(payload='{"text": "abcd"}')
    st = stats(s)
    assert (st["entries"], st["used_tokens"], st["step"]) == (1, 4, 1)
    r = s.get(eid)
    assert r == db.get(eid)
    assert r["tenant_id"] == "acme" and r["scope"] == "workspace" and r["mem_type"] == "session"
    assert stats(s)["hits"] == 1
    assert repr(s) == "<Session tenant=acme trace=t entries=1 used=4/16000 tokens>"


def test_session_write_checks(db):
    s = db.open_session("acme", "t")
    parent = s.write()
    cases = [
        ({"scope": "Bad", "mem_type": "bad"}, ValueError, "Invalid scope: Bad"),
        ({"mem_type": "bad", "payload": "{"}, ValueError, "Invalid mem_type: bad"),
        ({"payload": "{"}, ValueError, "Invalid JSON payload: "),
        ({"risk_score": float("nan")}, ValueError, "risk_score must be a finite number"),
        ({"importance_hint": float("inf")}, ValueError, "importance_hint must be a finite number"),
        ({"caused_by": ["nope", parent]}, ValueError, "Invalid event_id: "),
        ({"caused_by": [UNKNOWN]}, halvane_db.EventNotFoundError,
         f"session.write_auto: Event {UNKNOWN} not found"),
        ({"tags": "x"}, TypeError, "argument 'tags'"),
        ({"tenant_id": "acme"}, TypeError, "write() got an unexpected keyword argument 'tenant_id'"),
    ]
    for kwargs, exc, message in cases:
        with pytest.raises(exc) as e:
            s.write(**kwargs)
        assert type(e.value) is exc
        assert str(e.value).startswith(message), (kwargs, str(e.value))
    s.write(idempotency_key="k")
    with pytest.raises(halvane_db.IdempotencyConflictError) as e:
        s.write(idempotency_key="k")
    assert str(e.value).startswith("session.write_auto: Idempotency conflict: ")
    assert db.total_records() == 2
    assert stats(s)["entries"] == 2


def test_session_write_fields(db):
    s = db.open_session("acme", "trace-9")
    parent = s.write()
    eid = s.write("run", "long_term", "user", '{"b":1,"a":2}', ["t"], [parent.upper()], None,
                  "agent", "pack", 0.25, 0.7)
    r = s.get(eid)
    assert (r["run_id"], r["mem_type"], r["scope"], r["payload"], r["tags"]) == (
        "run", "long_term", "user", '{"a":2,"b":1}', ["t"])
    assert (r["caused_by"], r["actor"], r["pack_id"], r["risk_score"], r["importance"]) == (
        [parent], "agent", "pack", 0.25, 0.7)


def test_budget_zero_keeps_only_the_newest(db):
    s = db.open_session("acme", "t", budget_tokens=0)
    last = None
    for n in range(4):
        last = s.write(payload=text(n * 4))
    st = stats(s)
    assert st["entries"] == 1 and st["evictions"] == 3
    assert st["used_tokens"] == (11 + 12 + 3) // 4
    assert s.get(last) is not None and stats(s)["hits"] == 1


def test_oversized_record_still_cached(db):
    s = db.open_session("acme", "t", budget_tokens=10)
    s.write(payload=text(1))
    s.write(payload=text(1))
    s.write(payload=text(100))  # 28 tokens
    st = stats(s)
    assert (st["entries"], st["used_tokens"], st["evictions"]) == (1, 28, 2)
    assert st["used_tokens"] > st["budget_tokens"]


def test_evict(db):
    s = db.open_session("acme", "t")
    eid = s.write(payload=text(5))
    step = stats(s)["step"]
    assert s.evict(eid) is True
    assert s.evict(eid) is False
    assert s.evict(UNKNOWN) is False
    st = stats(s)
    assert (st["entries"], st["used_tokens"], st["evictions"], st["step"]) == (0, 0, 1, step)
    with pytest.raises(ValueError):
        s.evict("bad")


def test_recall_results_are_cached_best_first(db):
    w = lambda t, hint: db.write(tenant_id="acme", payload=json.dumps({"text": t}), importance_hint=hint)
    top = w("alpha alpha report", 0.99)   # pinned: ranked first
    low = w("alpha notes", 0.1)
    s = db.open_session("acme", "t", budget_tokens=10_000)
    res = s.recall("alpha report")
    assert [r["event_id"] for r in res][:2] == [top, low]
    assert list(res[0])[-3:] == ["score", "pinned", "score_breakdown"]
    st = stats(s)
    assert st["entries"] == len(res) and st["evictions"] == 0
    # A second recall returning the same records replaces them in place.
    s.recall("alpha report")
    assert stats(s)["entries"] == len(res) and stats(s)["evictions"] == 0
    assert s.get(top) is not None and stats(s)["hits"] == 1
    # Under budget pressure the best-ranked (oldest step) entry goes first.
    tight = db.open_session("acme", "t2", budget_tokens=9)
    tight.recall("alpha report")
    assert tight.evict(top) is False and tight.evict(low) is True
    assert tight.recall_skills("alpha") == []
    with pytest.raises(TypeError):
        s.recall("q", tag_filter="x")
    with pytest.raises(OverflowError):
        s.recall("q", budget_tokens=-1)


def test_context_manager(db):
    s = db.open_session("acme", "t")
    with s as inside:
        assert inside is s
        eid = inside.write(payload=text(3))
    assert stats(s)["entries"] == 1 and s.get(eid) is not None
    with pytest.raises(KeyError):
        with db.open_session("acme", "t") as t:
            raise KeyError("propagates")
    assert s.__exit__(None, None, None) is False
    assert s.__exit__(_exc_type=None, _exc_val=None, _exc_tb=None) is False
    with pytest.raises(TypeError):
        s.__exit__(None, None)


def test_deleted_record_is_not_served_from_the_cache(db):
    s = db.open_session("acme", "t")
    eid = s.write(payload=text(4), importance_hint=-1.0)
    keep = s.write(payload=text(4))
    assert s.get(eid) is not None
    assert delete(db) == 1
    assert db.get(eid)["deleted_at"] is not None
    assert s.get(eid) is None
    st = stats(s)
    assert st["entries"] == 1 and st["used_tokens"] == 4
    assert s.get(eid) is None and s.get(keep) is not None


def test_session_outlives_its_database_object(tmp_path):
    d = str(tmp_path / "db")
    db = halvane_db.HalvaneDB(d, embedding="none")
    eid = db.write(tenant_id="acme")
    s = db.open_session("acme", "t")
    del db
    assert s.get(eid)["event_id"] == eid
    assert s.write() is not None
