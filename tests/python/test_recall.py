"""recall, recall_skills, recall_feedback and the recall weights, with the
no-op embedder (lexical, tag, pinned and recency signals)."""
import json
import time

import pytest

import halvane_db
from _helpers import f32

RANKED_KEYS = ["event_id", "tenant_id", "run_id", "scope", "mem_type", "pack_id", "payload",
               "tags", "actor", "caused_by", "risk_score", "importance", "deleted_at", "ts",
               "score", "pinned", "score_breakdown"]
BREAKDOWN_KEYS = ["similarity", "recency", "causal_proximity", "importance", "tag_overlap"]


@pytest.fixture
def memories(db):
    w = lambda text, **kw: db.write(tenant_id="acme", payload=json.dumps({"text": text}), **kw)
    return {
        "deploy": w("deploy failed because the migration timed out", tags=["deploy"]),
        "pref": w("user likes french answers", tags=["pref"]),
        "skill": w("skill: roll back a failed deploy", tags=["skill"], importance_hint=0.97),
        "other": db.write(tenant_id="other", payload=json.dumps({"text": "deploy migration"})),
    }


def test_ranked_dicts(db, memories):
    res = db.recall("deploy migration", "acme")
    assert res, "lexical recall finds the deploy memory"
    for r in res:
        assert list(r) == RANKED_KEYS
        assert list(r["score_breakdown"]) == BREAKDOWN_KEYS
        assert isinstance(r["score"], float) and isinstance(r["pinned"], bool)
        assert r["tenant_id"] == "acme"
    assert memories["other"] not in [r["event_id"] for r in res]
    scores = [r["score"] for r in res]
    assert scores == sorted(scores, reverse=True)
    pinned = [r for r in res if r["pinned"]]
    assert [r["event_id"] for r in pinned] == [memories["skill"]]
    # The pinned score is 0.97 x 0.15 + 1.0 in single precision, widened.
    assert pinned[0]["score"] == f32(f32(f32(0.97) * f32(0.15)) + 1.0)
    for r in res:
        for v in list(r["score_breakdown"].values()) + [r["score"]]:
            assert v == f32(v)


def test_recall_options(db, memories):
    everything = {r["event_id"] for r in db.recall("deploy french", "acme", as_of_ms=-1)}
    assert everything == {memories["deploy"], memories["pref"], memories["skill"]}
    assert db.recall("deploy", "acme", as_of_ms=0) == []
    ranked = lambda res: [r["event_id"] for r in res]
    assert ranked(db.recall("deploy", "acme", tag_filter=None)) == ranked(db.recall("deploy", "acme"))
    tagged = db.recall("anything", "acme", tag_filter=["pref"])
    assert [r["event_id"] for r in tagged] == [memories["pref"]]
    assert db.recall("anything", "acme", tag_filter=[]) == []
    assert not any(r["pinned"] for r in db.recall("deploy", "acme", include_pinned=False))
    assert len(db.recall("deploy migration french", "acme", budget_tokens=1)) == 1
    assert len(db.recall("deploy", "acme", top_k=2**64 - 1)) >= 1
    skills = db.recall_skills("deploy", "acme")
    assert [r["event_id"] for r in skills] == [memories["skill"]]
    assert db.recall_skills("deploy", "other") == []


def write_after(db, ms, text):
    """Writes once the wall clock has passed `ms`, so the record's time is later."""
    while int(time.time() * 1000) <= ms:
        time.sleep(0.001)
    return db.write(tenant_id="acme", payload=json.dumps({"text": text}))


def test_as_of_counts_supersession_from_the_successor_and_deletion_from_now(db):
    ts = lambda eid: db.get(eid)["ts"]
    # Word recall ranks every record; the claims are those about alpha.
    ranked = lambda as_of: {r["event_id"] for r in db.recall("alpha", "acme", as_of_ms=as_of)
                            if "alpha" in r["payload"]}
    old = db.write(tenant_id="acme", payload=json.dumps({"text": "alpha count is 3"}))
    new = write_after(db, ts(old), "alpha count is 4")
    # The supersession is made after the successor was written, and after
    # the time asked about: it still counts from the successor's write.
    write_after(db, ts(new), "unrelated")
    db.supersede(old, new)
    assert ranked(ts(new)) == {new}
    assert ranked(ts(new) - 1) == {old}
    # A record deleted after the time asked about is still left out.
    gone = write_after(db, ts(new), "alpha count is 5")
    at = ts(gone)
    write_after(db, at, "unrelated")
    assert ranked(at) == {new, gone}
    db.soft_delete(gone)
    assert ranked(at) == {new}


@pytest.mark.parametrize("call,exc", [
    (lambda db: db.recall("q", "a b"), halvane_db.InvalidTenantIdError),
    (lambda db: db.recall("q", "acme", budget_tokens=-1), OverflowError),
    (lambda db: db.recall("q", "acme", top_k=-1), OverflowError),
    (lambda db: db.recall("q", "acme", include_pinned=1), TypeError),
    (lambda db: db.recall("q", "acme", tag_filter="skill"), TypeError),
    (lambda db: db.recall("q", "acme", as_of_ms=1.5), TypeError),
    (lambda db: db.recall("q", "acme", as_of_ms=2**63), OverflowError),
    (lambda db: db.recall(b"q", "acme"), TypeError),
    (lambda db: db.recall_skills("q", ""), halvane_db.InvalidTenantIdError),
    (lambda db: db.recall_skills("q", "acme", top_k=5), TypeError),
])
def test_recall_argument_errors(db, call, exc):
    with pytest.raises(exc):
        call(db)


# ---------------------------------------------------------------------------
# Feedback

def importance(db, eid):
    return db.get(eid)["importance"]


def test_feedback_steps(db):
    hi = db.write(tenant_id="acme", importance_hint=0.98)
    lo = db.write(tenant_id="acme", importance_hint=0.005)
    twice = db.write(tenant_id="acme")
    foreign = db.write(tenant_id="other")
    out = db.recall_feedback("acme", "q", [hi, twice, twice.upper(), foreign, "junk"],
                             [lo, twice, "{" + twice + "}"], quality_signal=1)
    assert out == "Feedback recorded"
    assert importance(db, hi) == 1.0
    assert importance(db, lo) == 0.0
    assert importance(db, twice) == pytest.approx(0.5 + 0.05 + 0.05 - 0.01 - 0.01)
    assert importance(db, foreign) == 0.5
    assert db.recall_feedback("acme", "q", ["not-an-id"], []) == "Feedback recorded"


def test_feedback_reaches_flushed_records_and_survives_restart(tmp_path):
    d = str(tmp_path / "db")
    db = halvane_db.HalvaneDB(d, embedding="none")
    eid = db.write(tenant_id="acme")
    db.drain()
    assert db.record_count() == 0
    assert db.recall_feedback("acme", "q", [eid], []) == "Feedback recorded"
    assert importance(db, eid) == pytest.approx(0.55)
    del db
    db = halvane_db.HalvaneDB(d, embedding="none")
    assert importance(db, eid) == pytest.approx(0.55)
    assert db.recall_consistency_check("acme")["intact"] is True


@pytest.mark.parametrize("call,exc", [
    (lambda db: db.recall_feedback("a b", "q", [], []), halvane_db.InvalidTenantIdError),
    (lambda db: db.recall_feedback("acme", "q", "abc", []), TypeError),
    (lambda db: db.recall_feedback("acme", "q", [], None), TypeError),
    (lambda db: db.recall_feedback("acme", "q", [], [], quality_signal="x"), TypeError),
    (lambda db: db.recall_feedback("acme", "q", []), TypeError),
])
def test_feedback_argument_errors(db, call, exc):
    with pytest.raises(exc):
        call(db)


# ---------------------------------------------------------------------------
# Weights

def test_default_weights_are_single_precision(db):
    assert db.get_recall_weights("acme") == {
        "similarity": 0.4000000059604645,
        "recency": 0.20000000298023224,
        "causal_proximity": 0.15000000596046448,
        "importance": 0.15000000596046448,
        "tag_overlap": 0.10000000149011612,
    }
    assert list(db.get_recall_weights("acme")) == BREAKDOWN_KEYS


def test_set_weights(db):
    assert db.set_recall_weights("acme") is None
    db.set_recall_weights("acme", 0.3, 0.3, 0.1, 0.2, 0.1)
    assert db.get_recall_weights("acme")["similarity"] == 0.30000001192092896
    assert db.get_recall_weights("other")["similarity"] == 0.4000000059604645
    db.set_recall_weights("acme", similarity=0.405)  # off by 0.005: accepted
    assert db.get_recall_weights("acme")["similarity"] == f32(0.405)


@pytest.mark.parametrize("kwargs,message", [
    ({"similarity": 1.5}, "similarity weight must be in [0.0, 1.0], got 1.5"),
    ({"recency": 2}, "recency weight must be in [0.0, 1.0], got 2"),
    ({"causal_proximity": float("nan")}, "causal_proximity weight must be in [0.0, 1.0], got NaN"),
    ({"importance": -0.5, "tag_overlap": 5}, "importance weight must be in [0.0, 1.0], got -0.5"),
    ({"tag_overlap": float("inf")}, "tag_overlap weight must be in [0.0, 1.0], got inf"),
    ({"similarity": 0.5}, "weights must sum to ~1.0, got 1.1"),
])
def test_weight_errors(db, kwargs, message):
    with pytest.raises(ValueError) as e:
        db.set_recall_weights("acme", **kwargs)
    assert str(e.value) == "Invalid weights: Internal error: " + message
    assert db.get_recall_weights("acme")["similarity"] == 0.4000000059604645


def test_weight_argument_order_and_types(db):
    with pytest.raises(halvane_db.InvalidTenantIdError):
        db.set_recall_weights("a b", similarity=5)
    with pytest.raises(TypeError):
        db.set_recall_weights("acme", similarity="0.4")
    with pytest.raises(halvane_db.InvalidTenantIdError):
        db.get_recall_weights("")


def test_weights_live_in_memory_only_and_change_no_ranking(tmp_path):
    d = str(tmp_path / "db")
    db = halvane_db.HalvaneDB(d, embedding="none")
    db.write(tenant_id="acme", payload='{"text": "alpha beta"}')
    db.write(tenant_id="acme", payload='{"text": "beta gamma"}')
    before = [(r["event_id"], r["score"]) for r in db.recall("beta", "acme", as_of_ms=-1)]
    db.set_recall_weights("acme", 1.0, 0.0, 0.0, 0.0, 0.0)
    after = [(r["event_id"], r["score"]) for r in db.recall("beta", "acme", as_of_ms=-1)]
    assert before == after
    del db
    db = halvane_db.HalvaneDB(d, embedding="none")
    assert db.get_recall_weights("acme")["similarity"] == 0.4000000059604645
