"""Quick start: an agent's memory session with halvane_db, end to end.

An agent works on a deploy incident. It records what happened as memory
records (with tags, causal parents and importance), recalls what is relevant
to a question within a token budget, works through a session whose cache
answers follow-up reads, shuts down cleanly with drain(), and after a restart
recalls the same memories again. Then it records what it believes as typed
memories, asks for a bounded working context for its next step, keeps a
prediction until an outcome resolves it, and exports its memory as files.

Run it with `bash scripts/run_example.sh` (builds the module, makes sure the
embedding model is available, then runs this file), or directly with
`python examples/quickstart.py [DATA_DIR]`.
"""
import json
import pathlib
import shutil
import sys
import tempfile
import textwrap
import time

import halvane_db

TENANT = "acme-support"


def text_of(record):
    return json.loads(record["payload"]).get("text", record["payload"])


def show_recall(title, results):
    print(f"\n{title}")
    if not results:
        print("  (nothing recalled)")
    for rank, r in enumerate(results, 1):
        b = r["score_breakdown"]
        pin = " pinned" if r["pinned"] else ""
        print(f"  {rank}. score {r['score']:.3f}{pin}  [{', '.join(r['tags'])}]")
        print(textwrap.indent(textwrap.fill(text_of(r), 72), "       "))
        print(f"       similarity {b['similarity']:.3f}  recency {b['recency']:.3f}  "
              f"importance {b['importance']:.3f}  tags/words {b['tag_overlap']:.3f}")


def write_history(db):
    """A short incident history. Each call returns the new record's event id."""
    def remember(text, tags, caused_by=(), importance=None, mem_type="long_term"):
        return db.write(tenant_id=TENANT, run_id="incident-4711", mem_type=mem_type,
                        payload=json.dumps({"text": text}), tags=list(tags),
                        caused_by=list(caused_by), actor="support-agent",
                        importance_hint=importance)

    request = remember("The customer asked us to deploy release 2.3 of the billing service "
                       "to production tonight.", ["deploy", "request"], importance=0.6)
    migration = remember("Ran database migration 42 for release 2.3; it held a lock on the "
                         "invoices table for 14 minutes.", ["deploy", "database"], [request])
    failure = remember("The production deploy failed: health checks timed out while the "
                       "invoices table was locked by the migration.",
                       ["incident", "deploy"], [migration], importance=0.9)
    remember("Lesson learned: run long migrations before switching traffic, and set "
             "lock_timeout to 5 seconds.", ["skill", "deploy"], [failure], importance=0.97)
    remember("The customer prefers short answers with a link to the runbook.",
             ["preference"], importance=0.7)
    remember("Weekly metrics: sign-ups grew by 8 percent.", ["metrics"], mem_type="session")
    return failure


def typed_memory(db, subject, text, kind="observation", status="observed", confidence=0.9):
    """A typed memory: a payload plus its epistemic envelope (what kind of
    knowledge it is, how sure the agent is, about what)."""
    now = {"wall_ms": int(time.time() * 1000), "logical": 0}
    envelope = {"kind": kind, "status": status, "source": "support-agent", "subject": subject,
                "observed_at": now, "confidence": confidence,
                "validity": {"valid_from": now, "valid_until": None},
                "provenance": None, "relationships": []}
    return db.write_epistemic(TENANT, "workspace", json.dumps({"text": text}),
                              json.dumps(envelope), "support-agent")


def working_context_and_prediction(db, data_dir):
    typed_memory(db, "deploys", "Never switch traffic while a migration holds a table lock.",
                 kind="directive", confidence=1.0)
    typed_memory(db, "deploys", "Migration 42 locks the invoices table for about 14 minutes.")
    typed_memory(db, "billing", "The billing service health check times out after 60 seconds.")

    # A bounded working context for the next step: directives first, every
    # memory left out listed with its reason. Nothing is executed.
    bundle = json.loads(db.assemble_executive_context(
        "plan the billing deploy around migration 42", TENANT))
    print(f"\nworking context: {len(bundle['selected'])} item(s), "
          f"{bundle['used_tokens']} of {bundle['budget_tokens']} tokens")
    for item in bundle["selected"]:
        print(f"  {item['kind']:<11} {item['record']['payload']['text']}")
    receipt = json.loads(db.record_executive_context(json.dumps(bundle), "support-agent"))
    print(f"  recorded as receipt {receipt['receipt_event_id']}")

    # A prediction kept until an outcome resolves it.
    hypothesis = db.write_hypothesis(TENANT, "Running migration 42 first lets the deploy pass.",
                                     json.dumps({"deploy": "passes"}), confidence=0.8)
    print(f"\npending predictions: {len(db.list_pending_hypotheses(TENANT))}")
    outcome = db.write(tenant_id=TENANT, payload=json.dumps(
        {"text": "Deploy of release 2.3 passed after running migration 42 first."}),
        tags=["deploy"], caused_by=[hypothesis], actor="support-agent")
    db.resolve_hypothesis(hypothesis, outcome, "validated")
    print(f"after the outcome: {db.hypothesis_status(hypothesis)['status']}, "
          f"pending {len(db.list_pending_hypotheses(TENANT))}")

    # The tenant's memory as files: a manifest, records that import_memory
    # reads back, and one Markdown lineage tree per causal root.
    export_dir = data_dir.parent / (data_dir.name + "-export")
    report = db.export(str(export_dir), TENANT)
    print(f"\nexported {report['record_count']} records to {export_dir}: "
          f"{sorted(p.name for p in export_dir.iterdir())}")
    return export_dir


def main():
    given = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else None
    data_dir = given or pathlib.Path(tempfile.mkdtemp(prefix="halvane-quickstart-"))
    print(f"halvane_db {halvane_db.__version__}, data directory {data_dir}")

    # 1. Open with the default embedder (the local sentence model).
    db = halvane_db.HalvaneDB(str(data_dir))
    print(f"embedder: {db.embedder_model_id()}, vector index: {db.vector_index_strategy()}")
    if db.embedder_model_id() == "noop":
        print("(no embedding model: recall uses tags, words, recency and importance)")

    # 2. Write what happened.
    failure = write_history(db)
    print(f"\nwrote {db.total_records()} memories for {TENANT}: {db!r}")
    print(f"the failure {failure} was caused by {db.get(failure)['caused_by']}")

    # 3. Recall for a question within a token budget.
    question = "Why did the production deploy of the billing service fail?"
    show_recall(f"recall: {question!r} (budget 80 tokens)",
                db.recall(question, TENANT, budget_tokens=80, top_k=10))

    # 4. A session: one agent turn with its own working-memory cache.
    with db.open_session(TENANT, "turn-1", budget_tokens=200) as session:
        show_recall("session recall: 'how should we run database migrations?'",
                    session.recall("how should we run database migrations?", top_k=5))
        session.get(failure)  # answered from the session's cache
        follow_up = session.write(payload=json.dumps(
            {"text": "Told the customer: the deploy is rescheduled after the migration fix."}),
            tags=["reply"], caused_by=[failure], actor="support-agent")
        session.get(follow_up)  # read-your-writes
        print(f"\n{session!r}")
        print(f"cache: {session.cache_stats()}")

    # 5. Clean shutdown: flush to table files, snapshot the indexes, checkpoint.
    flushes = db.drain()
    checkpoint = json.loads((data_dir / "checkpoint.json").read_text())
    print(f"\ndrain: {flushes} memtable flush(es); checkpoint {checkpoint['checkpoint_id']}, "
          f"{checkpoint['dag_node_count']} causal-graph nodes saved; {db!r}")
    # The engine (and the directory lock) lives until the database object and
    # every session opened from it are gone.
    del session, db

    # 6. Reopen and recall again: the memories are durable.
    db = halvane_db.HalvaneDB(str(data_dir))
    show_recall(f"after reopening: {question!r}",
                db.recall(question, TENANT, budget_tokens=80, top_k=10))
    check = db.recall_consistency_check(TENANT)
    print(f"\nhash chain of {TENANT}: intact={check['intact']} over {check['total']} records")
    stats = db.stats()
    print(f"stats: {stats['total_records']} records, {stats['sstable_count']} table file(s), "
          f"{stats['partition_count']} log partition(s), {stats['wal_recovery_records']} "
          f"log entries replayed at open")

    # 7. Typed memories, a working context, a prediction and an export.
    export_dir = working_context_and_prediction(db, data_dir)
    del db
    if given is None:
        shutil.rmtree(data_dir)
        shutil.rmtree(export_dir)


if __name__ == "__main__":
    main()
