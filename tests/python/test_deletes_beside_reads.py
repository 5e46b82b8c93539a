"""Read-only calls beside a thread that writes and soft-deletes records of
every kind they read: each call answers from what is left and never fails
because a record it had found was deleted before it read it. Calls that
write fail, if at all, with the error of a missing record."""
import json
import re
import threading

import pytest

import halvane_db
from _helpers import envelope, packed

TENANT = "acme"
# Each read is called until the other thread has deleted DELETES_DURING
# records meanwhile, at least MIN_ROUNDS and at most MAX_ROUNDS times.
MIN_ROUNDS = 20
MAX_ROUNDS = 3_000
DELETES_DURING = 1_500
MAX_BATCHES = 20_000  # bound of the deleting thread
FAR = 4_000_000_000_000
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def relationship(kind, target):
    return [{"kind": kind, "target": target, "asserted_at": {"wall_ms": 1, "logical": 0},
             "metadata": None}]


def typed(db, subject="deploys", relationships=(), text="deploy failed on lock timeout"):
    env = envelope(subject=subject, relationships=list(relationships),
                   provenance={"surprise": 0.9, "prediction_error": 0.9})
    return db.write_epistemic(TENANT, "workspace", json.dumps({"text": text}), env, "ops")


def intention():
    return json.dumps({"description": "check the deploy", "action": {"tool": "notify"},
                       "cue": {"not_before": [1, 0]}})


def batch(db, anchor, supersede):
    """Records of every kind the reads look at; the anchor gets a
    contradicting effect, and a superseding one with `supersede` (two live
    ones at once would make its current head ambiguous)."""
    ids = [
        db.write(tenant_id=TENANT, payload=json.dumps({"text": "deploy note"}),
                 tags=["deploy", "skill"]),
        typed(db),
        typed(db, relationships=relationship("contradicts", anchor)),
        db.register_prospective(TENANT, "workspace", intention(), [], "agent"),
        db.register_prospective(TENANT, "workspace", intention(), [], "agent"),
        db.write_hypothesis(TENANT, "the deploy passes", "{}"),
    ]
    if supersede:
        ids.append(typed(db, relationships=relationship("supersedes", anchor)))
    return ids


class Store:
    """A store with records that stay and a thread that keeps writing and
    deleting others. `written` holds every id written; `deleted` the ids whose
    soft delete has returned, in order (appended to only)."""

    def __init__(self, db):
        self.db = db
        self.anchor = typed(db, text="deploy anchor")
        self.stable = [db.write(tenant_id=TENANT, payload=json.dumps({"text": "deploy kept"}),
                                tags=["deploy"]) for _ in range(5)]
        self.intention = db.register_prospective(TENANT, "workspace", intention(), [], "agent")
        self.hypothesis = db.write_hypothesis(TENANT, "the deploy holds", "{}")
        self.written = set(self.stable) | {self.anchor, self.intention, self.hypothesis}
        # Records present when the reads start, deleted while they run.
        self.pool = []
        for _ in range(8):
            ids = batch(db, self.anchor, supersede=False)
            self.written.update(ids)
            self.pool.append(ids)
        self.deleted = []
        self.stop = threading.Event()
        self.errors = []
        self.thread = threading.Thread(target=self.churn)

    def delete(self, ids):
        for i in ids:
            self.db.soft_delete(i)
            self.deleted.append(i)

    def churn(self):
        try:
            for n in range(MAX_BATCHES):
                if self.stop.is_set():
                    break
                if self.pool:
                    self.delete(self.pool.pop())
                ids = batch(self.db, self.anchor, supersede=True)
                self.written.update(ids)
                self.delete(ids)
        except Exception as e:  # pragma: no cover - reported by the test
            self.errors.append(e)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        assert self.errors == []


def ids_in(answer):
    """Every event id an answer mentions, at any depth."""
    if isinstance(answer, str):
        return set(UUID.findall(answer))
    return set(UUID.findall(json.dumps(answer)))


READS = {
    "list_eligible_prospective": lambda s, r: s.db.list_eligible_prospective(TENANT, packed(FAR)),
    "evaluate_prospective": lambda s, r: s.db.evaluate_prospective(s.intention, TENANT),
    "select_replay_candidates": lambda s, r: s.db.select_replay_candidates(TENANT),
    "assemble_executive_context":
        lambda s, r: s.db.assemble_executive_context("deploy failed", TENANT),
    "introspect": lambda s, r: s.db.introspect(TENANT),
    "detect_skills": lambda s, r: s.db.detect_skills(TENANT),
    "recall_epistemic": lambda s, r: s.db.recall_epistemic("deploy failed", TENANT),
    "recall": lambda s, r: s.db.recall("deploy failed", TENANT),
    "query": lambda s, r: s.db.query(TENANT, limit=1000),
    "list_pending_hypotheses": lambda s, r: s.db.list_pending_hypotheses(TENANT),
    "hypothesis_status": lambda s, r: s.db.hypothesis_status(s.hypothesis),
    "get_summaries": lambda s, r: s.db.get_summaries(TENANT),
    "verify_rebuildable": lambda s, r: s.db.verify_rebuildable(TENANT),
    "resolve_current_head": lambda s, r: s.db.resolve_current_head(s.anchor, TENANT),
    "trace_cause": lambda s, r: s.db.trace_cause(s.anchor, "forward", tenant_id=TENANT),
    "effects_of": lambda s, r: s.db.effects_of(s.anchor, TENANT),
    "assess_salience": lambda s, r: s.db.assess_salience(s.anchor, TENANT),
    "export": lambda s, r: s.db.export(str(s.tmp / f"export-{r}"), TENANT, "json"),
}


@pytest.mark.parametrize("name", list(READS))
def test_read_beside_deletes_answers_from_what_is_left(db, tmp_path, name):
    store = Store(db)
    store.tmp = tmp_path
    read = READS[name]
    answers = []
    with store:
        start = len(store.deleted)
        for r in range(MAX_ROUNDS):
            deleted_before = set(store.deleted[:])
            answer = read(store, r)
            # Nothing deleted before the call began is in its answer.
            assert not ids_in(answer) & deleted_before, name
            answers.append(answer)
            if r + 1 >= MIN_ROUNDS and len(store.deleted) - start >= DELETES_DURING:
                break
    for answer in answers:
        assert ids_in(answer) <= store.written, name
    assert store.deleted, "the deleting thread deleted nothing"


def test_writes_beside_deletes_fail_only_for_a_missing_record(db):
    """A write that names records as its basis may find one deleted; it then
    raises EventNotFoundError naming it."""
    store = Store(db)
    outcomes = []

    def attempt(fn):
        try:
            fn()
            outcomes.append("ok")
        except halvane_db.EventNotFoundError as e:
            assert re.fullmatch(r"\w+: Event [0-9a-f-]{36} not found", str(e)), str(e)
            outcomes.append("missing")

    with store:
        for _ in range(MIN_ROUNDS):
            attempt(lambda: db.run_replay_cycle(TENANT, "agent"))
            bundle = db.assemble_executive_context("deploy failed", TENANT)
            attempt(lambda: db.record_executive_context(bundle, "agent"))
            attempt(lambda: db.assess_metamemory(bundle))
            pending = json.loads(db.list_eligible_prospective(TENANT, packed(FAR)))
            if pending:
                attempt(lambda: db.transition_prospective(
                    pending[-1]["intention_event_id"], TENANT, "claimed", [], "agent"))
    assert outcomes
