"""HalvaneDB.write and write_epistemic: argument checks in their order with
their messages, defaults, and what is stored."""
import json
import math

import pytest

import halvane_db
from _helpers import envelope

GOOD_ID = "01234567-89ab-cdef-0123-456789abcdef"
NAN = float("nan")
INF = float("inf")


RECORD_KEYS = ["event_id", "tenant_id", "run_id", "scope", "mem_type", "pack_id", "payload",
               "tags", "actor", "caused_by", "risk_score", "importance", "deleted_at", "ts"]

# (kwargs, exception, exact message or a prefix ending in "...")
WRITE_ERRORS = [
    ({}, ValueError, "tenant_id is required"),
    ({"scope": "bad", "payload": "{"}, ValueError, "tenant_id is required"),
    ({"tenant_id": "a b", "scope": "Workspace"}, ValueError, "Invalid scope: Workspace"),
    ({"tenant_id": "acme", "scope": "bad", "mem_type": "bad"}, ValueError, "Invalid scope: bad"),
    ({"tenant_id": "acme", "scope": " user"}, ValueError, "Invalid scope:  user"),
    ({"tenant_id": "acme", "mem_type": "Session"}, ValueError, "Invalid mem_type: Session"),
    ({"tenant_id": "acme", "mem_type": "x", "payload": "{"}, ValueError, "Invalid mem_type: x"),
    ({"tenant_id": "a b", "payload": "{bad"}, ValueError, "Invalid JSON payload: ..."),
    ({"tenant_id": "", "payload": "[]"}, halvane_db.InvalidTenantIdError,
     "tenant_id: Invalid tenant ID: tenant ID must not be empty"),
    ({"tenant_id": "a b"}, halvane_db.InvalidTenantIdError,
     'tenant_id: Invalid tenant ID: tenant ID contains invalid characters: "a b" '
     "(only [a-zA-Z0-9_-] allowed)"),
    ({"tenant_id": "x" * 129}, halvane_db.InvalidTenantIdError,
     "tenant_id: Invalid tenant ID: tenant ID must be at most 128 characters, got 129"),
    ({"tenant_id": "a b", "risk_score": NAN}, halvane_db.InvalidTenantIdError, "tenant_id: ..."),
    ({"tenant_id": "a b", "caused_by": ["abc"]}, halvane_db.InvalidTenantIdError, "tenant_id: ..."),
    # A bad payload is reported before the later checks that failed too.
    ({"tenant_id": "acme", "payload": "[1,", "risk_score": NAN}, ValueError,
     "Invalid JSON payload: ..."),
    ({"tenant_id": "acme", "payload": "{}x", "caused_by": ["abc"]}, ValueError,
     "Invalid JSON payload: ..."),
    ({"tenant_id": "acme", "risk_score": NAN}, ValueError, "risk_score must be a finite number"),
    ({"tenant_id": "acme", "risk_score": -INF}, ValueError, "risk_score must be a finite number"),
    ({"tenant_id": "acme", "importance_hint": INF}, ValueError,
     "importance_hint must be a finite number"),
    ({"tenant_id": "acme", "importance_hint": NAN, "caused_by": ["abc"]}, ValueError,
     "importance_hint must be a finite number"),
    ({"tenant_id": "acme", "caused_by": [GOOD_ID, "abc"]}, ValueError,
     "Invalid event_id: invalid length: expected length 32 for simple format, found 3"),
    ({"tenant_id": "acme", "caused_by": ["0123g567-89ab-cdef-0123-456789abcdef"]}, ValueError,
     "Invalid event_id: invalid character: found `g` at 5"),
    ({"tenant_id": "acme", "caused_by": [GOOD_ID]}, halvane_db.EventNotFoundError,
     f"write_auto: Event {GOOD_ID} not found"),
    # Wrong Python types, named by argument.
    ({"tenant_id": b"acme"}, TypeError, "argument 'tenant_id': ..."),
    ({"tenant_id": "acme", "payload": {"a": 1}}, TypeError, "argument 'payload': ..."),
    ({"tenant_id": "acme", "tags": "x"}, TypeError, "argument 'tags': ..."),
    ({"tenant_id": "acme", "tags": ["x", 1]}, TypeError, "argument 'tags': ..."),
    ({"tenant_id": "acme", "caused_by": GOOD_ID}, TypeError, "argument 'caused_by': ..."),
    ({"tenant_id": "acme", "risk_score": "0.5"}, TypeError, "argument 'risk_score': ..."),
    ({"tenant_id": "acme", "bogus": 1}, TypeError, "write() got an unexpected keyword argument 'bogus'"),
]


def check_error(excinfo, message):
    text = str(excinfo.value)
    if message.endswith("..."):
        assert text.startswith(message[:-3]), text
    else:
        assert text == message


@pytest.mark.parametrize("kwargs,exc,message", WRITE_ERRORS)
def test_write_argument_errors(db, kwargs, exc, message):
    with pytest.raises(exc) as e:
        db.write(**kwargs)
    assert type(e.value) is exc
    check_error(e, message)
    assert db.stats()["writes_accepted"] == 0
    assert db.total_records() == 0


def test_write_positional_and_too_many(db):
    eid = db.write("run-1", "acme", "long_term", "user", '{"k": 1}')
    r = db.get(eid)
    assert (r["run_id"], r["mem_type"], r["scope"], r["payload"]) == ("run-1", "long_term", "user", '{"k":1}')
    with pytest.raises(TypeError):
        db.write(*([None] * 13))
    with pytest.raises(TypeError) as e:
        db.write("run", tenant_id="x", run_id="y")
    assert "multiple values for argument 'run_id'" in str(e.value)


def test_write_keywords_bind_by_text_not_identity(db):
    # Keyword names made at run time are not the interned names of the
    # source: they bind all the same, and their errors read the same.
    names = ["".join(["tenant", "_id"]), "".join(["pay", "load"]), "".join(["ta", "gs"])]
    eid = db.write(**dict(zip(names, ["acme", '{"k": 2}', ["t"]])))
    r = db.get(eid)
    assert (r["tenant_id"], r["payload"], r["tags"]) == ("acme", '{"k":2}', ["t"])

    class Name(str):
        pass

    eid = db.write(**{Name("tenant_id"): "acme"})
    assert db.get(eid)["tenant_id"] == "acme"
    with pytest.raises(TypeError) as e:
        db.write("run", **{"".join(["run", "_id"]): "y", "tenant_id": "x"})
    assert "multiple values for argument 'run_id'" in str(e.value)


def test_write_defaults(db):
    eid = db.write(tenant_id="acme")
    assert len(eid) == 36 and eid == eid.lower()
    r = db.get(eid)
    assert list(r) == RECORD_KEYS
    assert r["event_id"] == eid
    assert (r["tenant_id"], r["scope"], r["mem_type"], r["payload"], r["actor"]) == (
        "acme", "workspace", "session", "{}", "system")
    assert r["tags"] == [] and r["caused_by"] == []
    assert r["run_id"] is None and r["pack_id"] is None and r["risk_score"] is None
    assert r["importance"] == 0.5
    assert r["deleted_at"] is None
    assert isinstance(r["ts"], int) and r["ts"] > 1_600_000_000_000


def test_none_means_absent(db):
    eid = db.write(None, "acme", None, None, None, None, None, None, None, None, None, None)
    r = db.get(eid)
    assert (r["scope"], r["mem_type"], r["payload"], r["actor"]) == ("workspace", "session", "{}", "system")


def test_write_every_field(db):
    parent = db.write(tenant_id="acme")
    eid = db.write(run_id="r1", tenant_id="acme", mem_type="artifact", scope="org",
                   payload='{"b": 1, "a": [1, 2.5, "x"], "c": {"z": null, "y": true}}',
                   tags=("t2", "t1"), caused_by=[parent.upper()], idempotency_key="idem",
                   actor="agent-7", pack_id="pack", risk_score=1, importance_hint=0.9)
    r = db.get(eid)
    assert r["run_id"] == "r1"
    assert (r["scope"], r["mem_type"], r["actor"], r["pack_id"]) == ("org", "artifact", "agent-7", "pack")
    assert r["payload"] == '{"a":[1,2.5,"x"],"b":1,"c":{"y":true,"z":null}}'
    assert r["tags"] == ["t2", "t1"]
    assert r["caused_by"] == [parent]
    assert r["risk_score"] == 1.0 and isinstance(r["risk_score"], float)
    assert r["importance"] == 0.9
    # The hint itself is stored too: the sweep protects the record by it.
    assert db.gc_sweep("acme")["protected_by_importance"] == 1


def test_payload_may_be_any_json_value(db):
    for text, stored in [("[1, 2]", "[1,2]"), ('"s"', '"s"'), ("3", "3"), ("null", "null")]:
        assert db.get(db.write(tenant_id="acme", payload=text))["payload"] == stored


def test_caused_by_accepts_every_uuid_form(db):
    parent = db.write(tenant_id="acme")
    simple = parent.replace("-", "")
    forms = [parent, parent.upper(), "{" + parent + "}", "urn:uuid:" + parent, simple]
    eid = db.write(tenant_id="acme", caused_by=forms)
    assert db.get(eid)["caused_by"] == [parent] * len(forms)


def test_malformed_parent_is_refused_not_dropped(db):
    # A causal link the caller named never vanishes silently.
    parent = db.write(tenant_id="acme")
    with pytest.raises(ValueError) as e:
        db.write(tenant_id="acme", caused_by=[parent, "not-a-uuid"])
    assert str(e.value).startswith("Invalid event_id: ")
    assert db.total_records() == 1


# Where the keyed record is moved before the second write; each step takes
# the store in a one-element list, so that a reopen can drop the only handle.
def _drain(held, path):
    held[0].drain()


def _reopen(held, path):
    held.pop()
    held.append(halvane_db.HalvaneDB(str(path), embedding="none"))


def _drain_reopen(held, path):
    _drain(held, path)
    _reopen(held, path)


def _level_one(held, path):
    for i in range(4):  # the fourth flush compacts level 0 into level 1
        held[0].write(tenant_id="acme", payload=json.dumps({"filler": i}))
        held[0].drain()


# The conflict names the original record wherever it lives.
@pytest.mark.parametrize("move", [
    lambda held, path: None, _drain, _level_one, _reopen, _drain_reopen,
], ids=["memtable", "table file", "level-1 table file", "log after reopen",
        "table file after reopen"])
def test_idempotency_conflict(tmp_path, move):
    path = tmp_path / "db"
    held = [halvane_db.HalvaneDB(str(path), embedding="none")]
    first = held[0].write(tenant_id="acme", idempotency_key="k-1")
    move(held, path)
    db = held[0]
    rejected = db.stats()["writes_rejected_idempotency"]
    with pytest.raises(halvane_db.IdempotencyConflictError) as e:
        db.write(tenant_id="other", idempotency_key="k-1")
    assert str(e.value) == (f"write_auto: Idempotency conflict: event with key 'k-1' already "
                            f"exists (eid: Some(EventId({first})))")
    assert db.stats()["writes_rejected_idempotency"] == rejected + 1


# ---------------------------------------------------------------------------
# write_epistemic

def epistemic_args(**over):
    args = {"tenant_id": "acme", "scope": "workspace", "payload_json": '{"text": "obs"}',
            "envelope_json": envelope(), "actor": "agent"}
    args.update(over)
    return args


EPISTEMIC_ERRORS = [
    (epistemic_args(tenant_id="a b", scope="bad"), halvane_db.InvalidTenantIdError,
     'tenant_id: Invalid tenant ID: tenant ID contains invalid characters: "a b" '
     "(only [a-zA-Z0-9_-] allowed)"),
    (epistemic_args(scope="bad", payload_json="{"), ValueError, "Invalid scope: bad"),
    (epistemic_args(payload_json="{", envelope_json="{"), ValueError, "invalid payload_json: ..."),
    (epistemic_args(envelope_json="{}", caused_by=["abc"]), ValueError,
     "invalid envelope_json: missing field `kind`..."),
    (epistemic_args(envelope_json=envelope(kind="guess")), ValueError, "invalid envelope_json: ..."),
    (epistemic_args(caused_by=[GOOD_ID, "abc"]), ValueError,
     "Invalid event_id: invalid length: expected length 32 for simple format, found 3"),
    (epistemic_args(envelope_json=envelope(confidence=1.5)), halvane_db.InputValidationError,
     "write_epistemic: Input validation failed: epistemic confidence must be finite and in [0, 1]"),
    (epistemic_args(payload_json="[]"), halvane_db.InputValidationError,
     "write_epistemic: Input validation failed: epistemic payload must be a JSON object"),
    (epistemic_args(caused_by=[GOOD_ID]), halvane_db.EventNotFoundError,
     f"write_epistemic: Event {GOOD_ID} not found"),
    ({k: v for k, v in epistemic_args().items() if k != "actor"}, TypeError,
     "write_epistemic() missing 1 required argument: 'actor'"),
    (epistemic_args(payload_json={"a": 1}), TypeError, "argument 'payload_json': ..."),
    (epistemic_args(caused_by="x"), TypeError, "argument 'caused_by': ..."),
]


@pytest.mark.parametrize("kwargs,exc,message", EPISTEMIC_ERRORS)
def test_write_epistemic_argument_errors(db, kwargs, exc, message):
    with pytest.raises(exc) as e:
        db.write_epistemic(**kwargs)
    assert type(e.value) is exc
    check_error(e, message)
    assert db.total_records() == 0


def test_write_epistemic_stores_a_typed_record(db):
    parent = db.write(tenant_id="acme")
    eid = db.write_epistemic("acme", "user", '{"text": "migration slow"}', envelope(),
                             "agent-1", [parent], "idem-e")
    r = db.get(eid)
    assert r["tags"] == ["epistemic", "kind:observation", "subject:deploys"]
    assert r["mem_type"] == "long_term" and r["scope"] == "user" and r["actor"] == "agent-1"
    assert r["caused_by"] == [parent]
    payload = json.loads(r["payload"])
    assert payload["text"] == "migration slow"
    assert payload["_orvi_epistemic"]["subject"] == "deploys"
    with pytest.raises(halvane_db.IdempotencyConflictError) as e:
        db.write_epistemic("acme", "user", "{}", envelope(), "agent-1", None, "idem-e")
    assert str(e.value).startswith("write_epistemic: Idempotency conflict: ")


def test_same_bad_values_differ_in_order(db):
    # write checks the scope before the tenant; write_epistemic the tenant first.
    with pytest.raises(ValueError):
        db.write(tenant_id="a b", scope="nope")
    with pytest.raises(halvane_db.InvalidTenantIdError):
        db.write_epistemic(**epistemic_args(tenant_id="a b", scope="nope"))
