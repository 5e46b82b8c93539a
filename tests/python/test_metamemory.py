"""Metamemory as a user sees it: the assessment of an executive context
bundle, its policy and errors, and the metamemory receipt."""
import inspect
import json

import pytest

import halvane_db
import _helpers
from _helpers import check_raises


def envelope(subject, status="validated", confidence=0.9):
    return _helpers.envelope(subject=subject, status=status, confidence=confidence)


def typed(db, subject, text, actor="ann", tenant="acme", **env):
    return db.write_epistemic(tenant, "workspace", json.dumps({"body": text}),
                              envelope(subject, **env), actor)


@pytest.fixture
def bundle_of(db):
    """A bundle naming stored records, with their copies as assembly gives them."""
    def make(pairs, query="alpha beta gamma", excluded=(), goal=None):
        # Any record copy will do: the assessment reads each record again by
        # its id, so one assembled copy serves as the template of all.
        template = None
        if pairs:
            assembled = json.loads(db.assemble_executive_context("alpha beta gamma", "acme"))
            template = assembled["selected"][0]["record"]
        selected = [{"record": dict(template, event_id=event_id), "relevance_score": relevance,
                     "estimated_tokens": 1, "directive_priority": False}
                    for event_id, relevance in pairs]
        return json.dumps({
            "tenant_id": "acme", "query": query, "goal_event_id": goal, "selected": selected,
            "excluded": [{"event_id": e, "reason": r, "detail": "d"} for e, r in excluded],
            "used_tokens": 0, "budget_tokens": 1, "truncated": bool(excluded),
            "side_effect_executed": False, "biological_equivalence_claimed": False})
    return make


def test_signatures_and_docs():
    cls = halvane_db.HalvaneDB
    assert str(inspect.signature(cls.assess_metamemory)) == "(self, /, bundle_json, policy_json=None)"
    assert str(inspect.signature(cls.record_metamemory)) == (
        "(self, /, assessment_json, evidence, actor, idempotency_key=None)")
    assert cls.assess_metamemory.__doc__ == (
        "Assess retrieval support, coverage, conflict, unknown state, and\n"
        "abstention need. The returned confidence is not correctness probability."
        + _helpers.JSON_TEXT_DOC)
    assert cls.record_metamemory.__doc__ == (
        "Persist an immutable, causally evidenced metamemory receipt." + _helpers.JSON_TEXT_DOC)


def test_assessment_worked_example(db, bundle_of):
    a = typed(db, "gamma", "alpha beta", actor="ann")
    b = typed(db, "other", "beta", actor="bob")
    text = db.assess_metamemory(bundle_of([(a, 0.8), (b, 0.6)], query="Alpha, beta; GAMMA?"))
    assert text == (
        '{"tenant_id":"acme","query":"Alpha, beta; GAMMA?","goal_event_id":null,'
        '"evidence_items":2,"independent_actors":2,"query_terms":3,"covered_query_terms":3,'
        '"query_coverage":1.0,"authority_score":0.9,"evidence_sufficiency":1.0,'
        '"source_diversity":1.0,"mean_relevance":0.70000005,"conflict_pressure":0.0,'
        '"support_confidence":0.945,"unknown":false,"should_abstain":false,"reasons":[],'
        '"support_confidence_is_not_correctness_probability":true,"side_effect_executed":false,'
        '"biological_equivalence_claimed":false}')

    # A stricter policy as an array of the six values; the second worked
    # example's conflict comes from a contested exclusion.
    strict = db.assess_metamemory(
        bundle_of([(a, 0.8)], excluded=[(b, "contested"), (b, "token_budget")]),
        "[3, 2, 0.5, 0.55, 0.6, 0.3]")
    report = json.loads(strict)
    assert report["conflict_pressure"] == 0.5
    assert report["reasons"] == ["insufficient_evidence_items", "insufficient_source_diversity",
                                 "conflict_pressure_too_high"]
    assert report["unknown"] is False and report["should_abstain"] is True


def test_assessment_errors_in_order(db, bundle_of):
    a = typed(db, "gamma", "alpha")
    gone = typed(db, "gamma", "beta")
    good = bundle_of([(a, 0.5), (gone, 0.5)])
    db.soft_delete(gone)
    zero = json.dumps({"min_evidence_items": 0, "min_independent_actors": 2,
                       "min_query_coverage": 0.5, "min_authority": 0.55,
                       "min_support_confidence": 0.6, "max_conflict_pressure": 0.3})
    m = db.assess_metamemory
    cases = [
        (lambda: m(None), TypeError, "..."),
        (lambda: m(good, 5), TypeError, "..."),
        (lambda: m("[]", "null"), ValueError,
         "invalid bundle_json: invalid length 0, expected struct ExecutiveContextBundle with 10 "
         "elements..."),
        (lambda: m(good, "null"), ValueError,
         "invalid metamemory policy_json: invalid type: null, expected struct MetamemoryPolicy..."),
        (lambda: m(good, "[3, 2]"), ValueError,
         "invalid metamemory policy_json: invalid length 2, expected struct MetamemoryPolicy with "
         "6 elements..."),
        # A missing record is reported before a bad threshold.
        (lambda: m(good, zero), halvane_db.EventNotFoundError,
         f"assess_metamemory: Event {gone} not found"),
        (lambda: m(bundle_of([(a, 0.5)]), zero), halvane_db.InputValidationError,
         "assess_metamemory: Input validation failed: metamemory evidence and actor minima must "
         "be greater than zero"),
        (lambda: m(bundle_of([(a, 0.5)]), "[2, 2, 0.5, 0.55, 0.6, 1.5]"),
         halvane_db.InputValidationError,
         "assess_metamemory: Input validation failed: max_conflict_pressure must be finite and "
         "in [0, 1]"),
    ]
    for fn, exc, message in cases:
        check_raises(fn, exc, message)


def test_receipt(db, bundle_of):
    goal = db.write(tenant_id="acme", payload=json.dumps({"note": "goal"}))
    e1 = typed(db, "gamma", "alpha", actor="ann")
    e2 = typed(db, "other", "beta", actor="bob")
    assessment = db.assess_metamemory(bundle_of([(e1, 0.8), (e2, 0.6)], goal=goal))

    result = db.record_metamemory(assessment, [e1, e2, e1, goal], "agent", "mm-1")
    parsed = json.loads(result)
    assert list(parsed) == ["receipt_event_id", "goal_event_id", "evidence", "support_confidence",
                            "unknown", "should_abstain"]
    assert parsed["goal_event_id"] == goal
    assert parsed["evidence"] == [e1, e2, e1, goal]
    assert '"support_confidence":0.945,' in result
    receipt = db.get(parsed["receipt_event_id"])
    assert receipt["caused_by"] == [goal, e1, e2]
    assert receipt["tags"] == ["epistemic", "kind:contextmap", f"subject:metamemory:{goal}"]
    payload = json.loads(receipt["payload"])
    env = payload.pop("_orvi_epistemic")
    assert env["status"] == "asserted" and env["source"] == "orvi:metamemory:v1"
    assert [r["metadata"]["role"] for r in env["relationships"]] == [
        "goal_anchor", "metamemory_evidence", "metamemory_evidence"]
    assert sorted(payload) == ["authority_score", "conflict_pressure", "evidence",
                               "evidence_items", "goal_event_id", "independent_actors", "query",
                               "query_coverage", "reasons", "should_abstain",
                               "side_effect_executed", "support_confidence",
                               "support_confidence_is_not_correctness_probability", "unknown"]
    assert payload["authority_score"] == 0.8999999761581421  # widened from 32 bits
    check_raises(lambda: db.record_metamemory(assessment, [], "agent", "mm-1"),
                 halvane_db.IdempotencyConflictError, "record_metamemory: ...")

    # Abstention makes the receipt provisional; no goal, no evidence.
    empty = json.loads(db.assess_metamemory(bundle_of([])))
    unanchored = json.loads(db.record_metamemory(json.dumps(empty), [], "agent"))
    assert unanchored["goal_event_id"] is None and unanchored["evidence"] == []
    assert unanchored["should_abstain"] is True
    receipt = db.get(unanchored["receipt_event_id"])
    assert receipt["caused_by"] == []
    assert receipt["tags"][2] == "subject:metamemory:unanchored"
    assert json.loads(receipt["payload"])["_orvi_epistemic"]["status"] == "provisional"


def test_receipt_over_a_context_wider_than_the_parent_limit(db):
    """A record names at most 64 causal parents: a receipt whose evidence is
    every record of a 70-item context names the goal and the first 63 of them
    in the caller's order, while its payload lists all 70."""
    goal = db.write(tenant_id="acme", payload=json.dumps({"note": "goal"}))
    for i in range(70):
        typed(db, f"topic {i}", f"alpha fact {i}")
    policy = json.dumps({"budget_tokens": 1_000_000, "max_items": 100, "min_relevance_score": 0.0,
                         "min_confidence": 0.5, "max_per_subject": 2, "allow_provisional": True,
                         "allow_contested": False, "prioritize_directives": True})
    bundle = db.assemble_executive_context("alpha fact", "acme", goal, policy_json=policy)
    evidence = [item["record"]["event_id"] for item in json.loads(bundle)["selected"]]
    assert len(evidence) == 70

    result = json.loads(db.record_metamemory(db.assess_metamemory(bundle), evidence, "agent"))
    assert result["evidence"] == evidence
    receipt = db.get(result["receipt_event_id"])
    assert receipt["caused_by"] == [goal] + evidence[:63]
    payload = json.loads(receipt["payload"])
    assert payload["evidence"] == evidence
    assert [r["target"] for r in payload["_orvi_epistemic"]["relationships"]] == (
        receipt["caused_by"])


def test_receipt_refusals(db, bundle_of):
    e1 = typed(db, "gamma", "alpha")
    foreign = typed(db, "gamma", "alpha", tenant="other")
    assessment = json.loads(db.assess_metamemory(bundle_of([(e1, 0.5)])))
    text = json.dumps(assessment)
    before = db.total_records()
    r = db.record_metamemory
    cases = [
        (lambda: r(text, e1, "agent"), TypeError, "..."),
        (lambda: r(text, [e1], None), TypeError, "..."),
        (lambda: r(json.dumps({k: v for k, v in assessment.items() if k != "side_effect_executed"}),
                   ["nope"], "agent"),
         ValueError, "invalid assessment_json: missing field `side_effect_executed`..."),
        (lambda: r(text, [e1, "nope"], "agent"), ValueError, "Invalid event_id: ..."),
        (lambda: r(json.dumps(dict(assessment, tenant_id="../x")), [e1], "agent"),
         halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: ..."),
        (lambda: r(json.dumps(dict(assessment, goal_event_id=foreign)), [e1], "agent"),
         halvane_db.EventNotFoundError, f"record_metamemory: Event {foreign} not found"),
        (lambda: r(text, [e1, foreign], "agent"), halvane_db.EventNotFoundError,
         f"record_metamemory: Event {foreign} not found"),
        (lambda: r(json.dumps(dict(assessment, support_confidence=1.5)), [e1], "agent"),
         halvane_db.InputValidationError,
         "record_metamemory: Input validation failed: epistemic confidence must be finite and "
         "in [0, 1]"),
    ]
    for fn, exc, message in cases:
        check_raises(fn, exc, message)
    assert db.total_records() == before
