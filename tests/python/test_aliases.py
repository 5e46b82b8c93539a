"""The tenant-alias module functions over the fixed table of canonical ids and
their legacy aliases."""
import inspect

import pytest

import halvane_db

TABLE = [("ashgrove-ai-us", "US"), ("ashgrove-ai-in", "IN"), ("halvane-data", "halvane")]

CASES = [
    # (text, canonical_tenant_for_write, expand_tenant_for_read, canonical?, legacy?)
    ("US", "ashgrove-ai-us", ["ashgrove-ai-us", "US"], False, True),
    ("IN", "ashgrove-ai-in", ["ashgrove-ai-in", "IN"], False, True),
    ("halvane", "halvane-data", ["halvane-data", "halvane"], False, True),
    ("ashgrove-ai-us", "ashgrove-ai-us", ["ashgrove-ai-us", "US"], True, False),
    ("ashgrove-ai-in", "ashgrove-ai-in", ["ashgrove-ai-in", "IN"], True, False),
    ("halvane-data", "halvane-data", ["halvane-data", "halvane"], True, False),
    # Exact, case-sensitive, untrimmed matching; no tenant-id rules.
    ("us", "us", ["us"], False, False),
    ("Halvane", "Halvane", ["Halvane"], False, False),
    (" US", " US", [" US"], False, False),
    ("", "", [""], False, False),
    ("not a valid/tenant", "not a valid/tenant", ["not a valid/tenant"], False, False),
    ("acme", "acme", ["acme"], False, False),
]


@pytest.mark.parametrize("text,canonical,expanded,is_canonical,is_legacy", CASES)
def test_alias_table(text, canonical, expanded, is_canonical, is_legacy):
    assert halvane_db.canonical_tenant_for_write(text) == canonical
    assert halvane_db.canonical_tenant_for_write(tenant_id=text) == canonical
    assert halvane_db.expand_tenant_for_read(text) == expanded
    assert halvane_db.is_canonical_tenant(text) is is_canonical
    assert halvane_db.is_legacy_tenant(text) is is_legacy


def test_all_canonical_tenants_is_a_new_list_each_time():
    first = halvane_db.all_canonical_tenants()
    assert first == [c for c, _ in TABLE]
    first.append("x")
    assert halvane_db.all_canonical_tenants() == [c for c, _ in TABLE]
    expanded = halvane_db.expand_tenant_for_read("US")
    expanded.clear()
    assert halvane_db.expand_tenant_for_read("US") == ["ashgrove-ai-us", "US"]


FUNCTIONS = ["canonical_tenant_for_write", "expand_tenant_for_read", "is_canonical_tenant",
             "is_legacy_tenant"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_argument_must_be_str(name):
    fn = getattr(halvane_db, name)
    for bad in (None, b"US", 1):
        with pytest.raises(TypeError) as info:
            fn(bad)
        assert str(info.value).startswith("argument 'tenant_id': ")
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn("US", "IN")
    with pytest.raises(TypeError):
        fn(tenant="US")
    with pytest.raises(TypeError):
        halvane_db.all_canonical_tenants("x")


def test_registration_order_signatures_and_docs():
    names = [n for n in vars(halvane_db) if not n.startswith("_")]
    assert names[2:7] == FUNCTIONS + ["all_canonical_tenants"]
    for name in FUNCTIONS:
        assert str(inspect.signature(getattr(halvane_db, name))) == "(tenant_id)"
    assert str(inspect.signature(halvane_db.all_canonical_tenants)) == "()"
    assert halvane_db.canonical_tenant_for_write.__doc__ == (
        "Canonicalize a (possibly-legacy) tenant_id to the new naming.\n\n"
        "`US` \u2192 `ashgrove-ai-us`, `IN` \u2192 `ashgrove-ai-in`,\n"
        "`halvane` \u2192 `halvane-data`. Anything unrecognized is\n"
        "returned unchanged.")
    assert halvane_db.expand_tenant_for_read.__doc__ == (
        "Return `[canonical, ...legacy]` partitions for a read fan-out.\n\n"
        "Calling with either a canonical or a legacy id yields the same\n"
        "list, in canonical-first order, so result merges land newer-first.")
    assert halvane_db.is_canonical_tenant.__doc__ == (
        "Whether this tenant_id is in the new naming. Diagnostics helper.")
    assert halvane_db.is_legacy_tenant.__doc__ == (
        "Whether this tenant_id is a legacy alias. Diagnostics helper.")
    assert halvane_db.all_canonical_tenants.__doc__ == (
        "All canonical (new) tenant ids \u2014 what the console dropdown shows.")
    assert halvane_db.is_legacy_tenant.__module__ == "halvane_db"
