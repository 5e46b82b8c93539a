"""The skill-registry module functions: registry records crossing as dicts,
lifecycle transitions, conviction, maturity, tiers and re-examination."""
import collections
import copy
import datetime
import inspect
import math

import pytest

import halvane_db as h

SIGNATURES = {
    "skill_tier_for_score": "(score)",
    "skill_reexamine_threshold_breached": "(previous_score, current_score)",
    "skill_available_actions": "(state)",
    "skill_compute_maturity": "(entry_dict, payload_dict, weights=None)",
    "skill_apply_transition": "(entry_dict, action, actor, reason=None, proposal_eid=None, "
                              "superseded_by_eid=None)",
    "skill_transition_tags": "(record_dict)",
    "skill_registry_step": "()",
    "skill_lifecycle_transition_step": "()",
    "skill_compute_conviction": "(components_dict, weights_dict=None)",
    "skill_load_weights_from_payloads": "(payloads)",
    "skill_default_conviction_weights": "()",
}

DEFAULT_WEIGHTS = {
    "p1_causal_contradiction": 0.05,
    "p2_freshness_penalty": 0.1,
    "w1_posterior": 0.05,
    "w2_dtw_density": 0.2,
    "w3_maturity": 0.35,
    "w4_refs_depth": 0.1,
    "w5_recency": 0.1,
}
COMPONENT_KEYS = ["posterior", "dtw_density", "maturity", "refs_depth", "recency",
                  "causal_contradiction", "freshness_penalty"]
LM = "2026-01-02T03:04:05Z"


def entry(**fields):
    e = {"skill_id": "s-1", "last_modified": LM}
    e.update(fields)
    return e


def components(*values):
    return dict(zip(COMPONENT_KEYS, values))


def utc(text):
    """A written date-time as an aware datetime (to the microsecond)."""
    assert text.endswith("Z")
    body = text[:-1]
    if "." in body:
        head, frac = body.split(".")
        body = head + "." + frac[:6]
    return datetime.datetime.fromisoformat(body).replace(tzinfo=datetime.timezone.utc)


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%SZ")


@pytest.mark.parametrize("name,sig", sorted(SIGNATURES.items()))
def test_signatures(name, sig):
    fn = getattr(h, name)
    assert str(inspect.signature(fn)) == sig
    assert fn.__doc__ and fn.__doc__.strip()


def test_step_names():
    assert h.skill_registry_step() == "skill_registry"
    assert h.skill_lifecycle_transition_step() == "lifecycle_transition"


# ---------------------------------------------------------------------------
# Records and the dict bridge


def test_entry_defaults_and_written_form():
    given = entry(rule_id=None, unknown_key=[1, 2], active_version=2,
                  graduated_at="2026-01-02T05:04:05.500000+02:00")
    before = copy.deepcopy(given)
    out = h.skill_apply_transition(given, "deprecate", "alice")
    assert given == before  # the argument is not modified
    e = out["entry"]
    assert list(out) == ["entry", "record", "supersede"]
    assert list(e) == sorted(e)
    assert e["tier"] == "hypothesis"
    assert e["cognitive_layer"] == "expert_skills"
    assert e["state"] == "deprecated"  # read as active
    assert "rule_id" not in e and "unknown_key" not in e and "active_event_id" not in e
    assert e["active_version"] == 2.0 and isinstance(e["active_version"], float)
    assert e["graduated_at"] == "2026-01-02T03:04:05.500Z"
    assert e["parent_layer_skills"] == [] and e["previous_versions"] == []
    assert e["research_references"] == {}


@pytest.mark.parametrize("fields,fragment", [
    ({"tier": None}, "invalid type: null, expected string or map"),
    ({"state": {"approved": 1}}, "expected unit"),
    ({"state": {}}, "map with a single key"),
    ({"state": "Approved"}, "unknown variant `Approved`"),
    ({"active_version": "2"}, "expected f64"),
    ({"active_version": True}, "expected f64"),
    ({"last_modified": "2026-01-02 03:04:05"}, ""),
    ({"previous_versions": [["e-1", 1.0]]},
     "invalid length 2, expected struct PreviousVersion with 5 elements"),
    ({"research_references": {"a": 1}}, "expected a string"),
])
def test_entry_reader_errors(fields, fragment):
    with pytest.raises(ValueError) as e:
        h.skill_apply_transition(entry(**fields), "deprecate", "a")
    assert str(e.value).startswith("entry parse failed: ")
    assert fragment in str(e.value)


def test_entry_missing_fields_and_forms():
    with pytest.raises(ValueError) as e:
        h.skill_apply_transition({"last_modified": LM}, "deprecate", "a")
    assert e.value.args == ("entry parse failed: missing field `skill_id`",)
    # A one-key object naming the state reads as that state.
    out = h.skill_apply_transition(entry(state={"approved": None}), "activate", "a")
    assert out["entry"]["state"] == "active"
    # A previous version given positionally.
    out = h.skill_apply_transition(
        entry(previous_versions=[["e-0", 3, "2025-01-01T00:00:00+01:00"]]), "deprecate", "a")
    assert out["entry"]["previous_versions"] == [
        {"deprecated_at": "2024-12-31T23:00:00Z", "event_id": "e-0", "version": 3.0}]


def test_bridge_failures():
    # A NaN anywhere, even under a key no function reads, fails the conversion.
    for bad in (entry(extra=[float("nan")]), entry(extra={"x": float("inf")})):
        with pytest.raises(ValueError) as e:
            h.skill_apply_transition(bad, "deprecate", "a")
        assert " parse failed: " in str(e.value)
        assert not str(e.value).startswith("entry parse failed")
    # json.dumps's own exceptions pass unchanged.
    with pytest.raises(TypeError) as e:
        h.skill_compute_conviction(components(*[1.0] * 7) | {"x": object()})
    assert "not JSON serializable" in str(e.value)


# ---------------------------------------------------------------------------
# Lifecycle


def test_transition_stamps_one_instant():
    start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    out = h.skill_apply_transition(entry(active_event_id="e-7"), "deprecate", "bob",
                                   reason="stale")
    end = datetime.datetime.now(datetime.timezone.utc)
    e, r = out["entry"], out["record"]
    assert out["supersede"] is None
    assert e["last_modified"] == r["ts"] == e["previous_versions"][0]["deprecated_at"]
    assert start <= utc(r["ts"]) <= end
    assert e["previous_versions"] == [{"deprecated_at": r["ts"], "deprecation_reason": "stale",
                                       "event_id": "e-7", "version": 0.0}]
    assert e["active_event_id"] == "e-7"
    assert r == {"action": "deprecate", "actor": "bob", "from_state": "active",
                 "reason": "stale", "skill_id": "s-1", "to_state": "deprecated", "ts": r["ts"]}


def test_supersede_side_record():
    out = h.skill_apply_transition(entry(state="proposed"), "supersede", "carol")
    assert out["supersede"] == {"reason": "no reason provided",
                                "superseded_at": out["record"]["ts"], "superseded_event_id": ""}
    assert not {"reason", "proposal_eid", "superseded_by_eid"} & set(out["record"])

    out = h.skill_apply_transition(entry(state="approved", active_event_id="e-1"), "supersede",
                                   "carol", reason="merged", proposal_eid="p-1",
                                   superseded_by_eid="e-2")
    assert out["supersede"]["superseded_event_id"] == "e-1"
    assert out["supersede"]["superseded_by"] == "e-2"
    assert out["supersede"]["reason"] == "merged"
    assert out["record"]["proposal_eid"] == "p-1"
    assert out["record"]["superseded_by_eid"] == "e-2"
    assert out["entry"]["state"] == "superseded"


def test_activate_leaves_other_fields():
    e = entry(state="approved", tier="gold", maturity_score=0.5, active_version=1.5)
    out = h.skill_apply_transition(e, "activate", "a")["entry"]
    assert "graduated_at" not in out
    assert (out["tier"], out["maturity_score"], out["active_version"]) == ("gold", 0.5, 1.5)


@pytest.mark.parametrize("state,action", [
    ("active", "submit"), ("active", "supersede"), ("deprecated", "deprecate"),
    ("proposed", "activate"), ("retired", "retire"), ("rejected", "submit"),
    ("superseded", "supersede"),
])
def test_refused_transitions(state, action):
    with pytest.raises(ValueError) as e:
        h.skill_apply_transition(entry(state=state), action, "a")
    assert e.value.args == (
        f'cannot {action} skill "s-1" from state {state}: no transition defined',)


def test_unknown_action_checked_after_entry():
    for bad in ("Approve", " approve", ""):
        with pytest.raises(ValueError) as e:
            h.skill_apply_transition(entry(), bad, "a")
        assert e.value.args == (
            f'unknown TransitionAction "{bad}" \u2014 valid: '
            "submit/approve/reject/activate/deprecate/retire/supersede",)
    with pytest.raises(ValueError) as e:
        h.skill_apply_transition({"skill_id": "s"}, "Approve", "a")
    assert str(e.value).startswith("entry parse failed: ")


@pytest.mark.parametrize("state,actions", [
    ("proposed", ["submit", "supersede"]),
    ("pending_approval", ["approve", "reject", "supersede"]),
    ("approved", ["activate", "supersede"]),
    ("active", ["deprecate"]),
    ("deprecated", ["retire"]),
    ("retired", []),
    ("rejected", []),
    ("superseded", []),
])
def test_available_actions(state, actions):
    assert h.skill_available_actions(state) == actions
    for action in actions:  # every listed action is accepted
        h.skill_apply_transition(entry(state=state), action, "a")


def test_available_actions_unknown_state():
    for bad in ("Active", "", 'a"b'):
        with pytest.raises(ValueError) as e:
            h.skill_available_actions(bad)
        assert e.value.args == ("unknown LifecycleState " + repr_quoted(bad),)


def repr_quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def test_transition_tags():
    out = h.skill_apply_transition(entry(state="approved"), "activate", "alice")
    record = dict(out["record"], extra="ignored")
    assert h.skill_transition_tags(record) == [
        "lifecycle_transition", "v1.5-REG6", "skill:s-1", "action:activate", "to_state:active",
        "actor:alice"]
    del record["ts"]
    with pytest.raises(ValueError) as e:
        h.skill_transition_tags(record)
    assert e.value.args == ("record parse failed: missing field `ts`",)


# ---------------------------------------------------------------------------
# Conviction and weights


def test_conviction():
    r = h.skill_compute_conviction(components(*[1.0] * 7))
    assert list(r) == ["clamped", "components", "raw", "score", "weights_used"]
    assert r["raw"] == r["score"] == 0.6499999999999999
    assert r["clamped"] is False
    assert r["weights_used"] == DEFAULT_WEIGHTS == h.skill_default_conviction_weights()
    assert r["components"] == components(*[1.0] * 7)

    r = h.skill_compute_conviction(components(0, 0, 0, 0, 0, 1, 1), weights_dict=None)
    assert (r["raw"], r["score"], r["clamped"]) == (-0.15000000000000002, 0.0, True)

    weights = dict(DEFAULT_WEIGHTS, w1_posterior=1.0)
    r = h.skill_compute_conviction(components(1.2, 0, 0, 0, 0, 0, 0), weights)
    assert (r["raw"], r["score"], r["clamped"]) == (1.2, 1.0, True)
    assert r["weights_used"] == weights


def test_conviction_errors():
    with pytest.raises(ValueError) as e:
        h.skill_compute_conviction(components(*[1.0] * 6))
    assert e.value.args == ("components parse failed: missing field `freshness_penalty`",)
    partial = {k: v for k, v in DEFAULT_WEIGHTS.items() if k != "w2_dtw_density"}
    with pytest.raises(ValueError) as e:
        h.skill_compute_conviction(components(*[1.0] * 7), partial)
    assert e.value.args == ("weights parse failed: missing field `w2_dtw_density`",)
    with pytest.raises(TypeError) as e:
        h.skill_compute_conviction(components(*[1.0] * 7), [1])
    assert e.value.args == (
        "argument 'weights_dict': 'list' object cannot be converted to 'PyDict'",)


def test_load_weights_from_payloads():
    assert h.skill_load_weights_from_payloads([]) == h.skill_default_conviction_weights()
    rule = lambda c, v: {"enforce_rules": {"component": c, "value": v}}
    got = h.skill_load_weights_from_payloads([
        rule("w3_maturity", 0.5),
        "not a dict", 7, None,
        rule("w1_posterior", "0.5"),
        rule("w9_unknown", 0.9),
        rule("p2_freshness_penalty", 2),
        rule("w3_maturity", 0.25),
    ])
    assert got == dict(DEFAULT_WEIGHTS, w3_maturity=0.25, p2_freshness_penalty=2.0)
    # The first dict that does not convert ends the call.
    with pytest.raises(ValueError) as e:
        h.skill_load_weights_from_payloads([rule("w3_maturity", 0.5), {"x": float("nan")}])
    assert " parse failed: " in str(e.value)
    with pytest.raises(TypeError) as e:
        h.skill_load_weights_from_payloads((rule("w3_maturity", 0.5),))
    assert e.value.args == ("argument 'payloads': 'tuple' object cannot be converted to 'PyList'",)


# ---------------------------------------------------------------------------
# Maturity


@pytest.mark.parametrize("samples,headlines,expected", [
    (50, None, 0.25), (100, None, 0.5), (300, None, 0.7), (750, None, 0.95), (1000, None, 1.0),
    (5000, None, 1.0), (0, None, 0.0), (-3, None, 0.0), (None, None, 0.0),
    (950, ["edge=+3.1%"], 1.0), (50, ["a", "edge=+1", "edge=+2"], 0.35),
    (None, ["edge=+1"], 0.1), (50, ["EDGE=+1"], 0.25),
])
def test_empirical_maturity(samples, headlines, expected):
    evidence = {}
    if samples is not None:
        evidence["samples_total"] = samples
    if headlines is not None:
        evidence["headline_results"] = headlines
    m = h.skill_compute_maturity(entry(state="proposed"), {"empirical_evidence": evidence})
    assert list(m) == ["composite", "empirical", "theoretical", "user"]
    assert m["empirical"] == expected


def test_theoretical_and_user_maturity():
    refs = lambda n: {f"r{i}": "u" for i in range(n)}
    for n, t in [(0, 0.0), (1, 0.4), (2, 0.7), (3, 1.0), (5, 1.0)]:
        assert h.skill_compute_maturity(entry(research_references=refs(n)), {})["theoretical"] == t

    now = datetime.datetime.now(datetime.timezone.utc)
    approved = {"user_validation": {"tralmo_approval_chat_date": False}}
    cases = [
        ("proposed", approved, None, 0.0),
        ("active", {}, None, 0.4),
        ("approved", {"user_validation": {"tralmo_approval_chat_date": None}}, None, 0.4),
        ("active", {"user_validation": "yes"}, None, 0.4),
        ("active", approved, None, 0.8),
        ("active", {}, now - datetime.timedelta(days=7) + datetime.timedelta(minutes=5), 0.4),
        ("active", {}, now - datetime.timedelta(days=7, minutes=5), 0.6),
        ("approved", approved, now - datetime.timedelta(days=30), 1.0),
        ("active", {}, now + datetime.timedelta(days=30), 0.4),
    ]
    for state, payload, graduated, user in cases:
        e = entry(state=state)
        if graduated is not None:
            e["graduated_at"] = iso(graduated)
        assert h.skill_compute_maturity(e, payload)["user"] == user, (state, payload, graduated)


def test_composite_and_weights():
    e = entry(research_references={"a": "1", "b": "2"})
    payload = {"empirical_evidence": {"samples_total": 300}}
    assert h.skill_compute_maturity(e, payload) == {
        "composite": 0.61, "empirical": 0.7, "theoretical": 0.7, "user": 0.4}
    for weights, composite in [((0, 0, 0), 0.61), ((-1, 0.5, 0.4), 0.61), ((2, 0, 0), 0.7),
                               ((0, 0, 5), 0.4), ((1, True, 1.0), 0.6)]:
        assert h.skill_compute_maturity(e, payload, weights)["composite"] == composite, weights
    # The entry's own grades are neither read nor changed.
    graded = dict(e, maturity_score=0.99, tier="crystallized")
    assert h.skill_compute_maturity(graded, payload)["composite"] == 0.61
    assert graded["maturity_score"] == 0.99


def test_maturity_argument_errors():
    # The weights are checked before either dict is converted.
    nan_entry = {"x": float("nan")}
    with pytest.raises(TypeError) as e:
        h.skill_compute_maturity(nan_entry, {}, [0.4, 0.3, 0.3])
    assert e.value.args == ("argument 'weights': 'list' object cannot be converted to 'PyTuple'",)
    with pytest.raises(ValueError) as e:
        h.skill_compute_maturity(nan_entry, {}, (1, 2))
    assert e.value.args == ("expected tuple of length 3, but got tuple of length 2",)
    with pytest.raises(TypeError) as e:
        h.skill_compute_maturity(nan_entry, {}, (1, 2, "x"))
    assert str(e.value).startswith("argument 'weights': ")
    with pytest.raises(ValueError) as e:
        h.skill_compute_maturity({"skill_id": "s"}, {})
    assert e.value.args == ("entry parse failed: missing field `last_modified`",)


# ---------------------------------------------------------------------------
# Tiers and re-examination


@pytest.mark.parametrize("score,tier", [
    (0.85, "crystallized"), (0.8499, "gold"), (0.65, "gold"), (0.40, "silver"),
    (0.3999, "hypothesis"), (1.7, "crystallized"), (-1, "hypothesis"), (True, "crystallized"),
    (float("nan"), "hypothesis"), (1, "crystallized"),
])
def test_tier_for_score(score, tier):
    assert h.skill_tier_for_score(score) == tier


@pytest.mark.parametrize("previous,current,breached", [
    (0.9, 0.7, True), (0.6, 0.4, False), (0.86, 0.84, True), (0.5, 0.45, False),
    (0.3, 0.9, False), (0.66, 0.649, True), (math.nan, 0.0, False),
])
def test_reexamine_threshold(previous, current, breached):
    assert h.skill_reexamine_threshold_breached(previous, current) is breached
    assert h.skill_reexamine_threshold_breached(current_score=current,
                                                previous_score=previous) is breached


# ---------------------------------------------------------------------------
# Argument binding


class StrSub(str):
    pass


def test_argument_kinds():
    # Subclasses of dict and str are accepted.
    ordered = collections.OrderedDict(entry(state="approved"))
    out = h.skill_apply_transition(ordered, StrSub("activate"), StrSub("a"))
    assert out["entry"]["state"] == "active"

    cases = [
        (lambda: h.skill_apply_transition([], "activate", "a"),
         "argument 'entry_dict': 'list' object cannot be converted to 'PyDict'"),
        (lambda: h.skill_apply_transition(entry(), b"activate", "a"),
         "argument 'action': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: h.skill_apply_transition(entry(), "activate", None),
         "argument 'actor': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: h.skill_apply_transition(entry(), "activate", "a", reason=1),
         "argument 'reason': 'int' object cannot be converted to 'PyString'"),
        (lambda: h.skill_transition_tags("x"),
         "argument 'record_dict': 'str' object cannot be converted to 'PyDict'"),
        (lambda: h.skill_available_actions(1),
         "argument 'state': 'int' object cannot be converted to 'PyString'"),
        (lambda: h.skill_compute_maturity(entry(), None),
         "argument 'payload_dict': 'NoneType' object cannot be converted to 'PyDict'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert e.value.args == (message,)
    for call in (lambda: h.skill_tier_for_score("0.9"),
                 lambda: h.skill_reexamine_threshold_breached(0.9, None)):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value).startswith("argument '")
    with pytest.raises(TypeError):
        h.skill_available_actions()
    with pytest.raises(TypeError):
        h.skill_registry_step(1)
