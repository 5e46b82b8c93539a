"""The executive context as a user sees it: assembly from typed memories,
its argument checks in their order, and the audit receipt."""
import inspect
import json

import pytest

import halvane_db
import _helpers
from _helpers import check_raises

MISSING_ID = "01234567-89ab-cdef-0123-456789abcdef"


def envelope(subject, kind="observation", status="observed", confidence=0.9):
    return _helpers.envelope(subject=subject, kind=kind, status=status, confidence=confidence)


def typed(db, subject, text, tenant="acme", **env):
    return db.write_epistemic(tenant, "workspace", json.dumps({"body": text}),
                              envelope(subject, **env), "tester")


def plain(db, tenant="acme", text="goal"):
    return db.write(tenant_id=tenant, payload=json.dumps({"note": text}))


POLICY = {"budget_tokens": 8000, "max_items": 32, "min_relevance_score": 0.1,
          "min_confidence": 0.5, "max_per_subject": 2, "allow_provisional": True,
          "allow_contested": False, "prioritize_directives": True}


def test_signatures_and_docs():
    cls = halvane_db.HalvaneDB
    assert str(inspect.signature(cls.assemble_executive_context)) == (
        "(self, /, query, tenant_id, goal_event_id=None, trace_id=None, policy_json=None)")
    assert str(inspect.signature(cls.record_executive_context)) == (
        "(self, /, bundle_json, actor, idempotency_key=None)")
    assert cls.assemble_executive_context.__doc__ == (
        "Assemble a bounded, authority-aware working context without executing\n"
        "actions or writing an audit receipt." + _helpers.JSON_TEXT_DOC)
    assert cls.record_executive_context.__doc__ == (
        "Persist an immutable causal audit receipt for an assembled context."
        + _helpers.JSON_TEXT_DOC)


def test_assembly_errors_in_order(db):
    foreign = typed(db, "s", "x", tenant="other")
    deleted = typed(db, "s", "y")
    db.soft_delete(deleted)
    a = db.assemble_executive_context
    bad_policy = json.dumps(dict(POLICY, max_items=0))
    cases = [
        (lambda: a(b"q", "acme"), TypeError, "..."),
        (lambda: a("q", "acme", policy_json=3), TypeError, "..."),
        (lambda: a("q", "bad tenant", "not-a-uuid", policy_json="{"),
         halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: ..."),
        (lambda: a("q", "acme", "not-a-uuid", policy_json="{"), ValueError, "Invalid event_id: ..."),
        (lambda: a("  ", "acme", policy_json="{}"), ValueError,
         "invalid executive context policy_json: missing field `budget_tokens`..."),
        (lambda: a("  ", "acme", policy_json="null"), ValueError,
         "invalid executive context policy_json: invalid type: null, expected struct "
         "ExecutiveContextPolicy..."),
        (lambda: a("  ", "acme", foreign, policy_json=bad_policy), halvane_db.InputValidationError,
         "assemble_executive_context: Input validation failed: context budgets and limits must "
         "be greater than zero"),
        (lambda: a(" \t", "acme", foreign), halvane_db.InputValidationError,
         "assemble_executive_context: Input validation failed: executive context query must not "
         "be empty"),
        (lambda: a("q", "acme", foreign), halvane_db.EventNotFoundError,
         f"assemble_executive_context: Event {foreign} not found"),
        (lambda: a("q", "acme", deleted), halvane_db.EventNotFoundError,
         f"assemble_executive_context: Event {deleted} not found"),
        (lambda: a("q", "acme", MISSING_ID.upper()), halvane_db.EventNotFoundError,
         f"assemble_executive_context: Event {MISSING_ID} not found"),
    ]
    for fn, exc, message in cases:
        check_raises(fn, exc, message)


def test_assembly_orders_admits_and_reports(db):
    goal = plain(db)
    directive = typed(db, "rules", "always page the owner", kind="directive", confidence=0.1)
    facts = [typed(db, "deploy", f"deploy fact {i}") for i in range(3)]
    contested = typed(db, "db", "database down", status="contested")
    typed(db, "deploy", "elsewhere", tenant="other")

    text = db.assemble_executive_context("deploy fact", "acme", goal, None, json.dumps(POLICY))
    assert isinstance(text, str)
    bundle = json.loads(text)
    assert list(bundle) == ["tenant_id", "query", "goal_event_id", "selected", "excluded",
                            "used_tokens", "budget_tokens", "truncated", "side_effect_executed",
                            "biological_equivalence_claimed"]
    assert bundle["goal_event_id"] == goal
    assert bundle["budget_tokens"] == 8000
    selected = bundle["selected"]
    assert list(selected[0]) == ["record", "relevance_score", "estimated_tokens", "kind", "status",
                                 "confidence", "subject", "directive_priority"]
    # The directive comes first and is marked; two of the three facts fit
    # the subject limit.
    assert selected[0]["record"]["event_id"] == directive
    assert selected[0]["directive_priority"] is True
    assert [s["subject"] for s in selected] == ["rules", "deploy", "deploy"]
    assert {s["record"]["event_id"] for s in selected[1:]} <= set(facts)
    assert bundle["used_tokens"] == sum(s["estimated_tokens"] for s in selected)
    reasons = {e["event_id"]: (e["reason"], e["detail"]) for e in bundle["excluded"]}
    assert reasons[contested] == ("contested", "contested memories are disallowed by policy")
    assert ("subject_diversity_limit", "subject limit 2 reached") in reasons.values()
    assert len(reasons) == 2 and bundle["truncated"] is True
    assert bundle["side_effect_executed"] is False

    # trace_id has no effect; the default policy is the one given above.
    assert db.assemble_executive_context("deploy fact", "acme", goal, "trace-9") == text
    # Without prioritisation the directive is still admitted but unmarked.
    loose = json.loads(db.assemble_executive_context(
        "deploy fact", "acme", policy_json=json.dumps(list(dict(POLICY, prioritize_directives=False).values()))))
    marked = [s for s in loose["selected"] if s["record"]["event_id"] == directive]
    assert marked and marked[0]["directive_priority"] is False

    empty = json.loads(db.assemble_executive_context("anything", "nobody"))
    assert (empty["selected"], empty["excluded"], empty["used_tokens"], empty["truncated"]) == (
        [], [], 0, False)


def test_receipt_round_trip(db):
    goal = plain(db)
    a = typed(db, "alpha", "alpha notes")
    b = typed(db, "beta", "beta notes")
    bundle = json.loads(db.assemble_executive_context("notes", "acme", goal))
    bundle["used_tokens"] = 12345  # copied as given, never recomputed
    bundle["excluded"] = [{"event_id": a, "reason": "token_budget", "detail": "edited"}]
    text = json.dumps(bundle)

    result = json.loads(db.record_executive_context(text, "agent-1", "key-1"))
    assert list(result) == ["receipt_event_id", "goal_event_id", "selected", "excluded",
                            "used_tokens", "budget_tokens"]
    assert result["goal_event_id"] == goal
    assert sorted(result["selected"]) == sorted([a, b])
    assert result["excluded"] == [{"event_id": a, "reason": "token_budget", "detail": "edited"}]
    assert (result["used_tokens"], result["budget_tokens"]) == (12345, 8000)

    receipt = db.get(result["receipt_event_id"])
    assert receipt["actor"] == "agent-1"
    assert receipt["scope"] == "workspace" and receipt["mem_type"] == "artifact"
    assert receipt["tags"] == ["epistemic", "kind:contextmap", f"subject:executive-context:{goal}"]
    assert receipt["caused_by"] == [goal] + result["selected"]
    payload = json.loads(receipt["payload"])
    env = payload.pop("_orvi_epistemic")
    assert payload == {"budget_tokens": 8000, "excluded": result["excluded"], "goal_event_id": goal,
                       "query": "notes", "selected": result["selected"],
                       "side_effect_executed": False, "used_tokens": 12345}
    assert (env["kind"], env["status"], env["source"], env["confidence"]) == (
        "context_map", "asserted", "orvi:executive-context:v1", 1.0)
    assert [r["metadata"]["role"] for r in env["relationships"]] == [
        "goal_anchor", "admitted_context", "admitted_context"]
    assert result["receipt_event_id"] in db.effects_of(a, "acme")

    check_raises(lambda: db.record_executive_context(text, "agent-1", "key-1"),
                 halvane_db.IdempotencyConflictError, "record_executive_context: ...")


def test_receipt_of_a_context_wider_than_the_parent_limit(db):
    """A record names at most 64 causal parents: a context of 70 admitted
    records gets a receipt naming the goal and the first 63 of them in
    admission order, while its payload lists all 70."""
    goal = plain(db)
    for i in range(70):
        typed(db, f"subject {i}", f"fact {i}")
    policy = json.dumps(dict(POLICY, max_items=100, budget_tokens=1_000_000,
                             min_relevance_score=0.0))
    bundle = db.assemble_executive_context("fact", "acme", goal, policy_json=policy)
    admitted = [item["record"]["event_id"] for item in json.loads(bundle)["selected"]]
    assert len(admitted) == 70

    result = json.loads(db.record_executive_context(bundle, "agent"))
    assert result["selected"] == admitted
    receipt = db.get(result["receipt_event_id"])
    assert receipt["caused_by"] == [goal] + admitted[:63]
    payload = json.loads(receipt["payload"])
    assert payload["selected"] == admitted
    assert [r["target"] for r in payload["_orvi_epistemic"]["relationships"]] == (
        receipt["caused_by"])


def test_receipt_refusals(db):
    goal = plain(db)
    a = typed(db, "alpha", "alpha notes")
    bundle = json.loads(db.assemble_executive_context("notes", "acme", goal))
    before = db.total_records()
    r = db.record_executive_context
    cases = [
        (lambda: r(json.dumps(bundle), None), TypeError, "..."),
        (lambda: r("not json", "agent"), ValueError, "invalid bundle_json: ..."),
        (lambda: r(json.dumps({k: v for k, v in bundle.items() if k != "truncated"}), "agent"),
         ValueError, "invalid bundle_json: missing field `truncated`..."),
        (lambda: r(json.dumps(dict(bundle, tenant_id="ac me")), "agent"),
         halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: ..."),
        (lambda: r(json.dumps(dict(bundle, tenant_id="other")), "agent"),
         halvane_db.EventNotFoundError, f"record_executive_context: Event {goal} not found"),
    ]
    for fn, exc, message in cases:
        check_raises(fn, exc, message)
    db.soft_delete(a)
    check_raises(lambda: r(json.dumps(bundle), "agent"), halvane_db.EventNotFoundError,
                 f"record_executive_context: Event {a} not found")
    assert db.total_records() == before

    unanchored = json.loads(db.record_executive_context(
        json.dumps(dict(bundle, goal_event_id=None, selected=[])), "agent"))
    assert unanchored["goal_event_id"] is None and unanchored["selected"] == []
    receipt = db.get(unanchored["receipt_event_id"])
    assert receipt["caused_by"] == []
    assert receipt["tags"][2] == "subject:executive-context:unanchored"


def test_unreadable_stored_envelope_fails_the_whole_call(tmp_path):
    """A typed candidate whose stored envelope does not decode, or decodes
    but fails its checks, fails assembly and assessment instead of being
    skipped; the write path and the import refuse such envelopes, so they are
    planted in the log, as a store written before those checks may hold them."""
    import time
    from export_records import full_record, plant_records, write_export

    now = int(time.time() * 1000)
    over = dict(json.loads(envelope("deploys")), confidence=2.0)
    cases = [
        ("t-over", over, halvane_db.InputValidationError,
         "Input validation failed: epistemic confidence must be finite and in [0, 1]"),
        ("t-odd", "not an envelope", halvane_db.InternalError,
         "Serialization error: invalid type: string \"not an envelope\"..."),
    ]
    data_dir = tmp_path / "planted"
    for tenant, stored, exc, message in cases:
        db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
        typed(db, "deploys", "deploy is fine", tenant=tenant)
        record = full_record(tenant, {"body": "deploy", "_orvi_epistemic": stored}, now - 10,
                             tags=["epistemic"])
        with pytest.raises(halvane_db.InputValidationError, match="_orvi_epistemic|epistemic"):
            db.import_memory(write_export(tmp_path / tenant, [record]))
        db.sync()
        del db
        plant_records(data_dir, [record])
        db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
        check_raises(lambda: db.assemble_executive_context("deploy", tenant), exc,
                     "assemble_executive_context: " + message)
        # The assessment reads the stored record again and meets the same
        # envelope, whatever the bundle's copy carries.
        bundle = {"tenant_id": tenant, "query": "deploy", "goal_event_id": None,
                  "selected": [{"record": dict(record, payload={"body": "deploy"}),
                                "relevance_score": 0.5, "estimated_tokens": 1,
                                "directive_priority": False}],
                  "excluded": [], "used_tokens": 1, "budget_tokens": 8000, "truncated": False,
                  "side_effect_executed": False, "biological_equivalence_claimed": False}
        check_raises(lambda: db.assess_metamemory(json.dumps(bundle)), exc,
                     "assess_metamemory: " + message)
        del db
