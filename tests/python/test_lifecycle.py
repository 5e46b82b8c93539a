"""The lifecycle of claims: soft deletion, supersession (and its chain
budget), current-head resolution, controlled reconsolidation, revocation
with its digest, and epistemic recall over current typed records."""
import json
import struct
import threading
import uuid

import pytest

import halvane_db
import _helpers
from _helpers import f32

GOOD_ID = "01234567-89ab-cdef-0123-456789abcdef"


def envelope(subject="sky colour", kind="observation", confidence=0.8, **over):
    return _helpers.envelope(subject=subject, kind=kind, confidence=confidence, **over)


def typed(db, subject, text="note", kind="observation", confidence=0.8, tenant="acme", parents=None):
    return db.write_epistemic(tenant, "workspace", json.dumps({"body": text}),
                              envelope(subject, kind, confidence), "tester", parents)


def plain(db, tenant="acme", parents=None, text="x"):
    return db.write(tenant_id=tenant, payload=json.dumps({"note": text}), caused_by=parents)


def check_raises(fn, exc, message):
    """As the shared check, and the message is the exception's only argument."""
    assert len(_helpers.check_raises(fn, exc, message).args) == 1


# ---------------------------------------------------------------------------
# Argument checks of every method, in their order


def argument_cases(db):
    missing = str(uuid.uuid4())
    rec = plain(db)
    env = envelope(kind="correction")
    bad_tenant = (halvane_db.InvalidTenantIdError,
                  "tenant_id: Invalid tenant ID: tenant ID must not be empty")
    return [
        # soft_delete
        (lambda: db.soft_delete("abc"), ValueError,
         "Invalid event_id: invalid length: expected length 32 for simple format, found 3"),
        (lambda: db.soft_delete(None), TypeError, "argument 'event_id': ..."),
        (lambda: db.soft_delete(missing), RuntimeError,
         f"Soft delete failed: Internal error: Record {missing} not found in memory or SSTables "
         "for soft delete"),
        # supersede: old first
        (lambda: db.supersede("0123456g-89ab-cdef-0123-456789abcdef", "x"), ValueError,
         "Invalid event_id: invalid character: found `g` at 8"),
        (lambda: db.supersede(rec, "x"), ValueError, "Invalid event_id: ..."),
        (lambda: db.supersede(rec, rec), RuntimeError,
         "Supersede failed: Input validation failed: a claim cannot supersede itself"),
        (lambda: db.supersede(missing, rec), RuntimeError,
         f"Supersede failed: Event {missing} not found"),
        # resolve_current_head: id, then tenant
        (lambda: db.resolve_current_head("x", ""), ValueError, "Invalid event_id: ..."),
        (lambda: db.resolve_current_head(GOOD_ID, ""), *bad_tenant),
        (lambda: db.resolve_current_head(missing, "acme"), halvane_db.EventNotFoundError,
         f"resolve_current_head: Event {missing} not found"),
        (lambda: db.resolve_current_head(rec, "other"), halvane_db.EventNotFoundError,
         f"resolve_current_head: Event {rec} not found"),
        # reconsolidate: id, tenant, payload, envelope, evidence
        (lambda: db.reconsolidate("x", "", "{", "{", ["y"], "a"), ValueError,
         "Invalid event_id: ..."),
        (lambda: db.reconsolidate(rec, "", "{", "{", ["y"], "a"), *bad_tenant),
        (lambda: db.reconsolidate(rec, "acme", "{", "{", ["y"], "a"), ValueError,
         "invalid payload_json: ..."),
        (lambda: db.reconsolidate(rec, "acme", "{}", "{}", ["y"], "a"), ValueError,
         "invalid envelope_json: missing field `kind`..."),
        (lambda: db.reconsolidate(rec, "acme", "{}", env, [rec, "a"], "a"), ValueError,
         "Invalid event_id: invalid length: expected length 32 for simple format, found 1"),
        (lambda: db.reconsolidate(rec, "acme", "{}", env, rec, "a"), TypeError,
         "argument 'evidence': ..."),
        (lambda: db.reconsolidate(rec, "acme", "{}", env, [rec]), TypeError, "..."),
        # revoke
        (lambda: db.revoke("{" + GOOD_ID), ValueError, "Invalid event_id: ..."),
        (lambda: db.revoke(missing), RuntimeError,
         f"Revoke failed: Internal error: Record {missing} not found for revoke"),
        # recall_epistemic: tenant, kind, then the engine's checks
        (lambda: db.recall_epistemic("q", "", kind="Nope"), *bad_tenant),
        (lambda: db.recall_epistemic("q", "acme", kind="Observation"), ValueError,
         "Invalid memory kind: Observation"),
        (lambda: db.recall_epistemic(" \t", "acme"), halvane_db.InputValidationError,
         "recall_epistemic: Input validation failed: epistemic recall requires a cue or subject"),
        (lambda: db.recall_epistemic("", "acme", subject="  "), halvane_db.InputValidationError,
         "recall_epistemic: Input validation failed: epistemic recall requires a cue or subject"),
        (lambda: db.recall_epistemic("q", "acme", top_k=0), halvane_db.InputValidationError,
         "recall_epistemic: Input validation failed: epistemic recall top_k must be in 1..=1000"),
        (lambda: db.recall_epistemic("q", "acme", top_k=1001), halvane_db.InputValidationError,
         "recall_epistemic: Input validation failed: epistemic recall top_k must be in 1..=1000"),
        (lambda: db.recall_epistemic("q", "acme", budget_tokens=0),
         halvane_db.InputValidationError,
         "recall_epistemic: Input validation failed: epistemic recall budget_tokens must be "
         "greater than zero"),
        (lambda: db.recall_epistemic("q", "acme", top_k=-1), OverflowError, "..."),
        (lambda: db.recall_epistemic("q", "acme", budget_tokens=2**64), OverflowError, "..."),
        (lambda: db.recall_epistemic(b"q", "acme"), TypeError, "argument 'cue': ..."),
    ]


def test_argument_checks(db):
    for fn, exc, message in argument_cases(db):
        check_raises(fn, exc, message)


def test_accepted_edge_arguments(db):
    assert json.loads(db.recall_epistemic("", "acme", subject="sky"))["items"] == []
    assert json.loads(db.recall_epistemic("q", "acme", top_k=1000, budget_tokens=2**64 - 1))
    assert json.loads(db.recall_epistemic("q", "acme", subject=None, kind=None, top_k=None))


# ---------------------------------------------------------------------------
# Soft deletion and supersession


def test_soft_delete_marks_and_returns_text_millis(db):
    rec = plain(db)
    at = db.soft_delete(rec)
    assert isinstance(at, str) and at.isdigit()
    assert db.get(rec)["deleted_at"] == int(at)
    assert db.get_scoped(rec, "acme") is None


REDELETED = 2_000


@pytest.mark.parametrize("drained", [False, True], ids=["in memory", "after drain"])
def test_deleting_again_keeps_the_first_deletion_time(db, drained):
    """Every record is deleted, then deleted again while another thread
    queries: every query began after the first deletions, so none returns a
    record; each second delete returns the first deletion time."""
    ids = [plain(db, text=str(i)) for i in range(REDELETED)]
    first = {i: db.soft_delete(i) for i in ids}
    if drained:
        db.drain()
    stop, queried = threading.Event(), threading.Event()
    returned, errors = [], []

    def query():
        try:
            while not stop.is_set():
                returned.extend(r["event_id"] for r in db.query("acme", limit=REDELETED))
                queried.set()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
            queried.set()

    reader = threading.Thread(target=query)
    reader.start()
    try:
        queried.wait(timeout=10)
        again = {i: db.soft_delete(i) for i in ids}
    finally:
        stop.set()
        reader.join()
    assert errors == []
    assert not returned, f"queries returned {len(set(returned))} deleted records"
    assert again == first
    assert all(db.get(i)["deleted_at"] == int(first[i]) for i in ids)


def test_supersede_rules(db):
    a, b, c = plain(db), plain(db), plain(db)
    first = db.supersede(a, b)
    second = db.supersede(a, b)  # holds already: a fresh time, nothing changes
    assert first.isdigit() and second.isdigit() and int(second) >= int(first)
    other = plain(db, tenant="other")
    gone = plain(db)
    db.soft_delete(gone)
    dangling_target = plain(db)
    cases = [
        ((a, c), f"Supersede failed: Write conflict on event {a}: concurrent modification "
                 "detected"),
        ((b, a), "Supersede failed: Input validation failed: supersession would create an "
                 "authority cycle"),
        ((c, other), "Supersede failed: Input validation failed: supersession cannot cross "
                     "tenant boundaries (acme -> other)"),
        ((c, gone), "Supersede failed: Input validation failed: supersession requires two live "
                    "records"),
        ((gone, c), "Supersede failed: Input validation failed: supersession requires two live "
                    "records"),
    ]
    for args, message in cases:
        check_raises(lambda: db.supersede(*args), RuntimeError, message)
    # The head of a's claim is b.
    head = db.resolve_current_head(a, "acme")
    assert head["current_head"] == b and head["chain"] == [a, b]
    assert db.resolve_current_head(dangling_target, "acme")["chain"] == [dangling_target]


def build_chain(db, links):
    """links + 1 records r0 -> r1 -> ... (each superseded by the next)."""
    ids = [plain(db, text=str(i)) for i in range(links + 1)]
    for old, new in zip(ids, ids[1:]):
        db.supersede(old, new)
    return ids


@pytest.mark.parametrize("links", [1024, 1025])
def test_supersession_chain_budget(db, links):
    ids = build_chain(db, links)
    newcomer = plain(db)
    head = None
    if links == 1024:
        assert db.supersede(newcomer, ids[0]).isdigit()
        head = db.resolve_current_head(ids[0], "acme")
        assert head["current_head"] == ids[-1]
        assert head["chain"] == ids
    else:
        check_raises(lambda: db.supersede(newcomer, ids[0]), RuntimeError,
                     "Supersede failed: Causal chain too deep: depth 1025 exceeds limit 1024")
        check_raises(lambda: db.resolve_current_head(ids[0], "acme"),
                     halvane_db.CausalDepthExceededError,
                     "resolve_current_head: Causal chain too deep: depth 1025 exceeds limit 1024")
        # From one link further down the chain fits the budget again.
        assert db.resolve_current_head(ids[1], "acme")["current_head"] == ids[-1]


def test_current_head_evidence_and_dissent(db):
    evidence = plain(db)
    claim = typed(db, "sky colour", parents=[evidence])
    dissent = db.write_epistemic(
        "acme", "workspace", "{}",
        envelope(relationships=[{"kind": "contradicts", "target": claim,
                                 "asserted_at": {"wall_ms": 1, "logical": 0}, "metadata": None}]),
        "critic")
    head = db.resolve_current_head(claim.upper(), "acme")
    assert list(head) == ["requested", "current_head", "chain", "tenant_id",
                          "supporting_evidence", "dissent"]
    assert head == {"requested": claim, "current_head": claim, "chain": [claim],
                    "tenant_id": "acme", "supporting_evidence": [evidence], "dissent": [dissent]}


# ---------------------------------------------------------------------------
# Reconsolidation


def test_reconsolidation_error_order(db):
    claim = typed(db, "sky colour")
    evidence = typed(db, "photo")
    missing = str(uuid.uuid4())
    label = "reconsolidate: "
    iv = halvane_db.InputValidationError
    cases = [
        # kind first, even with no evidence and a missing claim
        ((missing, envelope(kind="observation"), []), iv,
         label + "Input validation failed: controlled reconsolidation requires kind=correction"),
        # evidence before the claim is resolved
        ((missing, envelope(kind="correction"), []), iv,
         label + "Input validation failed: controlled reconsolidation requires new evidence"),
        ((missing, envelope(kind="correction"), [evidence]), halvane_db.EventNotFoundError,
         label + f"Event {missing} not found"),
        ((claim, envelope("Sky colour", kind="correction"), [evidence]), iv,
         label + "Input validation failed: reconsolidation subject must match the current claim"),
        ((claim, envelope(kind="correction"), [evidence, missing]), halvane_db.EventNotFoundError,
         label + f"Event {missing} not found"),
        ((claim, envelope(kind="correction"), [evidence, claim]), iv,
         label + "Input validation failed: new evidence must be distinct from the current claim"),
        ((claim, envelope(kind="correction", source=" "), [evidence]), iv,
         label + "Input validation failed: epistemic source must not be empty"),
    ]
    before = db.total_records()
    for (event_id, env, ev), exc, message in cases:
        check_raises(lambda: db.reconsolidate(event_id, "acme", "{}", env, ev, "me"), exc, message)
    check_raises(lambda: db.reconsolidate(claim, "acme", "[1]", envelope(kind="correction"),
                                          [evidence], "me"),
                 iv, label + "Input validation failed: epistemic payload must be a JSON object")
    assert db.total_records() == before  # nothing written by a refusal


def test_reconsolidation_moves_the_head(db):
    claim = typed(db, "sky colour")
    e1, e2 = typed(db, "photo"), typed(db, "report")
    res = db.reconsolidate(claim.upper(), "acme", '{"b":1,"a":2}', envelope(kind="correction"),
                           [e1, "{" + e2 + "}", e1], "reviewer", idempotency_key="fix-1")
    assert list(res) == ["requested", "previous_head", "replacement", "evidence", "tenant_id"]
    assert res["requested"] == claim and res["previous_head"] == claim
    assert res["evidence"] == [e1, e2, e1] and res["tenant_id"] == "acme"
    new = db.get(res["replacement"])
    assert new["caused_by"] == [claim, e1, e2]
    assert new["actor"] == "reviewer" and new["scope"] == "workspace"
    rels = json.loads(new["payload"])["_orvi_epistemic"]["relationships"]
    assert [(r["kind"], r["target"]) for r in rels] == [
        ("corrects", claim), ("derived_from", e1), ("derived_from", e2), ("derived_from", e1)]
    assert rels[0]["metadata"] == {"controlled": True}

    head = db.resolve_current_head(claim, "acme")
    assert head["current_head"] == res["replacement"]
    assert head["chain"] == [claim, res["replacement"]]

    check_raises(lambda: db.reconsolidate(claim, "acme", "{}", envelope(kind="correction"), [e1],
                                          "reviewer", "fix-1"),
                 halvane_db.IdempotencyConflictError, "reconsolidate: Idempotency conflict: ...")
    # The old claim is acceptable evidence now; the head is not.
    again = db.reconsolidate(claim, "acme", "{}", envelope(kind="correction"), [claim], "r")
    assert again["previous_head"] == res["replacement"]


def test_reconsolidation_of_untyped_head_accepts_any_subject(db):
    claim = plain(db)
    evidence = plain(db)
    res = db.reconsolidate(claim, "acme", "{}", envelope("anything", kind="correction"),
                           [evidence], "r")
    assert db.resolve_current_head(claim, "acme")["current_head"] == res["replacement"]


# ---------------------------------------------------------------------------
# Revocation


def siphash13(data: bytes) -> int:
    """SipHash-1-3 with both keys zero, written from the algorithm's description."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    tail = len(data) % 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - tail, 8)]
    blocks.append(int.from_bytes(data[len(data) - tail:], "little") | ((len(data) & 0xFF) << 56))
    for m in blocks:
        v3 ^= m
        rnd()
        v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        rnd()
    return v0 ^ v1 ^ v2 ^ v3


def test_siphash_reference():
    # Published SipHash-1-3 outputs for the zero key.
    assert siphash13(b"") == 0xD1FBA762150C532C
    assert siphash13(b"siphash") == 0x8264CEECCB16BCBE


def test_revoke_certificate_and_digest(db):
    root = plain(db)
    e1, e2 = plain(db, parents=[root]), plain(db, parents=[root])
    grandchild = plain(db, parents=[e1])
    cert = db.revoke(root.upper())
    assert list(cert) == ["revoked", "closure", "tombstoned", "residual_direct_references",
                          "at_ms", "digest"]
    assert cert["revoked"] == root
    assert cert["closure"] == [root, e1, e2]
    assert cert["tombstoned"] == [root, e1, e2]
    assert cert["residual_direct_references"] == 0
    for rid in cert["closure"]:
        assert db.get(rid)["deleted_at"] <= cert["at_ms"]
    assert db.get(grandchild)["deleted_at"] is None

    data = uuid.UUID(cert["revoked"]).bytes
    data += b"".join(uuid.UUID(i).bytes for i in cert["closure"])
    data += b"".join(uuid.UUID(i).bytes for i in cert["tombstoned"])
    data += struct.pack("<Q", cert["at_ms"])
    assert cert["digest"] == siphash13(data)
    assert 0 <= cert["digest"] < 2**64


def test_revoke_of_a_deleted_record_counts_what_still_refers_to_it(db):
    root = plain(db)
    child = plain(db, parents=[root])
    db.soft_delete(root)
    cert = db.revoke(root)
    assert cert["closure"] == [root] and cert["tombstoned"] == [root]
    assert cert["residual_direct_references"] == 1  # the live child
    assert db.get(child)["deleted_at"] is None


# ---------------------------------------------------------------------------
# Epistemic recall


def add32(*xs):
    total = f32(xs[0])
    for x in xs[1:]:
        total = f32(total + f32(x))
    return total


def recall(db, cue, **kw):
    return json.loads(db.recall_epistemic(cue, "acme", **kw))


def test_epistemic_recall_scoring(db):
    exact = typed(db, "Project Apollo", "launch window moved", confidence=0.9)
    partial = typed(db, "Apollo budget", "costs rose", confidence=0.7)
    typed(db, "unrelated", "nothing")

    rep = recall(db, "launch", subject=" project APOLLO ")
    assert list(rep) == ["items", "coverage", "warnings"]
    assert [i["record"]["event_id"] for i in rep["items"]] == [exact]
    item = rep["items"][0]
    assert list(item) == ["record", "envelope", "score", "explanation"]
    assert len(item["record"]) == 35
    assert list(item["envelope"]) == ["kind", "status", "source", "subject", "observed_at",
                                      "confidence", "validity", "provenance", "relationships"]
    ex = item["explanation"]
    assert list(ex) == ["exact_subject_match", "subject_overlap", "cue_overlap",
                        "confidence_contribution", "recency_contribution", "reasons"]
    assert ex["exact_subject_match"] is True and ex["subject_overlap"] == 1.0
    assert ex["reasons"] == ["exact_subject", "cue_content_overlap", "current_authority"]
    assert f32(ex["confidence_contribution"]) == f32(f32(0.9) * f32(0.1))
    assert abs(ex["recency_contribution"] - 0.1) < 1e-6
    assert f32(item["score"]) == add32(0.55, f32(ex["cue_overlap"] * f32(0.25)), 0.0,
                                  ex["confidence_contribution"], ex["recency_contribution"])
    assert rep["coverage"] == {"scanned": 3, "typed_current": 3, "exact_subject_candidates": 1,
                               "partial_subject_candidates": 1, "returned": 1}
    assert rep["warnings"] == ["missing_kind_constraint"]

    rep = recall(db, "", subject="budget apollo", kind="observation")
    assert [i["record"]["event_id"] for i in rep["items"]] == [partial, exact]
    assert rep["items"][0]["explanation"]["reasons"] == [
        "partial_subject_completion", "exact_memory_kind", "current_authority"]
    assert rep["warnings"] == ["partial_subject_completion"]
    sub = rep["items"][0]["explanation"]
    assert f32(rep["items"][0]["score"]) == add32(f32(sub["subject_overlap"] * f32(0.4)), 0.0, 0.1,
                                             sub["confidence_contribution"],
                                             sub["recency_contribution"])


WARNING_CASES = [
    # (subject, kind, warnings)
    (None, None, ["missing_subject_constraint", "missing_kind_constraint"]),
    ("", None, ["missing_subject_constraint", "missing_kind_constraint",
                "no_matching_current_episode"]),
    ("  ", "plan", ["no_matching_current_episode"]),
    ("weather", "decision", []),
    ("nothing like it", "decision", ["no_matching_current_episode"]),
]


@pytest.mark.parametrize("subject,kind,warnings", WARNING_CASES)
def test_epistemic_recall_warnings(db, subject, kind, warnings):
    typed(db, "weather", "rain expected", kind="observation")
    typed(db, "weather", "take an umbrella", kind="decision")
    rep = recall(db, "rain umbrella", subject=subject, kind=kind)
    assert rep["warnings"] == warnings


def test_epistemic_recall_ambiguity_and_budget(db):
    typed(db, "delta red", "x", confidence=0.5)
    typed(db, "delta blue", "y", confidence=0.4)
    rep = recall(db, "", subject="delta")
    assert rep["warnings"] == ["missing_kind_constraint", "partial_subject_completion",
                               "ambiguous_partial_cue"]
    large = typed(db, "epsilon", "z" * 100, confidence=0.9)
    typed(db, "epsilon", "small", confidence=0.1)
    assert [i["record"]["event_id"] for i in recall(db, "", subject="epsilon",
                                                      budget_tokens=1)["items"]] == [large]
    assert len(recall(db, "", subject="epsilon")["items"]) == 2


def test_epistemic_recall_leaves_out_non_current_records(db):
    kept = typed(db, "alpha", "current")
    old, new = typed(db, "alpha", "old"), typed(db, "beta", "newer")
    db.supersede(old, new)
    gone = typed(db, "alpha", "gone")
    db.soft_delete(gone)
    db.write(tenant_id="acme", payload='{"body": "alpha"}', tags=["epistemic"])
    rep = recall(db, "", subject="alpha")
    assert [i["record"]["event_id"] for i in rep["items"]] == [kept]
    assert rep["coverage"]["scanned"] == 4  # kept, old, new, untyped
    assert rep["coverage"]["typed_current"] == 2  # kept, new


def test_recall_epistemic_docstring():
    fn = halvane_db.HalvaneDB.recall_epistemic
    assert fn.__text_signature__ == (
        "($self, cue, tenant_id, subject=None, kind=None, top_k=10, budget_tokens=4000)")
    assert fn.__doc__ == ("0.2.14 subject-aware episodic recall. Returns a JSON report containing\n"
                          "ranked current episodes, per-result explanations, coverage, and\n"
                          "missing/ambiguous-context warnings.")
