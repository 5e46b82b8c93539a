"""Prospective memory as a user sees it: registering intentions, evaluating
and listing them, and moving them through their lifecycle; the argument
checks in their order and the exception each failure raises."""
import inspect
import json
import threading

import halvane_db
from _helpers import JSON_TEXT_DOC, check_raises, packed

FAR = 4_000_000_000_000  # year 2096, in ms
BAD_ID = "not-a-uuid"


def intention(description="water plants", action=None, **cue):
    return json.dumps({"description": description,
                       "action": {"tool": "notify"} if action is None else action,
                       "cue": cue})


def register(db, tenant="acme", evidence=(), **cue):
    return db.register_prospective(tenant, "workspace", intention(**cue), list(evidence), "agent")


def note(db, tenant="acme", tags=None):
    return db.write(tenant_id=tenant, payload=json.dumps({"n": 1}), tags=tags)


def test_signatures_and_docs():
    expected = {
        "register_prospective": "(tenant_id, scope, intention_json, evidence, actor, idempotency_key=None)",
        "evaluate_prospective": "(intention_id, tenant_id, context_event_id=None, now_packed=None)",
        "list_eligible_prospective": "(tenant_id, now_packed, context_event_id=None, limit=100)",
        "transition_prospective": "(intention_id, tenant_id, new_state, evidence, actor, "
                                  "context_event_id=None, idempotency_key=None)",
    }
    for name, sig in expected.items():
        method = getattr(halvane_db.HalvaneDB, name)
        assert str(inspect.signature(method)) == "(self, /, " + sig[1:]
    assert halvane_db.HalvaneDB.register_prospective.__doc__ == (
        "Register a side-effect-free prospective intention with temporal and/or\n"
        "contextual cues. `intention_json` uses ProspectiveIntention's schema.")
    assert halvane_db.HalvaneDB.transition_prospective.__doc__ == (
        "Claim, complete, cancel, or expire an intention through an immutable\n"
        "causal lifecycle receipt. Claiming still performs no external action." + JSON_TEXT_DOC)


# ---------------------------------------------------------------------------
# Registration

def test_register_and_read_back(db):
    basis = note(db)
    iid = db.register_prospective("acme", "org", intention(" d ", {}, not_before=[5, 1],
                                                           any_context_tags=["a", "a"]),
                                  (basis, basis), "agent", idempotency_key="k")
    rec = db.get(iid)
    assert rec["scope"] == "org" and rec["mem_type"] == "long_term" and rec["actor"] == "agent"
    assert rec["caused_by"] == [basis, basis]
    assert rec["tags"] == ["epistemic", "kind:task", "subject: d "]
    payload = json.loads(rec["payload"])
    stored = {"description": " d ", "action": {},
              "cue": {"all_context_tags": [], "any_context_tags": ["a", "a"],
                      "expires_at": None, "not_before": {"logical": 1, "wall_ms": 5}}}
    assert payload["_orvi_prospective"] == stored
    assert payload["side_effect_executed"] is False
    assert payload["_orvi_epistemic"]["source"] == "orvi:prospective-memory:v1"
    assert len(payload["_orvi_epistemic"]["relationships"]) == 2
    check_raises(lambda: db.register_prospective("acme", "org", intention(not_before=[1, 0]), [],
                                                 "agent", "k"),
                 halvane_db.IdempotencyConflictError, "register_prospective: ...")


def test_register_argument_errors_in_order(db):
    good = intention(not_before=[1, 0])
    cases = [
        (dict(tenant_id=1), TypeError, "argument 'tenant_id'..."),
        (dict(evidence="abc"), TypeError, "argument 'evidence'..."),
        (dict(idempotency_key=3), TypeError, "argument 'idempotency_key'..."),
        (dict(tenant_id="a b", scope="nope", intention_json="x"), halvane_db.InvalidTenantIdError,
         "tenant_id: Invalid tenant ID: ..."),
        (dict(scope="nope", intention_json="x"), ValueError, "Invalid scope: nope"),
        (dict(intention_json=good + " x", evidence=[BAD_ID]), ValueError,
         "invalid intention_json: trailing characters..."),
        (dict(intention_json='{"description":"d","action":{}}'), ValueError,
         "invalid intention_json: missing field `cue`..."),
        (dict(intention_json=intention(not_before=5)), ValueError, "invalid intention_json: invalid type..."),
        (dict(intention_json='["d", {}]'), ValueError,
         "invalid intention_json: invalid length 2, expected struct ProspectiveIntention with 3 elements..."),
        (dict(evidence=[BAD_ID]), ValueError, "Invalid event_id: ..."),
        (dict(intention_json=intention(" ", 5)), halvane_db.InputValidationError,
         "register_prospective: Input validation failed: prospective description must not be empty"),
        (dict(intention_json=intention(expires_at=[5, 0])), halvane_db.InputValidationError,
         "register_prospective: Input validation failed: "
         "prospective memory requires a temporal or contextual cue"),
        (dict(intention_json=intention(all_context_tags=[" "])), halvane_db.InputValidationError,
         "register_prospective: Input validation failed: prospective context tags must not be empty"),
        (dict(evidence=["01234567-89ab-cdef-0123-456789abcdef"]), halvane_db.EventNotFoundError,
         "register_prospective: Event 01234567-89ab-cdef-0123-456789abcdef not found"),
    ]
    for over, exc, message in cases:
        kwargs = dict(tenant_id="acme", scope="user", intention_json=good, evidence=[], actor="a")
        kwargs.update(over)
        check_raises(lambda: db.register_prospective(**kwargs), exc, message)
    assert db.total_records() == 0
    foreign = note(db, "zeta")
    check_raises(lambda: register(db, evidence=[foreign], not_before=[1, 0]),
                 halvane_db.EventNotFoundError, f"register_prospective: Event {foreign} not found")


# ---------------------------------------------------------------------------
# Evaluation and listing

def test_evaluate_with_packed_time_and_context(db):
    iid = register(db, not_before=[1000, 2], expires_at=[2000, 0], all_context_tags=["go"])
    ctx = note(db, tags=["x", "go"])
    report = json.loads(db.evaluate_prospective(iid, "acme", ctx, packed(1000, 2)))
    assert list(report) == ["intention_event_id", "tenant_id", "state", "eligible",
                            "temporal_cue_satisfied", "contextual_cue_satisfied", "expired",
                            "context_event_id", "reasons", "side_effect_executed",
                            "biological_equivalence_claimed"]
    assert report["eligible"] is True and report["context_event_id"] == ctx
    cases = [
        (None, packed(1000, 1), ["not_before_not_reached", "context_cue_not_satisfied"]),
        (ctx, 0, ["not_before_not_reached"]),  # 0 is a time, not "now"
        (ctx, packed(2000, 1), ["cue_window_expired"]),
        (ctx, None, ["cue_window_expired"]),  # the engine clock's now
    ]
    for context, now, reasons in cases:
        text = db.evaluate_prospective(iid, "acme", context_event_id=context, now_packed=now)
        assert json.loads(text)["reasons"] == reasons, (context, now)
    assert " " not in db.evaluate_prospective(iid, "acme", ctx, 0)


def test_evaluate_and_list_errors(db):
    iid = register(db, not_before=[1, 0])
    missing = "01234567-89ab-cdef-0123-456789abcdef"
    cases = [
        (lambda: db.evaluate_prospective(iid, "acme", now_packed=-1), OverflowError, "..."),
        (lambda: db.evaluate_prospective(iid, "acme", now_packed=1 << 64), OverflowError, "..."),
        (lambda: db.evaluate_prospective(iid, "acme", now_packed="1"), TypeError,
         "argument 'now_packed'..."),
        (lambda: db.evaluate_prospective(BAD_ID, "a b"), ValueError, "Invalid event_id: ..."),
        (lambda: db.evaluate_prospective(iid, "a b", BAD_ID), halvane_db.InvalidTenantIdError,
         "tenant_id: ..."),
        (lambda: db.evaluate_prospective(iid, "acme", BAD_ID), ValueError, "Invalid event_id: ..."),
        (lambda: db.evaluate_prospective(iid, "acme", missing), halvane_db.EventNotFoundError,
         f"evaluate_prospective: Event {missing} not found"),
        (lambda: db.evaluate_prospective(iid, "zeta"), halvane_db.EventNotFoundError,
         f"evaluate_prospective: Event {iid} not found"),
        (lambda: db.evaluate_prospective(note(db), "acme"), halvane_db.InputValidationError,
         "evaluate_prospective: Input validation failed: event is not a prospective intention"),
        (lambda: db.list_eligible_prospective("acme", 1, limit=None), TypeError, "argument 'limit'..."),
        (lambda: db.list_eligible_prospective("acme"), TypeError, "..."),
        (lambda: db.list_eligible_prospective("acme", -1), OverflowError, "..."),
        (lambda: db.list_eligible_prospective("a b", 1, BAD_ID), halvane_db.InvalidTenantIdError,
         "tenant_id: ..."),
        (lambda: db.list_eligible_prospective("acme", 1, BAD_ID), ValueError, "Invalid event_id: ..."),
        (lambda: db.list_eligible_prospective("acme", packed(FAR), missing),
         halvane_db.EventNotFoundError, f"list_eligible_prospective: Event {missing} not found"),
    ]
    for fn, exc, message in cases:
        check_raises(fn, exc, message)
    # A tenant without intentions lists nothing, whatever the context event.
    assert db.list_eligible_prospective("zeta", packed(FAR), missing) == "[]"


def test_list_in_registration_order(db):
    first = register(db, not_before=[10, 0])
    later = register(db, not_before=[FAR, 0])
    tagged = register(db, any_context_tags=["go"])
    second = register(db, not_before=[20, 0])
    ctx = note(db, tags=["go"])
    now = packed(FAR - 1)
    ids = lambda text: [e["intention_event_id"] for e in json.loads(text)]
    assert ids(db.list_eligible_prospective("acme", now)) == [first, second]
    assert ids(db.list_eligible_prospective("acme", now, ctx)) == [first, tagged, second]
    assert ids(db.list_eligible_prospective("acme", packed(FAR), ctx, limit=2)) == [first, later]
    assert db.list_eligible_prospective("acme", now, ctx, 0) == "[]"
    db.transition_prospective(first, "acme", "claimed", [], "agent")
    assert ids(db.list_eligible_prospective("acme", now)) == [second]


# ---------------------------------------------------------------------------
# Transitions

def test_lifecycle_claim_complete(db):
    iid = register(db, any_context_tags=["go"])
    ctx = note(db, tags=["go"])
    outcome = note(db)
    receipt = json.loads(db.transition_prospective(iid, "acme", "claimed", [outcome], "agent",
                                                   context_event_id=ctx))
    assert list(receipt) == ["transition_event_id", "intention_event_id", "previous_state",
                             "new_state", "evidence"]
    assert receipt["intention_event_id"] == iid
    assert (receipt["previous_state"], receipt["new_state"]) == ("pending", "claimed")
    assert receipt["evidence"] == [outcome, ctx]
    record = db.get(receipt["transition_event_id"])
    assert record["mem_type"] == "artifact" and record["scope"] == "workspace"
    assert record["caused_by"] == [outcome, ctx, iid]
    assert json.loads(db.evaluate_prospective(iid, "acme", ctx))["reasons"] == ["intention_not_pending"]

    check_raises(lambda: db.transition_prospective(iid, "acme", "completed", [], "agent", ctx),
                 halvane_db.InputValidationError,
                 "transition_prospective: Input validation failed: completion requires outcome evidence")
    done = json.loads(db.transition_prospective(iid, "acme", "completed", [outcome], "agent"))
    assert (done["previous_state"], done["new_state"]) == ("claimed", "completed")
    check_raises(lambda: db.transition_prospective(iid, "acme", "cancelled", [], "agent"),
                 halvane_db.InputValidationError,
                 "transition_prospective: Input validation failed: "
                 "invalid prospective transition: Completed -> Cancelled")


def test_transition_errors_in_order(db):
    iid = register(db, not_before=[FAR, 0])
    foreign = note(db, "zeta")
    missing = "01234567-89ab-cdef-0123-456789abcdef"
    label = "transition_prospective: Input validation failed: "
    cases = [
        (dict(evidence="abc"), TypeError, "argument 'evidence'..."),
        (dict(context_event_id=5), TypeError, "argument 'context_event_id'..."),
        (dict(intention_id=BAD_ID, tenant_id="a b"), ValueError, "Invalid event_id: ..."),
        (dict(tenant_id="a b", new_state="pending"), halvane_db.InvalidTenantIdError, "tenant_id: ..."),
        (dict(new_state="pending", context_event_id=BAD_ID), ValueError,
         "Invalid prospective state: pending"),
        (dict(new_state="Claimed"), ValueError, "Invalid prospective state: Claimed"),
        (dict(context_event_id=BAD_ID, evidence=["x"]), ValueError, "Invalid event_id: ..."),
        (dict(evidence=[missing, BAD_ID]), ValueError, "Invalid event_id: ..."),
        (dict(intention_id=missing), halvane_db.EventNotFoundError,
         f"transition_prospective: Event {missing} not found"),
        (dict(intention_id=foreign), halvane_db.EventNotFoundError,
         f"transition_prospective: Event {foreign} not found"),
        (dict(new_state="completed"), halvane_db.InputValidationError,
         label + "invalid prospective transition: Pending -> Completed"),
        (dict(new_state="claimed"), halvane_db.InputValidationError,
         label + "prospective intention is not currently eligible"),
        (dict(new_state="expired"), halvane_db.InputValidationError,
         label + "prospective intention has not expired"),
        (dict(context_event_id=missing), halvane_db.EventNotFoundError,
         f"transition_prospective: Event {missing} not found"),
        (dict(evidence=[foreign]), halvane_db.EventNotFoundError,
         f"transition_prospective: Event {foreign} not found"),
    ]
    for over, exc, message in cases:
        kwargs = dict(intention_id=iid, tenant_id="acme", new_state="cancelled", evidence=[],
                      actor="agent")
        kwargs.update(over)
        check_raises(lambda: db.transition_prospective(**kwargs), exc, message)
    assert json.loads(db.evaluate_prospective(iid, "acme"))["state"] == "pending"
    assert db.effects_of(iid) == []


def test_expire_and_idempotency(db):
    iid = register(db, not_before=[1, 0], expires_at=[2, 0])
    other = register(db, not_before=[1, 0])
    first = json.loads(db.transition_prospective(iid, "acme", "expired", [], "agent",
                                                 idempotency_key="k"))
    assert first["new_state"] == "expired"
    assert json.loads(db.evaluate_prospective(iid, "acme"))["state"] == "expired"
    before = db.total_records()
    check_raises(lambda: db.transition_prospective(other, "acme", "cancelled", [], "agent",
                                                   idempotency_key="k"),
                 halvane_db.IdempotencyConflictError, "transition_prospective: ...")
    assert db.total_records() == before


def test_concurrent_claims_admit_one(db):
    iid = register(db, not_before=[1, 0])
    results = []

    def claim():
        try:
            db.transition_prospective(iid, "acme", "claimed", [], "agent")
            results.append("ok")
        except halvane_db.InputValidationError as e:
            results.append(str(e))

    threads = [threading.Thread(target=claim) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results.count("ok") == 1
    assert results.count("transition_prospective: Input validation failed: "
                         "invalid prospective transition: Claimed -> Claimed") == 7
