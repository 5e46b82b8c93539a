"""summarize and get_summaries, introspect and verify_rebuildable: argument
checks in their order, the dict and JSON forms with their key orders, and the
main paths over records imported with old dates."""
import inspect
import json
import time

import pytest

import halvane_db
from _helpers import check_raises
from export_records import full_record, import_records

HOUR_MS = 3_600_000
DAY_MS = 86_400_000
NOTE = ("Derived indexes (vector/tag/temporal/causal) are rebuilt from the WAL on open(); the "
        "durable WAL + causal store are the source of truth. Deleting the .index directory loses "
        "no memory.")


def old_day_start(days_ago):
    return (int(time.time() * 1000) // DAY_MS - days_ago) * DAY_MS


# ---------------------------------------------------------------------------
# summarize


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"bucket_hours": 0}, ValueError, "bucket_hours must be 1-8760"),
    ({"bucket_hours": 8761}, ValueError, "bucket_hours must be 1-8760"),
    ({"min_records": 10001}, ValueError, "min_records must be <= 10000"),
    ({"summarize_after_hours": 8761}, ValueError, "summarize_after_hours must be <= 8760"),
    ({"gc_strategy": "AdditiveOverlay"}, ValueError, "unknown gc_strategy: AdditiveOverlay"),
    # The checks come in this order, all before the tenant id.
    ({"bucket_hours": 0, "min_records": 10001}, ValueError, "bucket_hours must be 1-8760"),
    ({"min_records": 10001, "gc_strategy": "x"}, ValueError, "min_records must be <= 10000"),
    ({"gc_strategy": "x", "tenant_id": "bad tenant"}, ValueError, "unknown gc_strategy: x"),
    ({"tenant_id": "bad tenant"}, halvane_db.InvalidTenantIdError,
     "tenant_id: Invalid tenant ID: ..."),
    ({"bucket_hours": -1}, OverflowError, "..."),
    ({"bucket_hours": "24"}, TypeError, "..."),
    ({"gc_strategy": None}, TypeError, "..."),
])
def test_summarize_argument_errors(db, kwargs, exc, message):
    kwargs = {"tenant_id": "acme", **kwargs}
    check_raises(lambda: db.summarize(**kwargs), exc, message)


def test_summarize_too_few_records_reports_zeros(db, tmp_path):
    base = old_day_start(10)
    import_records(db, tmp_path, [full_record("acme", {"i": i}, base + i) for i in range(99)])
    report = db.summarize("acme")
    assert list(report.items()) == [("buckets_processed", 0), ("buckets_skipped", 0),
                                    ("records_summarized", 0), ("summaries_created", 0)]
    assert db.get_summaries("acme") == []


def test_summarize_writes_one_summary_per_full_bucket(db, tmp_path):
    base = old_day_start(10)
    records = [full_record("acme", {"i": i}, base + i, tags=["deploy"]) for i in range(25)]
    records += [full_record("acme", {"j": j}, base + 3 * DAY_MS + j) for j in range(5)]
    records += [full_record("acme", {"k": k}, base + 3 * DAY_MS + 100 + k, tags=["skill"])
                for k in range(30)]
    import_records(db, tmp_path, records)
    for k in range(45):  # recent records count toward the total but are not old
        db.write(tenant_id="acme", payload=json.dumps({"recent": k}))

    report = db.summarize("acme", gc_strategy="tiered_compaction")
    assert report == {"buckets_processed": 1, "buckets_skipped": 1, "records_summarized": 25,
                      "summaries_created": 1}
    (summary,) = db.get_summaries("acme")
    assert summary["mem_type"] == "summary"
    assert summary["scope"] == "workspace"
    assert summary["actor"] == "orvi-summarizer"
    assert summary["tags"] == ["summary", "deploy"]
    assert sorted(summary["caused_by"]) == sorted(r["event_id"] for r in records[:25])
    payload = json.loads(summary["payload"])
    assert payload["summary"]["gc_strategy"] == "TieredCompaction"
    assert payload["summary"]["bucket_start_ms"] == base
    assert payload["text"] == (f"Summary of 25 events from {base} to {base + DAY_MS}. "
                               "Dominant tags: [deploy]. 10 root events, 10 policy decisions.")
    # Covered records stay; another tenant sees no summaries.
    assert all(db.get(r["event_id"])["deleted_at"] is None for r in records)
    assert db.get_summaries("other") == []

    db.summarize("acme")
    assert len(db.get_summaries("acme")) == 2
    assert len(db.get_summaries("acme", limit=1)) == 1
    assert db.get_summaries("acme", limit=0) == []


@pytest.mark.parametrize("count,parts", [(64, [64]), (65, [33, 32]), (150, [50, 50, 50])])
def test_summarize_bucket_over_the_parent_limit_in_parts(db, tmp_path, count, parts):
    # An agent's ordinary day: more records than one record may name as causal
    # parents. Every record is covered by exactly one summary of its bucket.
    base = old_day_start(10)
    records = [full_record("acme", {"turn": i}, base + i, tags=["chat"]) for i in range(count)]
    records += [full_record("acme", {"j": j}, base - 20 * DAY_MS + j) for j in range(40)]
    import_records(db, tmp_path, records)
    report = db.summarize("acme")
    assert report == {"buckets_processed": 2, "buckets_skipped": 0,
                      "records_summarized": count + 40, "summaries_created": len(parts) + 1}

    summaries = [s for s in db.get_summaries("acme", limit=100)
                 if json.loads(s["payload"])["summary"]["bucket_start_ms"] == base]
    assert sorted(len(s["caused_by"]) for s in summaries) == sorted(parts)
    covered = [eid for s in summaries for eid in s["caused_by"]]
    assert sorted(covered) == sorted(r["event_id"] for r in records[:count])
    for s in summaries:
        payload = json.loads(s["payload"])
        n = len(s["caused_by"])
        assert payload["summary"]["event_count"] == n
        assert payload["summary"]["bucket_end_ms"] == base + DAY_MS
        assert payload["text"].startswith(f"Summary of {n} events from {base} to {base + DAY_MS}.")
        assert s["tags"] == ["summary", "chat"]


# ---------------------------------------------------------------------------
# introspect


def test_introspect_empty_tenant(db):
    report = db.introspect("acme")
    assert list(report) == ["tenant_id", "total_records", "avg_importance", "at_risk_count",
                            "tag_frequency", "type_distribution", "scope_distribution",
                            "skill_stats", "temporal_distribution", "causal_stats",
                            "most_accessed"]
    assert report == {
        "tenant_id": "acme", "total_records": 0, "avg_importance": 0.0, "at_risk_count": 0,
        "tag_frequency": [], "type_distribution": {}, "scope_distribution": {},
        "skill_stats": {"total_skills": 0, "pinned_skills": 0, "avg_skill_importance": 0.0},
        "temporal_distribution": [{"label": f"day-{i}", "count": 0} for i in range(7)],
        "causal_stats": {"records_with_causes": 0, "avg_causal_parents": 0.0, "root_events": 0},
        "most_accessed": [],
    }
    assert list(report["skill_stats"]) == ["total_skills", "pinned_skills", "avg_skill_importance"]
    assert list(report["causal_stats"]) == ["records_with_causes", "avg_causal_parents",
                                            "root_events"]


def test_introspect_reports_the_tenants_statistics(db, tmp_path):
    newest = old_day_start(30) + 5000
    a = full_record("acme", {"a": 1}, newest, tags=["skill", "x"], importance=0.2,
                    importance_hint=0.95, access_count=4)
    b = full_record("acme", {"b": 1}, newest - DAY_MS - 1, tags=["x"], importance=0.19,
                    caused_by=[a["event_id"]], scope="org", access_count=4)
    c = full_record("acme", {"c": 1}, newest - 9 * DAY_MS, importance=0.9,
                    caused_by=[a["event_id"], b["event_id"]], mem_type="artifact")
    d = full_record("beta", {"d": 1}, newest)
    import_records(db, tmp_path, [a, b, c, d])

    report = db.introspect("acme")
    assert report["total_records"] == 3
    assert report["avg_importance"] == pytest.approx((0.2 + 0.19 + 0.9) / 3)
    assert report["at_risk_count"] == 1
    assert report["tag_frequency"] == [{"tag": "x", "count": 2}, {"tag": "skill", "count": 1}]
    assert report["type_distribution"] == {"long_term": 2, "artifact": 1}
    assert report["scope_distribution"] == {"workspace": 2, "org": 1}
    assert report["skill_stats"] == {"total_skills": 1, "pinned_skills": 1,
                                     "avg_skill_importance": 0.2}
    assert [e["count"] for e in report["temporal_distribution"]] == [1, 1, 0, 0, 0, 0, 0]
    assert report["causal_stats"] == {"records_with_causes": 2, "avg_causal_parents": 1.5,
                                      "root_events": 1}
    assert report["most_accessed"] == [
        {"event_id": a["event_id"], "access_count": 4},
        {"event_id": b["event_id"], "access_count": 4},
        {"event_id": c["event_id"], "access_count": 0},
    ]


@pytest.mark.parametrize("tenant,exc,message", [
    ("bad tenant", halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: ..."),
    (5, TypeError, "..."),
])
def test_introspect_argument_errors(db, tenant, exc, message):
    check_raises(lambda: db.introspect(tenant), exc, message)


# ---------------------------------------------------------------------------
# verify_rebuildable


def test_verify_rebuildable_empty_tenant_exact_text(db):
    assert db.verify_rebuildable("acme") == (
        '{"tenant_id":"acme","record_count":0,"root_count":0,"chain_intact":true,'
        '"chain_feature_enabled":true,"note":' + json.dumps(NOTE) + "}")


def test_verify_rebuildable_counts_live_records_and_writes_nothing(db, tmp_path):
    a = db.write(tenant_id="acme", payload='{"a": 1}')
    db.write(tenant_id="acme", payload='{"b": 1}', caused_by=[a])
    gone = db.write(tenant_id="acme", payload='{"c": 1}')
    db.write(tenant_id="beta", payload='{"d": 1}')
    db.soft_delete(gone)
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    total = db.total_records()

    report = json.loads(db.verify_rebuildable(tenant_id="acme"))
    assert list(report) == ["tenant_id", "record_count", "root_count", "chain_intact",
                            "chain_feature_enabled", "note"]
    assert report["record_count"] == 2
    assert report["root_count"] == 1
    assert report["chain_intact"] is True
    assert report["chain_feature_enabled"] is True
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before
    assert db.total_records() == total
    check_raises(lambda: db.verify_rebuildable("bad tenant"), halvane_db.InvalidTenantIdError,
                 "tenant_id: Invalid tenant ID: ...")


@pytest.mark.parametrize("name,sig", [
    ("summarize", "(tenant_id, bucket_hours=24, min_records=20, min_total_records=100, "
                  "summarize_after_hours=72, gc_strategy='additive_overlay')"),
    ("get_summaries", "(tenant_id, limit=20)"),
    ("introspect", "(tenant_id)"),
    ("export", "(out_dir, tenant_id, format='both')"),
    ("verify_rebuildable", "(tenant_id)"),
])
def test_report_method_signatures(db, name, sig):
    assert str(inspect.signature(getattr(db, name))) == sig
