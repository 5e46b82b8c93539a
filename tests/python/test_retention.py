"""Salience assessment, retention transitions and skill retention
reconciliation, as the Python methods present them."""
import json
import uuid

import pytest

import halvane_db
import _helpers
from _helpers import check_raises

POLICY_FIELDS = ["retain_threshold", "consolidate_threshold", "suppress_threshold",
                 "min_age_ms_for_suppression", "quarantine_min_outcomes",
                 "quarantine_failure_rate", "retire_min_outcomes", "retire_failure_rate",
                 "reactivate_min_outcomes", "reactivate_success_rate"]
DEFAULT_POLICY = [0.65, 0.35, 0.15, 604800000, 3, 0.40, 5, 0.60, 5, 0.80]
ASSESSMENT_KEYS = ["event_id", "tenant_id", "kind", "current_state", "recommendation", "score",
                   "signals", "supporting_outcomes", "invalidating_outcomes", "protected",
                   "reasons", "biological_equivalence_claimed"]
SIGNAL_KEYS = ["surprise", "prediction_error", "novelty", "consequence", "reward_magnitude",
               "access_utility", "causal_centrality", "recency", "validation_support",
               "invalidation_pressure"]


def envelope(kind="observation", subject="topic", rels=(), provenance=None):
    return _helpers.envelope(
        kind=kind, subject=subject, confidence=0.9, provenance=provenance,
        relationships=[{"kind": k, "target": t, "asserted_at": {"wall_ms": 1000, "logical": 0},
                        "metadata": None} for k, t in rels])


def typed(db, kind="observation", rels=(), tenant="acme", text="x", provenance=None):
    return db.write_epistemic(tenant, "workspace", json.dumps({"text": text}),
                              envelope(kind, rels=rels, provenance=provenance), "tester")


def plain(db, text="note", tenant="acme", **kw):
    return db.write(tenant_id=tenant, payload=json.dumps({"text": text}), **kw)


def outcomes(db, target, kind, n):
    return [typed(db, "outcome", [(kind, target)]) for _ in range(n)]


def keys_in_order(text):
    return list(json.loads(text, object_pairs_hook=lambda pairs: pairs))


# ---------------------------------------------------------------------------
# Signatures and documentation

@pytest.mark.parametrize("name,signature,doc", [
    ("assess_salience", "(event_id, tenant_id, policy_json=None)",
     "Assess adaptive salience and recommend retention without mutating data."
     + _helpers.JSON_TEXT_DOC),
    ("transition_retention",
     "(event_id, tenant_id, new_state, evidence, actor, idempotency_key=None)",
     "Write a reversible, causally evidenced retention transition." + _helpers.JSON_TEXT_DOC),
    ("reconcile_skill_retention",
     "(skill_id, tenant_id, actor, policy_json=None, idempotency_key=None)",
     "Reconcile a Skill against later evidence and apply quarantine,\n"
     "retirement, or reactivation only when thresholds require a change.\n\n"
     "Returns compact JSON text (a str), the text \"null\" when nothing was\n"
     "written: read it with json.loads."),
])
def test_signatures_and_docs(name, signature, doc):
    method = getattr(halvane_db.HalvaneDB, name)
    assert method.__text_signature__ == "($self, " + signature[1:]
    assert method.__doc__ == doc


# ---------------------------------------------------------------------------
# assess_salience

def test_fresh_memory_is_consolidated_and_nothing_is_written(db):
    m = plain(db)
    before = db.total_records()
    text = db.assess_salience(m, "acme")
    assert " " not in text
    assert [k for k, _ in keys_in_order(text)] == ASSESSMENT_KEYS
    a = json.loads(text)
    assert [k for k, _ in dict(keys_in_order(text))["signals"]] == SIGNAL_KEYS
    assert a["event_id"] == m and a["tenant_id"] == "acme" and a["kind"] is None
    assert a["current_state"] == "active"
    assert a["recommendation"] == "consolidate"
    assert 0.07 < a["score"] <= 0.08
    assert a["reasons"] == [] and a["protected"] is False
    assert a["biological_equivalence_claimed"] is False
    assert db.total_records() == before
    # The default policy given in full, as object or array, gives the same.
    same = lambda t: {k: v for k, v in json.loads(t).items() if k not in ("score", "signals")}
    as_obj = json.dumps(dict(zip(POLICY_FIELDS, DEFAULT_POLICY)))
    assert same(db.assess_salience(m, "acme", as_obj)) == same(text)
    assert same(db.assess_salience(m, "acme", policy_json=json.dumps(DEFAULT_POLICY))) == same(text)


def test_old_leaf_is_suppressed_unless_something_names_it(db):
    no_age = json.dumps(DEFAULT_POLICY[:3] + [0] + DEFAULT_POLICY[4:])
    m = plain(db)
    a = json.loads(db.assess_salience(m, "acme", no_age))
    assert (a["recommendation"], a["reasons"]) == ("suppress", ["old_low_salience_leaf"])
    plain(db, caused_by=[m])
    assert json.loads(db.assess_salience(m, "acme", no_age))["recommendation"] == "consolidate"


@pytest.mark.parametrize("hint,kind,expected", [
    (0.8, None, ("retain", True)),
    (0.79, None, ("consolidate", False)),
    (None, "directive", ("retain", True)),
])
def test_protection(db, hint, kind, expected):
    m = typed(db, kind) if kind else plain(db, importance_hint=hint)
    a = json.loads(db.assess_salience(m, "acme"))
    assert (a["recommendation"], a["protected"]) == expected
    assert a["reasons"] == (["protected_memory_class_or_importance"] if expected[1] else [])


def test_skill_outcomes_and_signals(db):
    skill = typed(db, "skill", provenance={"surprise": 0.5, "reward": -2})
    outcomes(db, skill, "invalidates", 2)
    outcomes(db, skill, "validates", 1)
    a = json.loads(db.assess_salience(skill, "acme"))
    assert a["kind"] == "skill"
    assert (a["supporting_outcomes"], a["invalidating_outcomes"]) == (1, 2)
    assert a["recommendation"] == "quarantine"
    assert a["reasons"] == ["post_promotion_failure_rate_requires_quarantine"]
    assert a["signals"]["surprise"] == 0.5 and a["signals"]["reward_magnitude"] == 1.0
    assert a["signals"]["causal_centrality"] == 0.3
    # 32-bit values in their shortest form.
    assert '"validation_support":0.33333334' in db.assess_salience(skill, "acme")


@pytest.mark.parametrize("policy,exc,message", [
    ({k: v for k, v in zip(POLICY_FIELDS, DEFAULT_POLICY) if k != "suppress_threshold"},
     ValueError, "invalid policy_json: missing field `suppress_threshold`..."),
    ('{"retain_threshold": 1, "retain_threshold": 1}',
     ValueError, "invalid policy_json: duplicate field `retain_threshold`..."),
    (DEFAULT_POLICY[:9], ValueError,
     "invalid policy_json: invalid length 9, expected struct SaliencePolicy with 10 elements..."),
    ('"x"', ValueError,
     'invalid policy_json: invalid type: string "x", expected struct SaliencePolicy...'),
    (json.dumps(DEFAULT_POLICY) + " []", ValueError, "invalid policy_json: trailing characters..."),
    ([1.5] + DEFAULT_POLICY[1:], halvane_db.InputValidationError,
     "assess_salience: Input validation failed: retain_threshold must be finite and in [0, 1]"),
    (DEFAULT_POLICY[:4] + [0] + DEFAULT_POLICY[5:], halvane_db.InputValidationError,
     "assess_salience: Input validation failed: invalid outcome-count thresholds"),
    (DEFAULT_POLICY[:6] + [2] + DEFAULT_POLICY[7:], halvane_db.InputValidationError,
     "assess_salience: Input validation failed: invalid outcome-count thresholds"),
    ([0.1, 0.2, 0.0] + DEFAULT_POLICY[3:], halvane_db.InputValidationError,
     "assess_salience: Input validation failed: "
     "salience thresholds must be suppress <= consolidate <= retain"),
])
def test_policy_errors(db, policy, exc, message):
    text = policy if isinstance(policy, str) else json.dumps(policy)
    # Checked before the memory is looked up.
    check_raises(lambda: db.assess_salience(str(uuid.uuid4()), "acme", text), exc, message)


def test_assess_argument_errors(db):
    m = plain(db)
    other = plain(db, tenant="other")
    missing = str(uuid.uuid4())
    check_raises(lambda: db.assess_salience("nope", "bad tenant", "{"), ValueError,
                 "Invalid event_id: ...")
    check_raises(lambda: db.assess_salience(m, "bad tenant", "{"), halvane_db.InvalidTenantIdError,
                 "tenant_id: Invalid tenant ID: ...")
    check_raises(lambda: db.assess_salience(m, "acme", "{"), ValueError, "invalid policy_json: ...")
    check_raises(lambda: db.assess_salience(missing, "acme"), halvane_db.EventNotFoundError,
                 f"assess_salience: Event {missing} not found")
    check_raises(lambda: db.assess_salience(other, "acme"), halvane_db.EventNotFoundError,
                 f"assess_salience: Event {other} not found")
    with pytest.raises(TypeError):
        db.assess_salience(m, None)
    with pytest.raises(TypeError):
        db.assess_salience(m, "acme", policy_json=b"{}")


# ---------------------------------------------------------------------------
# transition_retention

def test_suppression_hides_from_recall_until_reactivated(db):
    m = plain(db, "deploy rollback procedure")
    why = plain(db, "evidence")
    assert m in {r["event_id"] for r in db.recall("deploy rollback", "acme")}
    receipt_text = db.transition_retention(m, "acme", "suppressed", [why], "curator")
    assert [k for k, _ in keys_in_order(receipt_text)] == [
        "transition_event_id", "target_event_id", "previous_state", "new_state", "evidence"]
    receipt = json.loads(receipt_text)
    assert receipt["target_event_id"] == m and receipt["evidence"] == [why]
    assert (receipt["previous_state"], receipt["new_state"]) == ("active", "suppressed")
    assert m not in {r["event_id"] for r in db.recall("deploy rollback", "acme")}
    rec = db.get(receipt["transition_event_id"])
    assert rec["caused_by"] == [m, why] and rec["actor"] == "curator"
    assert rec["tags"] == ["epistemic", "kind:contextmap", f"subject:event:{m}"]
    assert json.loads(db.assess_salience(m, "acme"))["current_state"] == "suppressed"

    back = json.loads(db.transition_retention(m, "acme", "active", [], "curator"))
    assert (back["previous_state"], back["new_state"], back["evidence"]) == ("suppressed", "active", [])
    assert m in {r["event_id"] for r in db.recall("deploy rollback", "acme")}


def test_transition_refusals(db):
    m = plain(db)
    skill = typed(db, "skill")
    directive = typed(db, "directive")
    why = plain(db)
    foreign = plain(db, tenant="other")
    label = "transition_retention: Input validation failed: "
    cases = [
        (lambda: db.transition_retention(m, "acme", "active", [], "a"),
         halvane_db.InputValidationError, label + "retention transition is already current"),
        (lambda: db.transition_retention(m, "acme", "suppressed", [], "a"),
         halvane_db.InputValidationError, label + "non-active retention transitions require evidence"),
        (lambda: db.transition_retention(m, "acme", "retired", [why], "a"),
         halvane_db.InputValidationError, label + "only skills can be quarantined or retired"),
        (lambda: db.transition_retention(skill, "acme", "suppressed", [why], "a"),
         halvane_db.InputValidationError,
         label + "skills use quarantine/retirement, not generic suppression"),
        (lambda: db.transition_retention(directive, "acme", "suppressed", [why], "a"),
         halvane_db.InputValidationError,
         label + "directive memories cannot be adaptively suppressed"),
        (lambda: db.transition_retention(m, "acme", "suppressed", [why, foreign], "a"),
         halvane_db.EventNotFoundError, f"transition_retention: Event {foreign} not found"),
        (lambda: db.transition_retention(foreign, "acme", "suppressed", [why], "a"),
         halvane_db.EventNotFoundError, f"transition_retention: Event {foreign} not found"),
        (lambda: db.transition_retention(m, "acme", "Suppressed", [why], "a"),
         ValueError, "Invalid retention state: Suppressed"),
        (lambda: db.transition_retention(m, "acme", "suppressed", [why, "zz"], "a"),
         ValueError, "Invalid event_id: ..."),
        (lambda: db.transition_retention("zz", "bad tenant", "x", ["zz"], "a"),
         ValueError, "Invalid event_id: ..."),
        (lambda: db.transition_retention(m, "bad tenant", "x", ["zz"], "a"),
         halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: ..."),
        (lambda: db.transition_retention(m, "acme", "x", ["zz"], "a"),
         ValueError, "Invalid retention state: x"),
    ]
    before = db.total_records()
    for fn, exc, message in cases:
        check_raises(fn, exc, message)
    assert db.total_records() == before
    for bad in [lambda: db.transition_retention(m, "acme", "suppressed", why, "a"),
                lambda: db.transition_retention(m, "acme", "suppressed", [why], None),
                lambda: db.transition_retention(m, "acme", "suppressed", [why])]:
        with pytest.raises(TypeError):
            bad()


def test_idempotency_key_and_skill_path(db):
    skill = typed(db, "skill")
    why = plain(db)
    json.loads(db.transition_retention(skill, "acme", "quarantined", [why], "a", "k"))
    check_raises(lambda: db.transition_retention(skill, "acme", "retired", [why], "a", "k"),
                 halvane_db.IdempotencyConflictError, "transition_retention: ...")
    states = [json.loads(db.transition_retention(skill, "acme", s, [why], "a"))["previous_state"]
              for s in ("retired", "active")]
    assert states == ["quarantined", "retired"]


# ---------------------------------------------------------------------------
# reconcile_skill_retention

def test_reconcile_moves_a_skill_by_its_outcomes(db):
    skill = typed(db, "skill")
    assert db.reconcile_skill_retention(skill, "acme", "curator") == "null"
    bad = outcomes(db, skill, "invalidates", 5)
    receipt = json.loads(db.reconcile_skill_retention(skill, "acme", "curator",
                                                      idempotency_key="r1"))
    assert (receipt["previous_state"], receipt["new_state"]) == ("active", "retired")
    assert receipt["evidence"] == bad
    assert db.reconcile_skill_retention(skill, "acme", "curator") == "null"
    assert json.loads(db.assess_salience(skill, "acme"))["current_state"] == "retired"

    # One success more (five failures of six) under a policy that retires
    # only at 0.9: the skill goes back to quarantine.
    outcomes(db, skill, "validates", 1)
    lenient = json.dumps(DEFAULT_POLICY[:7] + [0.9] + DEFAULT_POLICY[8:])
    moved = json.loads(db.reconcile_skill_retention(skill, "acme", "c", lenient))
    assert (moved["previous_state"], moved["new_state"]) == ("retired", "quarantined")


def test_reconcile_errors(db):
    obs = typed(db)
    label = "reconcile_skill_retention: "
    check_raises(lambda: db.reconcile_skill_retention(obs, "acme", "c"),
                 halvane_db.InputValidationError,
                 label + "Input validation failed: skill retention reconciliation requires a Skill record")
    missing = str(uuid.uuid4())
    check_raises(lambda: db.reconcile_skill_retention(missing, "acme", "c"),
                 halvane_db.EventNotFoundError, label + f"Event {missing} not found")
    check_raises(lambda: db.reconcile_skill_retention("x", "bad tenant", "c", "{"),
                 ValueError, "Invalid event_id: ...")
    check_raises(lambda: db.reconcile_skill_retention(obs, "bad tenant", "c", "{"),
                 halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: ...")
    check_raises(lambda: db.reconcile_skill_retention(obs, "acme", "c", "{"),
                 ValueError, "invalid policy_json: ...")
    check_raises(lambda: db.reconcile_skill_retention(missing, "acme", "c", "[2]"),
                 ValueError, "invalid policy_json: invalid length 1, ...")
