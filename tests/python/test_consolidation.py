"""Replay planning, replay cycles with receipts, frozen skill proposals, the
held-out promotion gate, skill promotion and skill detection, as a user of
the module sees them."""
import inspect
import json
import time

import pytest

import halvane_db
import _helpers
from _helpers import f32
from export_records import full_record, link_chain, write_export

GOOD_ID = "01234567-89ab-cdef-0123-456789abcdef"


# Every test's store holds one plain record of "acme" carrying this key.
rec_key = "plain-record-key"


@pytest.fixture(autouse=True)
def plain_keyed_record(db):
    db.write(tenant_id="acme", payload='{"note": "keyed"}', idempotency_key=rec_key)


def envelope(subject, kind="observation", status="observed", source="sensor", provenance=None,
             relationships=()):
    return _helpers.envelope(subject=subject, kind=kind, status=status, source=source,
                             confidence=0.5, provenance=provenance,
                             relationships=list(relationships))


def memory(db, subject, provenance=None, tenant="acme"):
    return db.write_epistemic(tenant, "workspace", "{}", envelope(subject, provenance=provenance),
                              "tester")


def evidence(db, proposal, kind="validates", status="validated", source="judge-a"):
    rel = {"kind": kind, "target": proposal, "asserted_at": {"wall_ms": 1, "logical": 0},
           "metadata": {"held_out": True}}
    return db.write_epistemic("acme", "workspace", '{"result": "ok"}',
                              envelope("deploy", "evidence", status, source, relationships=[rel]),
                              "judge")


def ordered(text):
    """The JSON text's objects as lists of (key, value) pairs, in text order."""
    return json.loads(text, object_pairs_hook=list)


def check_raises(fn, exc, message):
    """As the shared check, and the message is the exception's only argument."""
    assert len(_helpers.check_raises(fn, exc, message).args) == 1


SIGNATURES = {
    "select_replay_candidates": "(tenant_id, max_candidates=16, max_per_subject=2, "
                                "min_score=0.1, scan_limit=50000)",
    "run_replay_cycle": "(tenant_id, actor, idempotency_key=None, max_candidates=16, "
                        "max_per_subject=2, min_score=0.1, scan_limit=50000)",
    "propose_consolidated_skill": "(tenant_id, replay_receipt_id, subject, proposal_json, actor, "
                                  "idempotency_key=None)",
    "evaluate_skill_promotion": "(tenant_id, replay_receipt_id, proposal_id, "
                                "min_validation_events=5, min_independent_sources=2, "
                                "min_success_rate=0.8, min_wilson_lower_bound=0.5)",
    "promote_consolidated_skill": "(tenant_id, replay_receipt_id, proposal_id, actor, "
                                  "idempotency_key=None, min_validation_events=5, "
                                  "min_independent_sources=2, min_success_rate=0.8, "
                                  "min_wilson_lower_bound=0.5)",
    "detect_skills": "(tenant_id, hours=168, similarity_threshold=0.85, min_occurrences=3)",
}

DOCS = {
    "select_replay_candidates": "0.2.14 read-only replay planning for autonomous consolidation."
                                + _helpers.JSON_TEXT_DOC,
    "run_replay_cycle": "0.2.14 immutable replay receipt. Reusing `idempotency_key` returns the\n"
                        "original durable receipt, which is safe for autonomous crash retries."
                        + _helpers.JSON_TEXT_DOC,
    "propose_consolidated_skill": "Freeze a replay-derived skill hypothesis before held-out "
                                  "validation.",
    "evaluate_skill_promotion": "Read-only held-out promotion evaluation with calibrated "
                                "confidence." + _helpers.JSON_TEXT_DOC,
    "promote_consolidated_skill": "Promote only when the frozen proposal passes the held-out gate."
                                  + _helpers.JSON_TEXT_DOC,
    "detect_skills": "Detect recurring patterns that could be saved as skills.",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures_and_docs(db, name):
    sig = SIGNATURES[name]
    assert str(inspect.signature(getattr(db, name))) == sig
    assert str(inspect.signature(getattr(halvane_db.HalvaneDB, name))) == "(self, /, " + sig[1:]
    assert getattr(halvane_db.HalvaneDB, name).__doc__ == DOCS[name]


def test_argument_checks(db):
    rec = memory(db, "x")
    bad_tenant = (halvane_db.InvalidTenantIdError,
                  "tenant_id: Invalid tenant ID: tenant ID must not be empty")
    iv = halvane_db.InputValidationError
    cases = [
        # select_replay_candidates: binding, tenant, then the engine's policy checks
        (lambda: db.select_replay_candidates("acme", max_candidates="1"), TypeError,
         "argument 'max_candidates': ..."),
        (lambda: db.select_replay_candidates("acme", min_score="0.5"), TypeError,
         "argument 'min_score': ..."),
        (lambda: db.select_replay_candidates("acme", scan_limit=-1), OverflowError, "..."),
        (lambda: db.select_replay_candidates("acme", max_per_subject=2**64), OverflowError, "..."),
        (lambda: db.select_replay_candidates("", max_candidates=0), *bad_tenant),
        (lambda: db.select_replay_candidates("acme", max_candidates=0), iv,
         "select_replay_candidates: Input validation failed: max_candidates must be in 1..=1000"),
        (lambda: db.select_replay_candidates("acme", 5, 6), iv,
         "select_replay_candidates: Input validation failed: max_per_subject must be in "
         "1..=max_candidates"),
        (lambda: db.select_replay_candidates("acme", min_score=float("nan")), iv,
         "select_replay_candidates: Input validation failed: min_score must be finite and in "
         "[0, 1]"),
        (lambda: db.select_replay_candidates("acme", scan_limit=0), iv,
         "select_replay_candidates: Input validation failed: scan_limit must be greater than "
         "zero"),
        # run_replay_cycle
        (lambda: db.run_replay_cycle("acme"), TypeError, "..."),
        (lambda: db.run_replay_cycle("acme", b"actor"), TypeError, "argument 'actor': ..."),
        (lambda: db.run_replay_cycle("../x", "a"), halvane_db.InvalidTenantIdError,
         "tenant_id: Invalid tenant ID: ..."),
        (lambda: db.run_replay_cycle("acme", "a", min_score=2.0), iv,
         "run_replay_cycle: Input validation failed: min_score must be finite and in [0, 1]"),
        (lambda: db.run_replay_cycle("acme", "a", idempotency_key=rec_key), iv,
         "run_replay_cycle: Input validation failed: idempotency key belongs to a non-epistemic "
         "record"),
        # propose_consolidated_skill: tenant, receipt id, JSON, then the engine
        (lambda: db.propose_consolidated_skill("", "x", "s", "{", "a"), *bad_tenant),
        (lambda: db.propose_consolidated_skill("acme", "x", "s", "{", "a"), ValueError,
         "Invalid event_id: ..."),
        (lambda: db.propose_consolidated_skill("acme", GOOD_ID, "s", "{", "a"), ValueError,
         "invalid proposal_json: ..."),
        (lambda: db.propose_consolidated_skill("acme", GOOD_ID, " \t", "{}", "a"), iv,
         "propose_consolidated_skill: Input validation failed: promotion proposal subject must "
         "not be empty"),
        (lambda: db.propose_consolidated_skill("acme", GOOD_ID, "s", "{}", "a"),
         halvane_db.EventNotFoundError, f"propose_consolidated_skill: Event {GOOD_ID} not found"),
        (lambda: db.propose_consolidated_skill("acme", rec, "s", "{}", "a"), iv,
         "propose_consolidated_skill: Input validation failed: promotion proposal must derive "
         "from a replay receipt"),
        (lambda: db.propose_consolidated_skill("acme", rec, "s", "{}", 5), TypeError,
         "argument 'actor': ..."),
        # evaluate_skill_promotion / promote_consolidated_skill: tenant, then ids in order
        (lambda: db.evaluate_skill_promotion("", "x", "y"), *bad_tenant),
        (lambda: db.evaluate_skill_promotion("acme", "x", GOOD_ID), ValueError,
         "Invalid event_id: ..."),
        (lambda: db.evaluate_skill_promotion("acme", GOOD_ID, "y"), ValueError,
         "Invalid event_id: invalid character: found `y` at 1"),
        (lambda: db.evaluate_skill_promotion("acme", GOOD_ID, GOOD_ID, min_validation_events=0),
         iv, "evaluate_skill_promotion: Input validation failed: min_validation_events must be "
             "in 1..=10000"),
        (lambda: db.evaluate_skill_promotion("acme", GOOD_ID, GOOD_ID, 5, 6), iv,
         "evaluate_skill_promotion: Input validation failed: min_independent_sources must be in "
         "1..=min_validation_events"),
        (lambda: db.evaluate_skill_promotion("acme", GOOD_ID, GOOD_ID, min_success_rate=1.5), iv,
         "evaluate_skill_promotion: Input validation failed: min_success_rate must be finite and "
         "in [0, 1]"),
        (lambda: db.evaluate_skill_promotion("acme", GOOD_ID, GOOD_ID),
         halvane_db.EventNotFoundError, f"evaluate_skill_promotion: Event {GOOD_ID} not found"),
        (lambda: db.evaluate_skill_promotion("acme", rec, GOOD_ID), iv,
         "evaluate_skill_promotion: Input validation failed: promotion requires a replay-selector "
         "receipt"),
        (lambda: db.evaluate_skill_promotion("acme", GOOD_ID, GOOD_ID, min_validation_events=-1),
         OverflowError, "..."),
        (lambda: db.promote_consolidated_skill("", "x", "y", "a"), *bad_tenant),
        (lambda: db.promote_consolidated_skill("acme", GOOD_ID, "y", "a"), ValueError,
         "Invalid event_id: ..."),
        (lambda: db.promote_consolidated_skill("acme", GOOD_ID, GOOD_ID, None), TypeError,
         "argument 'actor': ..."),
        (lambda: db.promote_consolidated_skill("acme", GOOD_ID, GOOD_ID, "a",
                                               min_wilson_lower_bound=-0.5), iv,
         "promote_consolidated_skill: Input validation failed: min_wilson_lower_bound must be "
         "finite and in [0, 1]"),
        (lambda: db.promote_consolidated_skill("acme", GOOD_ID, GOOD_ID, "a"),
         halvane_db.EventNotFoundError, f"promote_consolidated_skill: Event {GOOD_ID} not found"),
        # detect_skills: the three range checks in order, before the tenant
        (lambda: db.detect_skills("", hours=0, min_occurrences=0), ValueError,
         "hours must be 1-8760"),
        (lambda: db.detect_skills("", hours=8761), ValueError, "hours must be 1-8760"),
        (lambda: db.detect_skills("", similarity_threshold=-0.1, min_occurrences=0), ValueError,
         "similarity_threshold must be 0.0-1.0"),
        (lambda: db.detect_skills("", similarity_threshold=1.1), ValueError,
         "similarity_threshold must be 0.0-1.0"),
        (lambda: db.detect_skills("", similarity_threshold=float("nan")), ValueError,
         "similarity_threshold must be 0.0-1.0"),
        (lambda: db.detect_skills("", min_occurrences=0), ValueError,
         "min_occurrences must be 1-1000"),
        (lambda: db.detect_skills("", min_occurrences=1001), ValueError,
         "min_occurrences must be 1-1000"),
        (lambda: db.detect_skills("", hours=-1), OverflowError, "..."),
        (lambda: db.detect_skills("acme", hours=1.5), TypeError, "argument 'hours': ..."),
        (lambda: db.detect_skills("", hours=1), *bad_tenant),
    ]
    for fn, exc, message in cases:
        check_raises(fn, exc, message)


def test_selection_report_json(db):
    assert ordered(db.select_replay_candidates("empty")) == [
        ("tenant_id", "empty"), ("scanned", 0), ("typed_current_eligible", 0),
        ("candidates", []), ("promotion_performed", False),
        ("held_out_validation_required", True)]

    a = memory(db, "deploy", {"surprise": 0.8, "risk": "0.9"})
    b = memory(db, "deploy", {"loss": 0.7})
    memory(db, "deploy", {"loss": 0.1})
    text = db.select_replay_candidates("acme", max_candidates=5, max_per_subject=2)
    report = ordered(text)
    assert [k for k, _ in report] == ["tenant_id", "scanned", "typed_current_eligible",
                                      "candidates", "promotion_performed",
                                      "held_out_validation_required"]
    as_dict = json.loads(text)
    assert as_dict["scanned"] == 4  # the plain keyed record counts as scanned
    assert as_dict["typed_current_eligible"] == 3
    first, second = as_dict["candidates"]  # the per-subject cap keeps two
    assert [first["event_id"], second["event_id"]] == [a, b]
    assert [k for k, _ in ordered(text)[3][1][0]] == ["event_id", "subject", "kind", "score",
                                                      "signals", "reasons"]
    assert first["reasons"] == ["surprise", "under_rehearsed"]  # a text "risk" counts as 0
    assert first["kind"] == "observation"
    # 32-bit floats in their shortest form; whole values keep ".0".
    assert '"signals":{"surprise":0.8,"prediction_error":0.0,"contradiction":0.0,' \
           '"failure":0.0,"consequence":0.0,"novelty":0.0,"rehearsal_deficit":1.0}' in text
    assert '"score":0.264,' in text
    assert second["reasons"] == ["high_consequence", "under_rehearsed"]


def cycle_proposal_and_evidence(db, validators=5):
    memory(db, "incident", {"surprise": 1})
    receipt = json.loads(db.run_replay_cycle("acme", "replayer"))["receipt_event_id"]
    proposal = db.propose_consolidated_skill("acme", receipt, "deploy safely",
                                             '{"steps": ["canary"]}', "agent")
    ids = [evidence(db, proposal, source="judge-a" if i < 3 else "judge-b")
           for i in range(validators)]
    return receipt, proposal, sorted(ids)


def test_replay_cycle_receipt_and_key_reuse(db):
    m = memory(db, "incident", {"surprise": 1})
    text = db.run_replay_cycle("acme", "replayer", "cycle-1")
    result = ordered(text)
    assert [k for k, _ in result] == ["receipt_event_id", "selection"]
    receipt = json.loads(text)["receipt_event_id"]
    assert json.loads(text)["selection"]["candidates"][0]["event_id"] == m

    stored = db.get(receipt)
    assert stored["scope"] == "workspace" and stored["mem_type"] == "artifact"
    assert stored["tags"] == ["epistemic", "kind:contextmap", "subject:replay-cycle:acme"]
    assert stored["caused_by"] == [m]
    assert stored["actor"] == "replayer"
    payload = json.loads(stored["payload"])
    assert payload["operation"] == "episodic_replay"
    # The receipt stores the selection with its 32-bit values widened.
    selection = json.loads(text)["selection"]
    assert payload["selection"]["candidates"][0]["score"] == 0.30000001192092896
    assert selection["candidates"][0]["score"] == 0.3
    assert f32(payload["selection"]["candidates"][0]["score"]) == f32(0.3)
    assert payload["selection"]["scanned"] == selection["scanned"]
    rel = payload["_orvi_epistemic"]["relationships"][0]
    assert rel["kind"] == "replayed_from" and rel["target"] == m
    assert rel["metadata"] == {"score": 0.30000001192092896}

    # The same key: the same receipt, nothing written, whatever the policy.
    before = db.total_records()
    assert db.run_replay_cycle("acme", "other", "cycle-1", max_candidates=0) == text
    assert db.total_records() == before
    # The same key for another tenant cannot be resolved.
    check_raises(lambda: db.run_replay_cycle("beta", "a", "cycle-1"),
                 halvane_db.InputValidationError,
                 "run_replay_cycle: Input validation failed: replay-cycle idempotency conflict "
                 "could not be resolved")
    # Without a key every call writes a new receipt.
    again = json.loads(db.run_replay_cycle("acme", "replayer"))["receipt_event_id"]
    assert again != receipt
    # After a drain the receipt is found in a table file.
    db.drain()
    assert db.sstable_count() >= 1
    assert db.run_replay_cycle("acme", "x", "cycle-1") == text


# A receipt and a skill name what they cover as causal parents, at most as
# many as a record may name (64): a cycle asking for more replays 64, and a
# proposal with more evidence is still promoted.
@pytest.mark.parametrize("asked,replayed", [(64, 64), (65, 64), (200, 64), (10, 10)])
def test_replay_cycle_over_the_parent_limit(db, asked, replayed):
    memories = {memory(db, f"subject-{i}") for i in range(70)}
    result = json.loads(db.run_replay_cycle("acme", "replayer", max_candidates=asked,
                                            max_per_subject=asked))
    candidates = [c["event_id"] for c in result["selection"]["candidates"]]
    assert len(candidates) == replayed and set(candidates) <= memories
    stored = db.get(result["receipt_event_id"])
    assert stored["caused_by"] == candidates
    rels = json.loads(stored["payload"])["_orvi_epistemic"]["relationships"]
    assert [r["target"] for r in rels] == candidates


def test_promotion_with_more_evidence_than_parents(db):
    receipt, proposal, validators = cycle_proposal_and_evidence(db, validators=70)
    promoted = json.loads(db.promote_consolidated_skill("acme", receipt, proposal, "promoter"))
    skill = db.get(promoted["skill_event_id"])
    assert skill["caused_by"] == [proposal, receipt] + validators[:62]
    payload = json.loads(skill["payload"])
    assert payload["promotion_evaluation"]["validation_event_ids"] == validators
    assert promoted["evaluation"]["already_promoted_skill"] == promoted["skill_event_id"]


def test_proposal_gate_and_promotion(db):
    receipt, proposal, validators = cycle_proposal_and_evidence(db)
    stored = json.loads(db.get(proposal)["payload"])
    assert stored["steps"] == ["canary"]
    env = stored["_orvi_epistemic"]
    assert (env["kind"], env["status"], env["source"], env["confidence"]) == (
        "hypothesis", "provisional", "orvi:consolidation-proposal:v1", 0.0)

    report_text = db.evaluate_skill_promotion("acme", receipt, proposal)
    assert [k for k, _ in ordered(report_text)] == [
        "tenant_id", "replay_receipt_id", "proposal_id", "proposal_subject",
        "validation_event_ids", "stats", "eligible", "rejection_reasons",
        "already_promoted_skill", "biological_equivalence_claimed"]
    report = json.loads(report_text)
    assert report["validation_event_ids"] == validators
    assert report["stats"]["success_rate"] == 1.0
    assert '"success_rate":1.0,"wilson_lower_bound_95":0.5655' in report_text
    assert report["eligible"] is True and report["rejection_reasons"] == []
    assert report["already_promoted_skill"] is None

    check_raises(lambda: db.promote_consolidated_skill("acme", receipt, proposal, "p",
                                                       min_validation_events=6,
                                                       min_independent_sources=3),
                 halvane_db.InputValidationError,
                 "promote_consolidated_skill: Input validation failed: held-out promotion "
                 "rejected: insufficient_independent_sources,insufficient_validation_events")
    check_raises(lambda: db.promote_consolidated_skill("acme", receipt, proposal, "p",
                                                       idempotency_key=rec_key),
                 halvane_db.IdempotencyConflictError, "promote_consolidated_skill: ...")

    before = db.total_records()
    promoted_text = db.promote_consolidated_skill("acme", receipt, proposal, "promoter", "pk")
    assert db.total_records() == before + 1
    promoted = json.loads(promoted_text)
    assert [k for k, _ in ordered(promoted_text)] == ["skill_event_id", "evaluation"]
    skill = promoted["skill_event_id"]
    assert promoted["evaluation"]["already_promoted_skill"] == skill
    skill_env = json.loads(db.get(skill)["payload"])["_orvi_epistemic"]
    assert skill_env["kind"] == "skill" and skill_env["status"] == "validated"
    assert skill_env["confidence"] == pytest.approx(0.5655, abs=1e-4)
    assert [(r["target"], r["metadata"]["role"]) for r in skill_env["relationships"]] == (
        [(proposal, "frozen_proposal"), (receipt, "replay_receipt")]
        + [(v, "held_out_validation") for v in validators])

    # Again: the same skill, nothing written.
    assert json.loads(db.promote_consolidated_skill("acme", receipt, proposal, "x"))[
        "skill_event_id"] == skill
    assert db.total_records() == before + 1


def test_detect_skills(db, tmp_path):
    now = int(time.time() * 1000) - 1000
    vec = [0.5, 0.25, 0.125]
    records = [
        full_record("acme", {"text": "canary first"}, now - 3, tags=["decision", "deploy"],
                    embedding=vec),
        full_record("acme", {"text": "b"}, now - 2, tags=["solution", "deploy"], embedding=vec),
        full_record("acme", {"text": 5}, now - 1, tags=["pattern", "deploy"], embedding=vec),
        full_record("acme", {"text": "skill"}, now, tags=["decision", "skill"], embedding=vec),
        full_record("acme", {"text": "no marker"}, now, tags=["deploy"], embedding=vec),
        full_record("acme", {"text": "old"}, now - 3 * 3_600_000, tags=["decision"],
                    embedding=vec),
    ]
    db.import_memory(write_export(tmp_path / "export", link_chain(records)))
    out = db.detect_skills("acme")
    assert out == [{
        "suggested_name": "deploy-pattern",
        "description": "Recurring pattern detected across sessions",  # the newest's "text" is 5
        "source_event_ids": [r["event_id"] for r in records[2::-1] + records[5:]],
        "avg_similarity": out[0]["avg_similarity"],
        "occurrence_count": 4,
    }]
    assert list(out[0]) == ["suggested_name", "description", "source_event_ids",
                            "avg_similarity", "occurrence_count"]
    assert out[0]["avg_similarity"] == pytest.approx(1.0, abs=1e-6)
    # Within two hours only the three recent ones; five are never reached.
    assert db.detect_skills("acme", hours=2)[0]["occurrence_count"] == 3
    assert db.detect_skills("acme", 168, 0.85, 5) == []
    assert db.detect_skills("other") == []
