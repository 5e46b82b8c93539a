"""Hypotheses with their resolutions and adaptation proposals with their
human decisions, as the Python methods present them."""
import json
import time
import uuid

import pytest

import halvane_db
from _helpers import check_raises, packed


def plain(db, tenant="acme", tags=None, payload=None, caused_by=None):
    return db.write(tenant_id=tenant, payload=json.dumps(payload or {"n": 1}), tags=tags,
                    caused_by=caused_by)


def payload_of(db, event_id):
    return json.loads(db.get(event_id)["payload"])


# ---------------------------------------------------------------------------
# Hypotheses

def test_write_and_resolve(db):
    h = db.write_hypothesis("acme", "it rains", '{"mm": 5}', "org", None, 0.75)
    rec = db.get(h)
    assert (rec["mem_type"], rec["scope"], rec["tags"]) == ("hypothesis", "org", ["hypothesis"])
    assert rec["importance"] == 0.7
    assert rec["payload"] == '{"confidence":0.75,"expected_outcome":{"mm":5},"prediction":"it rains"}'
    assert db.hypothesis_status(h) == {"found": True, "status": "pending"}
    assert list(db.hypothesis_status(h)) == ["found", "status"]

    outcome = plain(db)
    before = db.stats()["causal_traces"]
    r = db.resolve_hypothesis(h, outcome, "invalidated")
    res = db.get(r)
    assert res["caused_by"] == [h, outcome] and res["tags"] == ["hypothesis_resolution"]
    assert (res["scope"], res["mem_type"], res["importance"]) == ("org", "long_term", 0.75)
    assert payload_of(db, r) == {"outcome_event_id": outcome, "resolves_hypothesis": h,
                                 "status": "invalidated"}
    assert db.hypothesis_status(h) == {"found": True, "status": "invalidated"}
    # A second resolution is written; the first one met still decides.
    db.resolve_hypothesis(h, outcome, "validated")
    assert db.hypothesis_status(h)["status"] == "invalidated"
    assert db.stats()["causal_traces"] == before + 2

    assert db.hypothesis_status(str(uuid.uuid4())) == {"found": False, "status": None}
    assert db.hypothesis_status(outcome) == {"found": False, "status": None}
    assert db.stats()["causal_traces"] == before + 2


@pytest.mark.parametrize("args,payload", [
    (("p",), '{"confidence":null,"expected_outcome":{},"prediction":"p"}'),
    (("p", "42"), '{"confidence":null,"expected_outcome":42,"prediction":"p"}'),
    (("p", "{}", "workspace", None, 1.5), '{"confidence":1.5,"expected_outcome":{},"prediction":"p"}'),
    (("p", "{}", "workspace", None, float("nan")),
     '{"confidence":null,"expected_outcome":{},"prediction":"p"}'),
])
def test_hypothesis_payloads(db, args, payload):
    h = db.write_hypothesis("acme", *args)
    assert db.get(h)["payload"] == payload
    assert db.get(h)["scope"] == "workspace"


def test_deadlines(db):
    expired = db.write_hypothesis("acme", "p", resolution_deadline_packed=0)
    assert db.hypothesis_status(expired)["status"] == "expired"
    future = packed(int(time.time() * 1000) + 3_600_000, 5)
    open_ = db.write_hypothesis("acme", "p", resolution_deadline_packed=future)
    assert db.hypothesis_status(open_)["status"] == "pending"
    # A resolution after the deadline still decides.
    db.resolve_hypothesis(expired, plain(db), "validated")
    assert db.hypothesis_status(expired)["status"] == "validated"
    listed = db.list_pending_hypotheses("acme")
    assert [(p["event_id"], p["resolution_deadline_packed"]) for p in listed] == [(open_, future)]


def test_walk_depth_and_foreign_resolutions(db):
    h = db.write_hypothesis("acme", "p")
    mid = plain(db, caused_by=[h])
    deeper = plain(db, caused_by=[mid])
    plain(db, tags=["hypothesis_resolution"], payload={"status": "pending"}, caused_by=[h])
    plain(db, tenant="other", tags=["hypothesis_resolution"], payload={"status": "validated"},
          caused_by=[h])
    assert db.hypothesis_status(h)["status"] == "pending"
    plain(db, tags=["hypothesis_resolution"], payload={"status": "invalidated"},
          caused_by=[plain(db, caused_by=[deeper])])  # four hops
    assert db.hypothesis_status(h)["status"] == "pending"
    plain(db, tags=["hypothesis_resolution"], payload={"status": "validated"}, caused_by=[deeper])
    assert db.hypothesis_status(h)["status"] == "validated"  # three hops

    # Resolving a second hypothesis whose outcome is an effect of the first
    # leaves the first alone.
    first = db.write_hypothesis("acme", "first")
    second = db.write_hypothesis("acme", "second")
    db.resolve_hypothesis(second, plain(db, caused_by=[first]), "validated")
    assert db.hypothesis_status(first)["status"] == "pending"
    assert db.hypothesis_status(second)["status"] == "validated"


def test_pending_listing(db):
    a = db.write_hypothesis("acme", "a", scope="user", confidence=0.5)
    resolved = db.write_hypothesis("acme", "resolved")
    db.resolve_hypothesis(resolved, plain(db), "validated")
    gone = db.write_hypothesis("acme", "gone")
    db.soft_delete(gone)
    db.write_hypothesis("other", "theirs")
    b = db.write_hypothesis("acme", "b", scope="org")
    listed = db.list_pending_hypotheses("acme")
    assert [p["event_id"] for p in listed] == [b, a]
    assert list(listed[1]) == ["event_id", "write_ts_packed", "prediction", "confidence",
                               "resolution_deadline_packed"]
    assert (listed[1]["prediction"], listed[1]["confidence"]) == ("a", 0.5)
    assert listed[1]["resolution_deadline_packed"] is None
    assert isinstance(listed[1]["write_ts_packed"], int) and listed[1]["write_ts_packed"] >> 16 > 0
    assert db.list_pending_hypotheses("acme", 0) == []
    assert [p["event_id"] for p in db.list_pending_hypotheses("acme", limit=1)] == [b]
    assert db.hypothesis_status(gone)["status"] == "pending"


def test_hypothesis_argument_errors(db):
    h = db.write_hypothesis("acme", "p")
    missing = str(uuid.uuid4())
    plain_id = plain(db)
    cases = [
        (lambda: db.write_hypothesis("bad tenant", "p", "{", "nowhere"), ValueError,
         "Invalid scope: nowhere"),
        (lambda: db.write_hypothesis("bad tenant", "p", "{"), ValueError,
         "invalid expected_outcome_json: ..."),
        (lambda: db.write_hypothesis("bad tenant", "p"), halvane_db.InvalidTenantIdError,
         "tenant_id: Invalid tenant ID: ..."),
        (lambda: db.resolve_hypothesis("x", "y", "nope"), ValueError, "Invalid event_id: ..."),
        (lambda: db.resolve_hypothesis(h, "y", "nope"), ValueError, "Invalid event_id: ..."),
        (lambda: db.resolve_hypothesis(h, plain_id, "Validated"), ValueError,
         "status must be 'validated' or 'invalidated', got: \"Validated\""),
        (lambda: db.resolve_hypothesis(missing, plain_id, "validated"), halvane_db.InternalError,
         f"resolve_hypothesis: Internal error: resolve_hypothesis: hypothesis {missing} not found"),
        (lambda: db.resolve_hypothesis(plain_id, plain_id, "validated"), halvane_db.InternalError,
         f"resolve_hypothesis: Internal error: resolve_hypothesis: event {plain_id} is not a "
         "hypothesis (mem_type = Session)"),
        (lambda: db.resolve_hypothesis(h, missing, "validated"), halvane_db.EventNotFoundError,
         f"resolve_hypothesis: Event {missing} not found"),
        (lambda: db.hypothesis_status("x"), ValueError, "Invalid event_id: ..."),
        (lambda: db.list_pending_hypotheses("bad tenant"), halvane_db.InvalidTenantIdError,
         "tenant_id: Invalid tenant ID: ..."),
    ]
    before = db.total_records()
    for fn, exc, message in cases:
        check_raises(fn, exc, message)
    assert db.total_records() == before
    for fn, exc in [(lambda: db.write_hypothesis("acme", "p", scope=None), TypeError),
                    (lambda: db.write_hypothesis("acme", "p", resolution_deadline_packed=-1),
                     OverflowError),
                    (lambda: db.write_hypothesis("acme", "p", confidence="high"), TypeError),
                    (lambda: db.list_pending_hypotheses("acme", None), TypeError),
                    (lambda: db.list_pending_hypotheses("acme", -1), OverflowError)]:
        with pytest.raises(exc):
            fn()


# ---------------------------------------------------------------------------
# Adaptation proposals

def test_propose_decide_and_list(db):
    e = plain(db)
    p = db.propose_adaptation("acme", '{"kind": "tune"}', "org", [e, e], 2)
    rec = db.get(p)
    assert (rec["mem_type"], rec["scope"], rec["importance"]) == ("artifact", "org", 0.85)
    assert rec["tags"] == ["adaptation_proposal", "loop2"] and rec["caused_by"] == [e, e]
    assert rec["payload"] == ('{"confidence":2.0,"kind":"adaptation_proposal","loop":"loop2",'
                              '"proposal":{"kind":"tune"}}')
    assert db.adaptation_decision_status(p) == {"found": True, "status": "pending_approval"}
    q = db.propose_adaptation("acme", "[1, 2]")
    assert db.get(q)["caused_by"] == [] and payload_of(db, q)["confidence"] is None
    s = db.propose_adaptation("acme", '"text"', confidence=0.5)
    tagged = plain(db, tags=["adaptation_proposal"], payload={"proposal": {"kind": 3}})

    listed = db.list_pending_adaptations("acme")
    assert [x["event_id"] for x in listed] == [tagged, s, q, p]
    assert list(listed[0]) == ["event_id", "write_ts_packed", "confidence", "proposal_kind"]
    assert [(x["confidence"], x["proposal_kind"]) for x in listed] == [
        (None, None), (0.5, None), (None, None), (2.0, "tune")]

    before = db.stats()["causal_traces"]
    d = db.record_hitl_decision(p, "approved", "")
    assert db.stats()["causal_traces"] == before
    dec = db.get(d)
    assert dec["caused_by"] == [p] and dec["tags"] == ["hitl_decision", "loop2"]
    assert (dec["scope"], dec["actor"], dec["importance"]) == ("org", "system", 0.9)
    assert payload_of(db, d) == {"decision": "approved", "kind": "hitl_decision", "loop": "loop2",
                                 "operator": "", "rationale": None, "resolves_proposal": p}
    db.record_hitl_decision(p, "rejected", "op", "changed my mind")
    assert db.adaptation_decision_status(p) == {"found": True, "status": "approved"}
    db.record_hitl_decision(tagged, "rejected", "op")
    assert db.adaptation_decision_status(tagged)["status"] == "rejected"
    assert [x["event_id"] for x in db.list_pending_adaptations("acme")] == [s, q]
    assert db.list_pending_adaptations("acme", 0) == []
    assert db.stats()["causal_traces"] == before + 2 + 4  # two reads, one walk per proposal listed


def test_approving_a_proposal_leaves_the_proposals_it_cites_pending(db):
    first = db.propose_adaptation("acme", "{}")
    second = db.propose_adaptation("acme", "{}", evidence_event_ids=[first])
    db.record_hitl_decision(second, "approved", "op")
    assert db.adaptation_decision_status(first)["status"] == "pending_approval"
    assert db.adaptation_decision_status(second)["status"] == "approved"


def test_adaptation_argument_errors(db):
    h = db.write_hypothesis("acme", "p")
    missing = str(uuid.uuid4())
    cases = [
        (lambda: db.propose_adaptation("bad tenant", "{", "nowhere", ["x"]), ValueError,
         "Invalid scope: nowhere"),
        (lambda: db.propose_adaptation("bad tenant", "{", evidence_event_ids=["x"]), ValueError,
         "invalid proposal_json: ..."),
        (lambda: db.propose_adaptation("bad tenant", "{}", evidence_event_ids=[h, "x"]),
         ValueError, "Invalid event_id: ..."),
        (lambda: db.propose_adaptation("bad tenant", "{}"), halvane_db.InvalidTenantIdError,
         "tenant_id: Invalid tenant ID: ..."),
        (lambda: db.propose_adaptation("acme", "{}", evidence_event_ids=[h, missing]),
         halvane_db.EventNotFoundError, f"propose_adaptation: Event {missing} not found"),
        (lambda: db.record_hitl_decision("x", "maybe", "op"), ValueError, "Invalid event_id: ..."),
        (lambda: db.record_hitl_decision(h, "Approved", "op"), ValueError,
         "decision must be 'approved' or 'rejected', got: \"Approved\""),
        (lambda: db.record_hitl_decision(missing, "approved", "op"), halvane_db.InternalError,
         f"record_hitl_decision: Internal error: record_hitl_decision: proposal {missing} not found"),
        (lambda: db.record_hitl_decision(h, "approved", "op"), halvane_db.InternalError,
         f"record_hitl_decision: Internal error: record_hitl_decision: event {h} is not an "
         "adaptation_proposal"),
        (lambda: db.adaptation_decision_status("x"), ValueError, "Invalid event_id: ..."),
        (lambda: db.list_pending_adaptations("bad tenant"), halvane_db.InvalidTenantIdError,
         "tenant_id: Invalid tenant ID: ..."),
    ]
    before = db.total_records()
    for fn, exc, message in cases:
        check_raises(fn, exc, message)
    assert db.total_records() == before
    assert db.adaptation_decision_status(missing) == {"found": False, "status": None}
    for fn in [lambda: db.propose_adaptation("acme", "{}", evidence_event_ids=h),
               lambda: db.propose_adaptation("acme", "{}", scope=None),
               lambda: db.record_hitl_decision(h, "approved", None)]:
        with pytest.raises(TypeError):
            fn()
