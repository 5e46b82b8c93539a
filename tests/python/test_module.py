"""The module as a whole: version, registration order, classes, exception
hierarchy and the error mapping's shape."""
import subprocess
import sys

import pytest

import halvane_db

EXCEPTIONS = [
    "OrviError",
    "PolicyViolationError",
    "BudgetExceededError",
    "RateLimitedError",
    "TenantQuotaExceededError",
    "MemoryBudgetExceededError",
    "IdempotencyConflictError",
    "WriteConflictError",
    "ScopeViolationError",
    "EventNotFoundError",
    "TenantNotFoundError",
    "CausalDepthExceededError",
    "InvalidTenantIdError",
    "InputValidationError",
    "SchemaMismatchError",
    "QueryParseError",
    "ReadOnlyModeError",
    "LockHeldByProcessError",
    "IncompatibleLockVersionError",
    "WalCorruptionError",
    "SstableError",
    "CompactionError",
    "QueryExecutionError",
    "InternalError",
]

# The module functions of other subsystems register between __version__ and
# the exceptions; they are not required to exist yet.
MODULE_FUNCTIONS = [
    "canonical_tenant_for_write",
    "expand_tenant_for_read",
    "is_canonical_tenant",
    "is_legacy_tenant",
    "all_canonical_tenants",
    "skill_tier_for_score",
    "skill_reexamine_threshold_breached",
    "skill_available_actions",
    "skill_compute_maturity",
    "skill_apply_transition",
    "skill_transition_tags",
    "skill_registry_step",
    "skill_lifecycle_transition_step",
    "skill_compute_conviction",
    "skill_load_weights_from_payloads",
    "skill_default_conviction_weights",
]


def test_version():
    assert halvane_db.__version__ == "0.2.14"


def test_module_name_and_doc():
    assert halvane_db.__name__ == "halvane_db"
    assert halvane_db.__doc__ == "Python module entry point."


def test_registration_order():
    names = [n for n in vars(halvane_db) if not n.startswith("__") or n == "__version__"]
    functions = [n for n in MODULE_FUNCTIONS if n in names]
    assert names == ["HalvaneDB", "Session", "__version__"] + functions + EXCEPTIONS


def test_exception_hierarchy():
    base = halvane_db.OrviError
    assert base.__bases__ == (Exception,)
    assert base.__module__ == "halvane_db"
    for name in EXCEPTIONS[1:]:
        cls = getattr(halvane_db, name)
        assert cls.__bases__ == (base,), name
        assert cls.__module__ == "halvane_db"
        assert cls.__qualname__ == name
        assert repr(cls) == f"<class 'halvane_db.{name}'>"
        assert cls.__doc__ is None


def test_classes():
    assert repr(halvane_db.HalvaneDB) == "<class 'halvane_db.HalvaneDB'>"
    assert repr(halvane_db.Session) == "<class 'halvane_db.Session'>"
    assert halvane_db.HalvaneDB.__doc__ == "Python wrapper around the StorageEngine."
    assert halvane_db.HalvaneDB.__text_signature__ == "(data_dir, hnsw=False, embedding=None)"
    assert halvane_db.Session.__doc__ == (
        "Python wrapper around a `orvi_storage::Session`.\n"
        "\n"
        "Implements the Python context manager protocol so callers can use\n"
        "`with db.open_session(tenant, trace) as sess: ...`, which drops the\n"
        "cache on exit."
    )
    assert halvane_db.Session.__text_signature__ is None


def test_session_has_no_constructor():
    for args, kwargs in [((), {}), (("x",), {"y": 1})]:
        with pytest.raises(TypeError) as e:
            halvane_db.Session(*args, **kwargs)
        assert e.value.args == ("No constructor defined for Session",)


def test_wrong_receiver_is_a_type_error(tmp_path):
    db = halvane_db.HalvaneDB(str(tmp_path / "d"), embedding="none")
    with pytest.raises(TypeError):
        halvane_db.HalvaneDB.stats(5)
    with pytest.raises(TypeError):
        halvane_db.Session.cache_stats(db)


def test_engine_error_carries_one_message(tmp_path):
    db = halvane_db.HalvaneDB(str(tmp_path / "d"), embedding="none")
    db.write(tenant_id="acme", idempotency_key="k")
    with pytest.raises(halvane_db.IdempotencyConflictError) as e:
        db.write(tenant_id="acme", idempotency_key="k")
    assert len(e.value.args) == 1
    assert str(e.value) == e.value.args[0]
    assert isinstance(e.value, halvane_db.OrviError)
    assert type(e.value).__module__ == "halvane_db"


def test_second_import_returns_the_same_module():
    import importlib

    again = importlib.import_module("halvane_db")
    assert again is halvane_db


def test_only_the_entry_point_is_exported():
    nm = subprocess.run(["nm", "-D", "--defined-only", halvane_db.__file__],
                        capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm not available")
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_halvane_db"]


def test_import_in_a_fresh_interpreter():
    out = subprocess.run([sys.executable, "-c", "import halvane_db; print(halvane_db.__version__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0.2.14"
