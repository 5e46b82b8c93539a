"""Policy methods: the dry run (check_policy) with its argument checks, and the
global and per-tenant policy slots."""
import json

import pytest

import halvane_db
from _helpers import check_raises


def policy(label="BLOCK", max_risk=0.5, pid="desk", modes=None):
    modes_line = f"modes = {modes!r}\n".replace("'", '"') if modes is not None else ""
    return f"""
[meta]
id = "{pid}"
version = "1"
description = "test policy"

[[rules]]
name = "risk-cap"
on_violation = "{label}"
message = "risk too high"
{modes_line}type = "risk_cap"
max_risk = {max_risk}
"""


ALLOW = {"decision": "allow", "policies_applied": [], "violated_rule": None, "message": None}


def decision(result):
    assert list(result) == ["decision", "policies_applied", "violated_rule", "message",
                            "latency_us"]
    assert isinstance(result["latency_us"], int) and result["latency_us"] >= 0
    return {k: v for k, v in result.items() if k != "latency_us"}


CHECK_POLICY_ERRORS = [
    # in order: binding, scope, payload, tenant, mode, kill switch
    ({"tenant_id": None}, TypeError, "argument 'tenant_id': ..."),
    ({"payload_json": None}, TypeError, "argument 'payload_json': ..."),
    ({"scope": None}, TypeError, "argument 'scope': ..."),
    ({"mode": None}, TypeError, "argument 'mode': ..."),
    ({"open_position_count": None}, TypeError, "argument 'open_position_count': ..."),
    ({"cumulative_spend_cents": None}, TypeError, "argument 'cumulative_spend_cents': ..."),
    ({"est_cost_cents": 2**32}, OverflowError, "..."),
    ({"est_cost_cents": -1}, OverflowError, "..."),
    ({"open_position_count": 2**32}, OverflowError, "..."),
    ({"cumulative_spend_cents": 2**64}, OverflowError, "..."),
    ({"capabilities": "trade"}, TypeError, "argument 'capabilities': ..."),
    ({"tenant_id": "", "scope": "Workspace", "payload_json": "{"}, ValueError,
     "Invalid scope: Workspace"),
    ({"tenant_id": "", "payload_json": "{"}, ValueError, "invalid payload_json: ..."),
    ({"tenant_id": "", "mode": "approval"}, halvane_db.InvalidTenantIdError,
     "tenant_id: Invalid tenant ID: tenant ID must not be empty"),
    ({"mode": "approval", "kill_switch_signals_json": "[]"}, ValueError,
     "mode must be 'manual' | 'semi_auto' | 'auto', got: \"approval\""),
    ({"mode": "Auto"}, ValueError, "mode must be 'manual' | 'semi_auto' | 'auto', got: \"Auto\""),
    ({"kill_switch_signals_json": "[]"}, ValueError, "invalid kill_switch_signals_json: ..."),
    ({"kill_switch_signals_json": '{"vix": "high"}'}, ValueError,
     "invalid kill_switch_signals_json: ..."),
    ({"kill_switch_signals_json": '{"vix": 1} x'}, ValueError,
     "invalid kill_switch_signals_json: ..."),
    ({"risk_score": float("nan")}, ValueError, "risk_score must be a finite number"),
]


@pytest.mark.parametrize("kwargs,exc,message", CHECK_POLICY_ERRORS)
def test_check_policy_argument_errors(db, kwargs, exc, message):
    args = {"tenant_id": "acme", **kwargs}
    check_raises(lambda: db.check_policy(**args), exc, message)


def test_check_policy_accepts_edge_values(db):
    for kwargs in [{"payload_json": "[1, 2]"}, {"payload_json": ' "text" '},
                   {"mode": "semi_auto"}, {"kill_switch_signals_json": "{}"},
                   {"kill_switch_signals_json": ' {"a": 1, "a": 2.5} '},
                   {"est_cost_cents": 2**32 - 1, "capabilities": ("a", "b"),
                    "current_regime": "calm", "open_position_count": 3,
                    "cumulative_spend_cents": 2**64 - 1}]:
        assert decision(db.check_policy("acme", **kwargs)) == ALLOW


DRY_RUN_CASES = [
    # (rule label, risk, expected decision dict)
    ("BLOCK", 0.7, {"decision": "block", "policies_applied": [], "violated_rule": "risk-cap",
                    "message": "risk too high"}),
    ("SANDBOX", 0.7, {"decision": "sandbox", "policies_applied": [],
                      "violated_rule": "risk-cap", "message": "risk too high"}),
    # A violated rule labelled ALLOW is still reported as violated.
    ("ALLOW", 0.7, {"decision": "allow", "policies_applied": [], "violated_rule": "risk-cap",
                    "message": "risk too high"}),
    ("BLOCK", 0.3, {"decision": "allow", "policies_applied": ["desk"], "violated_rule": None,
                    "message": None}),
]


@pytest.mark.parametrize("label,risk,expected", DRY_RUN_CASES)
def test_dry_run_reports_and_never_raises(db, label, risk, expected):
    db.load_policy_toml(policy(label))
    before = db.total_records()
    assert decision(db.check_policy("acme", risk_score=risk)) == expected
    assert db.total_records() == before
    if expected["violated_rule"]:
        # Only a write raises, whatever the label.
        with pytest.raises(halvane_db.PolicyViolationError):
            db.write(tenant_id="acme", risk_score=risk)


def test_dry_run_context(db):
    db.load_policy_toml(policy(modes=["auto"]))
    assert decision(db.check_policy("acme", risk_score=0.9))["violated_rule"] is None
    assert decision(db.check_policy("acme", risk_score=0.9, mode="auto"))["decision"] == "block"
    # The tenant's own policy replaces the global one.
    db.load_policy_toml_for_tenant("acme", policy(pid="acme-only", max_risk=0.95))
    assert decision(db.check_policy("acme", risk_score=0.9, mode="auto"))["policies_applied"] == [
        "acme-only"]
    assert decision(db.check_policy("beta", risk_score=0.9, mode="auto"))["decision"] == "block"


def test_slot_lifecycle(db):
    assert (db.has_policy(), db.tenant_policy_count()) == (False, 0)
    db.load_policy_toml_for_tenant("t", policy())
    assert db.has_policy() is False
    assert db.has_policy_for_tenant("t") is True and db.has_policy_for_tenant("u") is False
    db.load_policy_toml_for_tenant("t", policy(pid="again"))
    assert db.tenant_policy_count() == 1
    assert db.clear_policy_for_tenant("t") is True
    assert db.clear_policy_for_tenant("t") is False
    assert db.tenant_policy_count() == 0

    assert db.load_policy_toml(policy()) is None
    assert db.has_policy() is True
    db.load_policy_toml(policy(pid="second"))
    assert decision(db.check_policy("x", risk_score=0.1))["policies_applied"] == ["second"]
    assert db.clear_policy() is None
    assert db.clear_policy() is None
    assert db.has_policy() is False


def test_bad_toml_keeps_the_slot(db):
    db.load_policy_toml(policy(pid="kept"))
    check_raises(lambda: db.load_policy_toml("[meta]\nid = 1"), ValueError,
                 "invalid policy TOML: ...")
    check_raises(lambda: db.load_policy_toml(policy(label="MAYBE")), ValueError,
                 "invalid policy TOML: ...")
    assert decision(db.check_policy("x"))["policies_applied"] == ["kept"]
    # The TOML is read before the tenant id.
    check_raises(lambda: db.load_policy_toml_for_tenant("bad id", "nonsense ="), ValueError,
                 "invalid policy TOML: ...")
    check_raises(lambda: db.load_policy_toml_for_tenant("bad id", policy()),
                 halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: ...")
    for method in (db.clear_policy_for_tenant, db.has_policy_for_tenant):
        check_raises(lambda: method(""), halvane_db.InvalidTenantIdError,
                     "tenant_id: Invalid tenant ID: tenant ID must not be empty")
    assert db.tenant_policy_count() == 0


# A NaN limit compares false with everything, so a rule holding one would
# never trip: every load form refuses it, wherever it stands in a condition,
# and leaves the policy in force as it was.
def one_rule(condition, pid="nan-test"):
    return (f'[meta]\nid = "{pid}"\nversion = "1"\ndescription = ""\n\n[[rules]]\n'
            f'name = "limit"\non_violation = "BLOCK"\nmessage = "over the limit"\n{condition}\n')


LOADERS = {
    "global": lambda db, text: db.load_policy_toml(text),
    "tenant": lambda db, text: db.load_policy_toml_for_tenant("acme", text),
}

NAN_CONDITIONS = [
    'type = "risk_cap"\nmax_risk = nan',
    'type = "kill_switch"\nsignal = "loss"\nmax_value = -nan',
    'type = "field_predicate"\nfield = "loss"\noperator = "gt"\nvalue = nan',
    'type = "field_predicate"\nfield = "loss"\noperator = "eq"\nvalue = [1, { y = nan }]',
    'type = "any_of"\nrules = [{ type = "risk_cap", max_risk = nan }]',
    'type = "all_of"\nrules = [["position_limit", 3], ["kill_switch", "loss", nan]]',
]

NAN_REFUSED = "invalid value: floating point `NaN`, expected a number other than NaN"


@pytest.mark.parametrize("form", LOADERS)
@pytest.mark.parametrize("condition", NAN_CONDITIONS)
def test_a_nan_in_a_condition_is_refused_and_the_policy_stays(db, form, condition):
    load = LOADERS[form]
    slots = lambda: (db.has_policy(), db.tenant_policy_count())  # noqa: E731
    err = check_raises(lambda: load(db, one_rule(condition)), ValueError,
                       "invalid policy TOML: TOML parse error at line ...")
    assert str(err).splitlines()[-1] == NAN_REFUSED
    assert slots() == (False, 0)

    load(db, policy(pid="kept"))
    installed = slots()
    check_raises(lambda: load(db, one_rule(condition)), ValueError, "invalid policy TOML: ...")
    assert slots() == installed
    # The old policy still trips, in the dry run and on a write.
    assert decision(db.check_policy("acme", risk_score=0.9))["violated_rule"] == "risk-cap"
    assert decision(db.check_policy("acme", risk_score=0.1))["policies_applied"] == ["kept"]
    with pytest.raises(halvane_db.PolicyViolationError):
        db.write(tenant_id="acme", risk_score=0.9)


# Negative and infinite limits are taken as written.
ACCEPTED_LIMITS = [
    ('type = "risk_cap"\nmax_risk = -1.0', {"risk_score": -0.5}, True),
    ('type = "risk_cap"\nmax_risk = inf', {"risk_score": 1e308}, False),
    ('type = "risk_cap"\nmax_risk = -inf', {"risk_score": -1e308}, True),
    ('type = "kill_switch"\nsignal = "loss"\nmax_value = -1.0',
     {"kill_switch_signals_json": '{"loss": -0.5}'}, True),
    ('type = "kill_switch"\nsignal = "loss"\nmax_value = inf',
     {"kill_switch_signals_json": '{"loss": 1e308}'}, False),
]


@pytest.mark.parametrize("form", LOADERS)
@pytest.mark.parametrize("condition,context,violated", ACCEPTED_LIMITS)
def test_negative_and_infinite_limits_load(db, form, condition, context, violated):
    LOADERS[form](db, one_rule(condition))
    result = decision(db.check_policy("acme", **context))
    assert result["violated_rule"] == ("limit" if violated else None)


def test_the_json_policies_refuse_nan_when_read(db):
    """The per-call policies given as JSON (object or array form) and the
    kill-switch signals refuse a NaN as their reader refuses any text that is
    not JSON: ValueError "invalid <argument>: ..."."""
    nan = float("nan")
    event = db.write(tenant_id="acme", payload='{"text": "x"}')
    context = {"budget_tokens": 2000, "max_items": 8, "min_relevance_score": nan,
               "min_confidence": 0.5, "max_per_subject": 2, "allow_provisional": True,
               "allow_contested": False, "prioritize_directives": True}
    metamemory = [2, 2, 0.5, nan, 0.6, 0.3]
    salience = {"retain_threshold": 0.65, "consolidate_threshold": 0.35,
                "suppress_threshold": nan, "min_age_ms_for_suppression": 0,
                "quarantine_min_outcomes": 3, "quarantine_failure_rate": 0.4,
                "retire_min_outcomes": 5, "retire_failure_rate": 0.6,
                "reactivate_min_outcomes": 5, "reactivate_success_rate": 0.8}
    bundle = db.assemble_executive_context("q", "acme")
    cases = [
        (lambda p: db.assemble_executive_context("q", "acme", policy_json=p), context,
         "invalid executive context policy_json: expected value at line 1 column "),
        (lambda p: db.assess_metamemory(bundle, policy_json=p), metamemory,
         "invalid metamemory policy_json: expected value at line 1 column "),
        (lambda p: db.assess_salience(event, "acme", policy_json=p), salience,
         "invalid policy_json: expected value at line 1 column "),
        (lambda p: db.reconcile_skill_retention(event, "acme", "a", policy_json=p), salience,
         "invalid policy_json: expected value at line 1 column "),
        (lambda p: db.check_policy("acme", kill_switch_signals_json=p), {"loss": nan},
         "invalid kill_switch_signals_json: expected value at line 1 column "),
    ]
    for call, value, message in cases:
        forms = [value] + ([list(value.values())] if isinstance(value, dict) else [])
        for form in forms:
            check_raises(lambda: call(json.dumps(form)), ValueError, message + "...")


def test_policies_do_not_survive_a_restart(tmp_path):
    db = halvane_db.HalvaneDB(str(tmp_path / "db"), embedding="none")
    db.load_policy_toml(policy())
    db.load_policy_toml_for_tenant("t", policy())
    del db
    db = halvane_db.HalvaneDB(str(tmp_path / "db"), embedding="none")
    assert (db.has_policy(), db.tenant_policy_count()) == (False, 0)


def test_docstrings_and_signatures():
    cls = halvane_db.HalvaneDB
    assert cls.check_policy.__text_signature__ == (
        "($self, tenant_id, payload_json=..., risk_score=None, est_cost_cents=None, "
        "capabilities=None, scope=..., mode=..., current_regime=None, open_position_count=0, "
        "kill_switch_signals_json=None, cumulative_spend_cents=0)")
    assert cls.check_policy.__doc__.startswith(
        "Pre-flight a policy check without writing the record.\n\n")
    assert "Args:" in cls.check_policy.__doc__ and "Returns:" in cls.check_policy.__doc__
    assert cls.load_policy_toml.__doc__.startswith("Load a storage-layer policy from a TOML string.")
    assert cls.clear_policy.__doc__.startswith("Clear the active policy.")
    assert cls.has_policy.__doc__ == "True when a policy is currently loaded and enforcing writes."
    assert cls.load_policy_toml_for_tenant.__doc__ == (
        "Phase B Item 12.2: load a policy scoped to exactly one tenant.\n"
        "Per-tenant slots override the global policy for that tenant.\n"
        "Hot-reloadable. See `load_policy_toml` for the TOML format.")
    assert cls.clear_policy_for_tenant.__doc__ == (
        "Clear the per-tenant policy slot for `tenant_id`. Returns True\n"
        "if a slot was actually cleared, False if no slot existed.")
    assert cls.has_policy_for_tenant.__doc__ == (
        "True when the given tenant has its own per-tenant policy slot.")
    assert cls.tenant_policy_count.__doc__ == (
        "How many tenants currently have their own policy slot.")
