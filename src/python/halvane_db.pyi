"""Type stub of the halvane_db extension module."""

from types import TracebackType
from typing import Any, Literal, Optional, TypedDict

__version__: str

# A list of str arguments (tags, event ids, capabilities). The module takes any
# sequence of str but a str itself, which it refuses with TypeError; a str is a
# Sequence[str] to a type checker, so these arguments are typed as a list or a
# tuple, and tags="incident" is caught before it runs.
_StrList = list[str] | tuple[str, ...]

# A str holding compact JSON text (read it with json.loads): what the methods
# annotated with it return, rather than Python objects.
_JsonText = str

# The closed sets of values the module accepts, so that a type checker catches
# a misspelt one. Matching is exact (case-sensitive) unless noted.
_Scope = Literal["user", "workspace", "org", "public_template"]
_MemType = Literal["ephemeral", "session", "long_term", "artifact", "summary", "hypothesis"]
# The constructor's `embedding` (None: the local model, or a notice and no model).
_EmbeddingBackend = Literal["local", "none"]
_Direction = Literal["backward", "forward"]
# export's `format` ("both", "json", "markdown" or "md") is matched in any
# letter case, which a Literal cannot say: it is typed str, its values named in
# its docstring.
# Epistemic envelopes (the JSON text given to write_epistemic and friends):
# their "kind", "status" and relationship "kind".
_MemoryKind = Literal[
    "directive", "observation", "experiment", "evidence", "hypothesis", "decision",
    "plan", "task", "correction", "outcome", "skill", "context_map",
]
_EpistemicStatus = Literal[
    "observed", "asserted", "provisional", "validated", "invalidated", "contested"
]
_RelationshipKind = Literal[
    "supersedes", "corrects", "contradicts", "validates", "invalidates", "current_head",
    "derived_from", "replayed_from", "trigger_when",
]
_RetentionState = Literal["active", "suppressed", "quarantined", "retired"]
# The states an intention can be moved to ("pending" is where it starts).
_ProspectiveTransition = Literal["claimed", "completed", "cancelled", "expired"]
_HypothesisResolution = Literal["validated", "invalidated"]
_HitlDecision = Literal["approved", "rejected"]
_AutonomyMode = Literal["manual", "semi_auto", "auto"]
_GcStrategy = Literal["additive_overlay", "tiered_compaction", "tombstone_archive"]
_PolicyDecision = Literal["allow", "challenge", "degrade", "sandbox", "block"]
_SkillLifecycleState = Literal[
    "proposed", "pending_approval", "approved", "active", "deprecated", "retired",
    "rejected", "superseded",
]
_SkillAction = Literal[
    "submit", "approve", "reject", "activate", "deprecate", "retire", "supersede"
]
_SkillTier = Literal["hypothesis", "silver", "gold", "crystallized", "re_examined"]

class _RecordDict(TypedDict):
    event_id: str
    tenant_id: str
    run_id: Optional[str]
    scope: _Scope
    mem_type: _MemType
    pack_id: Optional[str]
    payload: str
    tags: list[str]
    actor: str
    caused_by: list[str]
    risk_score: Optional[float]
    importance: float
    deleted_at: Optional[int]
    ts: int

class _ScoreBreakdown(TypedDict):
    similarity: float
    recency: float
    causal_proximity: float
    importance: float
    tag_overlap: float

class _RankedDict(_RecordDict):
    score: float
    pinned: bool
    score_breakdown: _ScoreBreakdown

class _StatsDict(TypedDict):
    writes_accepted: int
    writes_rejected_budget: int
    writes_rejected_idempotency: int
    writes_rejected_other: int
    txns_committed: int
    txns_aborted: int
    reads_get: int
    reads_scan: int
    rotations_total: int
    rotations_threshold: int
    rotations_pressure: int
    sstable_flushes: int
    wal_appends: int
    wal_recovery_records: int
    causal_traces: int
    hlc_persists: int
    record_count: int
    sstable_count: int
    sstable_record_count: int
    total_records: int
    partition_count: int
    vector_index_strategy: Literal["hnsw", "brute_force"]
    embedder_model_id: str
    has_policy: bool
    tenant_policy_count: int

class _ChainCheckDict(TypedDict):
    feature_enabled: bool
    tenant_id: str
    intact: bool
    total: int
    partial: bool
    broken_at: Optional[str]
    reason: Optional[str]

class _GcSweepDict(TypedDict):
    scanned: int
    deleted: int
    protected_by_causal: int
    protected_by_importance: int
    failed: int
    dry_run: bool

class _RecallWeightsDict(TypedDict):
    similarity: float
    recency: float
    causal_proximity: float
    importance: float
    tag_overlap: float

class _CacheStatsDict(TypedDict):
    entries: int
    used_tokens: int
    budget_tokens: int
    hits: int
    misses: int
    evictions: int
    step: int

class _CurrentHeadDict(TypedDict):
    requested: str
    current_head: str
    chain: list[str]
    tenant_id: str
    supporting_evidence: list[str]
    dissent: list[str]

class _ReconsolidationDict(TypedDict):
    requested: str
    previous_head: str
    replacement: str
    evidence: list[str]
    tenant_id: str

class _RevocationDict(TypedDict):
    revoked: str
    closure: list[str]
    tombstoned: list[str]
    residual_direct_references: int
    at_ms: int
    digest: int

class _PolicyDecisionDict(TypedDict):
    decision: _PolicyDecision
    policies_applied: list[str]
    violated_rule: Optional[str]
    message: Optional[str]
    latency_us: int

class _SnapshotDict(TypedDict):
    snapshot_id: str
    name: str
    description: Optional[str]
    created_at_wall_ms: int
    tenant_id: str
    record_count: int

class _SummarizeDict(TypedDict):
    buckets_processed: int
    buckets_skipped: int
    records_summarized: int
    summaries_created: int

class _TagCountDict(TypedDict):
    tag: str
    count: int

class _SkillStatsDict(TypedDict):
    total_skills: int
    pinned_skills: int
    avg_skill_importance: float

class _DayCountDict(TypedDict):
    label: str
    count: int

class _CausalStatsDict(TypedDict):
    records_with_causes: int
    avg_causal_parents: float
    root_events: int

class _AccessCountDict(TypedDict):
    event_id: str
    access_count: int

class _IntrospectionDict(TypedDict):
    tenant_id: str
    total_records: int
    avg_importance: float
    at_risk_count: int
    tag_frequency: list[_TagCountDict]
    type_distribution: dict[str, int]
    scope_distribution: dict[str, int]
    skill_stats: _SkillStatsDict
    temporal_distribution: list[_DayCountDict]
    causal_stats: _CausalStatsDict
    most_accessed: list[_AccessCountDict]

class _ExportDict(TypedDict):
    out_dir: str
    files_written: int
    record_count: int
    root_count: int
    chain_intact: bool

class _GateStatusDict(TypedDict):
    found: bool
    status: Optional[str]

class _PendingHypothesisDict(TypedDict):
    event_id: str
    write_ts_packed: int
    prediction: str
    confidence: Optional[float]
    resolution_deadline_packed: Optional[int]

class _PendingAdaptationDict(TypedDict):
    event_id: str
    write_ts_packed: int
    confidence: Optional[float]
    proposal_kind: Optional[str]

class _SkillCandidateDict(TypedDict):
    suggested_name: str
    description: str
    source_event_ids: list[str]
    avg_similarity: float
    occurrence_count: int

class HalvaneDB:
    """Python wrapper around the StorageEngine."""

    def __init__(
        self, data_dir: str, hnsw: bool = False, embedding: Optional[_EmbeddingBackend] = None
    ) -> None:
        """Opens the store in `data_dir` (created with mode 0700 when missing) and
        holds it, with its directory lock, until this object and every Session
        opened from it are gone. There is no close(): drop every reference.

        Args:
            data_dir: the data directory, a str. One process at a time: a directory
                another HalvaneDB holds (in this process or another) is refused.
            hnsw: True indexes vectors in hour-bucketed HNSW graphs instead of an
                exact search over all of a tenant's vectors (a bool).
            embedding: None loads the local sentence model (fetched on first use)
                and, when it cannot, prints one notice to stderr and recalls by
                words; "local" requires the model (RuntimeError when it cannot
                load); "none" runs without embeddings.

        Raises:
            RuntimeError: "Failed to open ORvi: ..." when the directory is locked,
                damage is found in it, or ORVI_WAL_HMAC_KEY is not valid hex.
            ValueError: an `embedding` other than None, "local" or "none", or a
                `data_dir` holding a NUL byte.
            TypeError: a `data_dir` that is not a str (a pathlib.Path included).
        """
    def vector_index_strategy(self) -> Literal["hnsw", "brute_force"]: ...
    def embedder_model_id(self) -> str: ...
    def open_session(
        self, tenant_id: str, trace_id: str, budget_tokens: int = 16000
    ) -> Session: ...
    def write(
        self,
        run_id: Optional[str] = None,
        tenant_id: Optional[str] = None,
        mem_type: Optional[_MemType] = None,
        scope: Optional[_Scope] = None,
        payload: Optional[str] = None,
        tags: Optional[_StrList] = None,
        caused_by: Optional[_StrList] = None,
        idempotency_key: Optional[str] = None,
        actor: Optional[str] = None,
        pack_id: Optional[str] = None,
        risk_score: Optional[float] = None,
        importance_hint: Optional[float] = None,
    ) -> str:
        """Writes one memory record and returns its event id.

        Only the payload keys text, summary, content and message are embedded: the
        first of them holding a non-blank string. A record without one has no vector;
        while any vector matches a recall query, it is found only through a tag
        filter, at similarity 0.
        The write is acknowledged once appended to the log; call sync() to make it
        survive a machine crash.

        `tenant_id` is required. Defaults: mem_type "session", scope "workspace",
        payload "{}" (JSON text), actor "system". `caused_by` lists the event ids of
        the record's causal parents; every entry must be an event id. `importance_hint`
        also sets the record's importance (otherwise 0.5).

        Allowed values: scope user, workspace, org or public_template; mem_type
        ephemeral, session, long_term, artifact, summary or hypothesis (both exact).
        A tenant id is 1 to 128 bytes of ASCII letters, digits, '_' and '-'. At most
        100 tags of 256 bytes, 64 causal parents (each a record stored here, of any
        tenant, soft-deleted ones too; an id never stored raises EventNotFoundError)
        and a 10 MiB payload. An importance_hint of 0.95 or more pins the record into
        every recall of its tenant. A repeated idempotency_key raises
        IdempotencyConflictError.
        """
    def write_epistemic(
        self,
        tenant_id: str,
        scope: _Scope,
        payload_json: str,
        envelope_json: str,
        actor: str,
        caused_by: Optional[_StrList] = None,
        idempotency_key: Optional[str] = None,
    ) -> str: ...
    def get(self, event_id: str) -> Optional[_RecordDict]: ...
    def get_scoped(self, event_id: str, tenant_id: str) -> Optional[_RecordDict]: ...
    def query(
        self,
        tenant_id: str,
        scope: Optional[_Scope] = None,
        limit: int = 100,
        start_ms: Optional[int] = None,
        end_ms: Optional[int] = None,
    ) -> list[_RecordDict]: ...
    def query_observed_time(
        self,
        tenant_id: str,
        observed_start_ms: int,
        observed_end_ms: int,
        scope: Optional[_Scope] = None,
        available_as_of_ms: Optional[int] = None,
        tags: Optional[_StrList] = None,
        limit: int = 100,
    ) -> list[_RecordDict]: ...
    def recall(
        self,
        query: str,
        tenant_id: str,
        budget_tokens: int = 4000,
        top_k: int = 50,
        tag_filter: Optional[_StrList] = None,
        include_pinned: bool = True,
        as_of_ms: Optional[int] = None,
    ) -> list[_RankedDict]:
        """Composite-score recall — the cognitive query primitive.

        Embeds the query, pulls the top-k vector candidates of the tenant, blends five
        signals (vector similarity, recency, causal proximity, importance, tag overlap)
        into one score and cuts the ranked list to the token budget.

        Only records whose payload had a non-blank string under text, summary, content
        or message carry a vector; while any vector matches the query, the others
        surface only through tag_filter, at similarity 0. When no vector matches, or
        the model could not load (the constructor printed one "[orvi] embedder
        unavailable" notice to stderr), recall is lexical: query words in payload
        and tags, recency and importance.

        Args:
            query: natural-language query string.
            tenant_id: tenant scope.
            top_k: how many raw vector hits to rescore (default 50).
            budget_tokens: approximate token budget for the returned payloads.
            tag_filter: only records whose tags intersect it are considered; None means
                no filter, and an empty list filters no vector hit but adds no
                other record (tagged, pinned or word-matched).
            include_pinned: records with importance_hint >= 0.95 that match the tag
                filter are included unconditionally.
            as_of_ms: leave out records written after this wall-clock millisecond
                and records superseded by a record written by then (None: now);
                deletions and retention states are still those of now.

        Returns:
            A list of dicts shaped like those of query, plus score, score_breakdown and
            pinned.

        score_breakdown holds the weighted contributions, which add up to score:
        0.40 x cosine similarity, 0.20 x recency (halving with each day of age), 0 for
        causal proximity, 0.15 x importance (counted up to 1) and 0.10 x the share of
        the query's words found in the tags. In lexical recall they are 0.25 x
        recency, 0.15 x importance and, under tag_overlap, 0.6 x the share of the
        query's words found in payload and tags. A pinned record scores
        1 + 0.15 x importance_hint instead and so ranks first. The budget counts
        each payload's compact JSON at 4 bytes a token; the first result is always
        returned, and the list ends at the first result that does not fit. The
        weights of set_recall_weights are not used.
        """
    def recall_skills(
        self, query: str, tenant_id: str, budget_tokens: int = 2000
    ) -> list[_RankedDict]: ...
    def recall_feedback(
        self,
        tenant_id: str,
        query: str,
        used_event_ids: _StrList,
        unused_event_ids: _StrList,
        quality_signal: Optional[float] = None,
    ) -> str: ...
    def set_recall_weights(
        self,
        tenant_id: str,
        similarity: float = 0.40,
        recency: float = 0.20,
        causal_proximity: float = 0.15,
        importance: float = 0.15,
        tag_overlap: float = 0.10,
    ) -> None:
        """Set per-tenant recall weights. Each weight must be in [0.0, 1.0] and sum to ~1.0.

        The weights are kept per tenant in memory (gone after a restart) and
        returned by get_recall_weights; recall ranks with its own fixed weights
        and does not read them.
        """
    def get_recall_weights(self, tenant_id: str) -> _RecallWeightsDict: ...
    def sync(self) -> None: ...
    def drain(self) -> int: ...
    def record_count(self) -> int: ...
    def partition_count(self) -> int: ...
    def sstable_count(self) -> int: ...
    def total_records(self) -> int: ...
    def stats(self) -> _StatsDict: ...
    def recall_consistency_check(
        self, tenant_id: str, max_records: Optional[int] = None
    ) -> _ChainCheckDict: ...
    def gc_sweep(self, tenant_id: str, dry_run: bool = True) -> _GcSweepDict: ...
    def soft_delete(self, event_id: str) -> str: ...
    def supersede(self, old_event_id: str, by_event_id: str) -> str: ...
    def resolve_current_head(self, event_id: str, tenant_id: str) -> _CurrentHeadDict: ...
    def reconsolidate(
        self,
        event_id: str,
        tenant_id: str,
        payload_json: str,
        envelope_json: str,
        evidence: _StrList,
        actor: str,
        idempotency_key: Optional[str] = None,
    ) -> _ReconsolidationDict: ...
    def revoke(self, event_id: str) -> _RevocationDict: ...
    def recall_epistemic(
        self,
        cue: str,
        tenant_id: str,
        subject: Optional[str] = None,
        kind: Optional[_MemoryKind] = None,
        top_k: int = 10,
        budget_tokens: int = 4000,
    ) -> _JsonText: ...
    def causes_of(self, event_id: str, tenant_id: Optional[str] = None) -> list[str]: ...
    def effects_of(self, event_id: str, tenant_id: Optional[str] = None) -> list[str]: ...
    def trace_cause(
        self,
        event_id: str,
        direction: _Direction = "backward",
        max_depth: int = 5,
        tenant_id: Optional[str] = None,
    ) -> list[dict[str, str | int]]: ...
    def load_cycle(self, root_event_id: str, max_depth: int = 10) -> dict[str, object]: ...
    def replay_cycle(self, root_event_id: str, max_depth: int = 10) -> dict[str, object]: ...
    def check_policy(
        self,
        tenant_id: str,
        payload_json: str = ...,
        risk_score: Optional[float] = None,
        est_cost_cents: Optional[int] = None,
        capabilities: Optional[_StrList] = None,
        scope: _Scope = ...,
        mode: _AutonomyMode = ...,
        current_regime: Optional[str] = None,
        open_position_count: int = 0,
        kill_switch_signals_json: Optional[str] = None,
        cumulative_spend_cents: int = 0,
    ) -> _PolicyDecisionDict: ...
    def load_policy_toml(self, toml_str: str) -> None: ...
    def clear_policy(self) -> None: ...
    def has_policy(self) -> bool: ...
    def load_policy_toml_for_tenant(self, tenant_id: str, toml_str: str) -> None: ...
    def clear_policy_for_tenant(self, tenant_id: str) -> bool: ...
    def has_policy_for_tenant(self, tenant_id: str) -> bool: ...
    def tenant_policy_count(self) -> int: ...
    def create_snapshot(
        self, tenant_id: str, name: str, description: Optional[str] = None
    ) -> str: ...
    def list_snapshots(self, tenant_id: Optional[str] = None) -> list[_SnapshotDict]: ...
    def rollback_to_snapshot(self, snapshot_id: str, tenant_id: Optional[str] = None) -> int:
        """Roll back to a named snapshot: every record of the snapshot's tenant written
        after it is soft-deleted; records written after the rollback began are left
        alone. Returns how many records this call deleted: a record already deleted
        (by a concurrent rollback, say) is not counted, so concurrent rollbacks of one
        snapshot add up to the records deleted. With `tenant_id` the snapshot must
        belong to that tenant or the call reports it not found, so that a caller cannot
        roll back another tenant's memory by snapshot id; without it the call is
        tenant-agnostic (internal and administrative use)."""
    def import_memory(self, in_dir: str) -> _JsonText:
        """The restore and migrate half of the portability pipeline: reads the
        full-fidelity records.json that `export` wrote into `in_dir` and restores every
        record with its event id, timestamps, and causal and chain links. Re-importing
        the same directory skips the records already present by event id, so it is safe
        to re-run; a move to another machine is `export` on the old one, a copy of the
        directory and `import_memory` on the new one. The whole file is checked first:
        a record with an invalid tenant id or dated too far ahead refuses the import
        with nothing written. Returns a JSON report.

        Records keep their tenants; an event id already stored (in any tenant) is
        skipped. They arrive as exported, with no policy check and no new chain hash;
        but a record that a write would refuse (over a limit, a broken epistemic
        envelope) or whose content no longer matches its chain hash refuses the
        import with InputValidationError, nothing written. A record without an
        embedding gets one when this store embeds and it has text. Only records.json
        (and the chain_links.log an export may write beside it) is read, so a
        records.json written or filtered by hand imports as well (each record with
        every key of the exported form: a missing one raises ValueError "... missing
        field `timestamp` ..."; a record left out of the middle of a tenant's chain
        makes chain_intact_after false, even in a fresh store); while an export
        into `in_dir` runs, the import waits for it (Ctrl-C ends the wait) and reads
        the whole export. A
        directory without a readable records.json raises RuntimeError
        "import_memory: reading ... failed ..."; a malformed records.json raises
        ValueError. The report's keys: imported,
        skipped_duplicates, reembedded, tenants, chain_intact_after,
        chain_feature_enabled, note.

        chain_intact_after is false when this store already held records of an
        imported tenant that are not part of the exported chain (records written here,
        soft-deleted ones included, or imported from another store): the import joins
        two hash chains, and from then on recall_consistency_check, verify_rebuildable
        and export report that tenant's chain broken, whatever is written later. Every
        record is still imported and readable. To keep a tenant's chain checkable,
        import it into a store that holds none of its records (or only those of
        earlier exports of the same source store).
        An empty `in_dir`, or one holding a NUL byte, raises ValueError; a path that
        is not a str (a pathlib.Path) raises TypeError.
        """
    def reembed(self, tenant_id: str) -> _JsonText: ...
    def summarize(
        self,
        tenant_id: str,
        bucket_hours: int = 24,
        min_records: int = 20,
        min_total_records: int = 100,
        summarize_after_hours: int = 72,
        gc_strategy: _GcStrategy = "additive_overlay",
    ) -> _SummarizeDict:
        """Summarize old records for a tenant.

        A pass reads the tenant's newest 50,000 records and, when there are at least
        `min_total_records` of them, groups the records older than
        `summarize_after_hours` (72 hours by default) into buckets of `bucket_hours`;
        every bucket of at least `min_records` records gets a new summary record
        (memory type summary, scope workspace, importance 0.8) whose causal parents
        are the records it covers. Records tagged skill or artifact and earlier
        summaries are never covered. Nothing is deleted, whatever `gc_strategy`
        says, so a later pass summarizes the same buckets again. Returns the counts
        buckets_processed, buckets_skipped, records_summarized and summaries_created.
        """
    def get_summaries(self, tenant_id: str, limit: int = 20) -> list[_RecordDict]: ...
    def introspect(self, tenant_id: str) -> _IntrospectionDict: ...
    def export(
        self, out_dir: str, tenant_id: str, format: str = "both"
    ) -> _ExportDict:
        """Export the tenant's live records under `out_dir` (created when missing):
        records.json (read back by import_memory), one Markdown lineage file per causal
        root under lineage/, and MANIFEST.json, written last. `format` is "markdown"
        (or "md"), "json" or "both", in any letter case.

        Only live records are exported (soft-deleted ones are not), the newest
        1,000,000 at most. import_memory needs records.json, which the formats
        "json" and "both" write. When the export leaves records out (soft-deleted
        ones), those formats also write chain_links.log beside records.json, the chain
        links of the records left out, which import_memory reads to keep the chain
        intact. An export replaces an earlier export's files in `out_dir` whole
        (nothing of it stays) and leaves every other file there: in lineage/ it
        replaces only the lineage files an export wrote (named by a root id and
        starting with a lineage file's header, or empty) and files at paths it
        writes itself; a failed one leaves the directory as it was. One killed halfway
        may leave no export in `out_dir` (the earlier one kept in a
        .export-staging-<uuid> folder there until an export there succeeds), never
        files of two exports. Exports into one `out_dir`, from this process or others,
        wait for each other without holding the interpreter; Ctrl-C ends the wait
        (KeyboardInterrupt) with nothing written. Returns a dict with out_dir,
        files_written, record_count, root_count and chain_intact.
        An empty `out_dir`, or one holding a NUL byte, raises ValueError; a path that
        is not a str (a pathlib.Path) raises TypeError.

        The whole export is built in memory before the first file is written (at the
        peak about 15 KB per record without the embedding model, about 60 KB with it:
        each record carries its embedding), with the interpreter lock released; the files
        are then written with it held, so other Python threads wait for the writing
        (seconds for 100,000 records).
        """
    def verify_rebuildable(self, tenant_id: str) -> _JsonText: ...
    def assemble_executive_context(
        self,
        query: str,
        tenant_id: str,
        goal_event_id: Optional[str] = None,
        trace_id: Optional[str] = None,
        policy_json: Optional[str] = None,
    ) -> _JsonText: ...
    def record_executive_context(
        self, bundle_json: str, actor: str, idempotency_key: Optional[str] = None
    ) -> _JsonText: ...
    def assess_metamemory(self, bundle_json: str, policy_json: Optional[str] = None) -> _JsonText: ...
    def record_metamemory(
        self,
        assessment_json: str,
        evidence: _StrList,
        actor: str,
        idempotency_key: Optional[str] = None,
    ) -> _JsonText: ...
    def register_prospective(
        self,
        tenant_id: str,
        scope: _Scope,
        intention_json: str,
        evidence: _StrList,
        actor: str,
        idempotency_key: Optional[str] = None,
    ) -> str: ...
    def evaluate_prospective(
        self,
        intention_id: str,
        tenant_id: str,
        context_event_id: Optional[str] = None,
        now_packed: Optional[int] = None,
    ) -> _JsonText: ...
    def list_eligible_prospective(
        self,
        tenant_id: str,
        now_packed: int,
        context_event_id: Optional[str] = None,
        limit: int = 100,
    ) -> _JsonText: ...
    def transition_prospective(
        self,
        intention_id: str,
        tenant_id: str,
        new_state: _ProspectiveTransition,
        evidence: _StrList,
        actor: str,
        context_event_id: Optional[str] = None,
        idempotency_key: Optional[str] = None,
    ) -> _JsonText: ...
    def assess_salience(
        self, event_id: str, tenant_id: str, policy_json: Optional[str] = None
    ) -> _JsonText: ...
    def transition_retention(
        self,
        event_id: str,
        tenant_id: str,
        new_state: _RetentionState,
        evidence: _StrList,
        actor: str,
        idempotency_key: Optional[str] = None,
    ) -> _JsonText: ...
    def reconcile_skill_retention(
        self,
        skill_id: str,
        tenant_id: str,
        actor: str,
        policy_json: Optional[str] = None,
        idempotency_key: Optional[str] = None,
    ) -> _JsonText: ...
    def write_hypothesis(
        self,
        tenant_id: str,
        prediction: str,
        expected_outcome_json: str = ...,
        scope: _Scope = ...,
        resolution_deadline_packed: Optional[int] = None,
        confidence: Optional[float] = None,
    ) -> str: ...
    def resolve_hypothesis(
        self, hypothesis_id: str, outcome_id: str, status: _HypothesisResolution
    ) -> str: ...
    def hypothesis_status(self, hypothesis_id: str) -> _GateStatusDict: ...
    def list_pending_hypotheses(
        self, tenant_id: str, limit: int = 10000
    ) -> list[_PendingHypothesisDict]: ...
    def propose_adaptation(
        self,
        tenant_id: str,
        proposal_json: str,
        scope: _Scope = ...,
        evidence_event_ids: Optional[_StrList] = None,
        confidence: Optional[float] = None,
    ) -> str: ...
    def record_hitl_decision(
        self,
        proposal_id: str,
        decision: _HitlDecision,
        operator: str,
        rationale: Optional[str] = None,
    ) -> str: ...
    def adaptation_decision_status(self, proposal_id: str) -> _GateStatusDict: ...
    def list_pending_adaptations(
        self, tenant_id: str, limit: int = 10000
    ) -> list[_PendingAdaptationDict]: ...

    def select_replay_candidates(
        self,
        tenant_id: str,
        max_candidates: int = 16,
        max_per_subject: int = 2,
        min_score: float = 0.10,
        scan_limit: int = 50000,
    ) -> _JsonText: ...
    def run_replay_cycle(
        self,
        tenant_id: str,
        actor: str,
        idempotency_key: Optional[str] = None,
        max_candidates: int = 16,
        max_per_subject: int = 2,
        min_score: float = 0.10,
        scan_limit: int = 50000,
    ) -> _JsonText: ...
    def propose_consolidated_skill(
        self,
        tenant_id: str,
        replay_receipt_id: str,
        subject: str,
        proposal_json: str,
        actor: str,
        idempotency_key: Optional[str] = None,
    ) -> str: ...
    def evaluate_skill_promotion(
        self,
        tenant_id: str,
        replay_receipt_id: str,
        proposal_id: str,
        min_validation_events: int = 5,
        min_independent_sources: int = 2,
        min_success_rate: float = 0.80,
        min_wilson_lower_bound: float = 0.50,
    ) -> _JsonText: ...
    def promote_consolidated_skill(
        self,
        tenant_id: str,
        replay_receipt_id: str,
        proposal_id: str,
        actor: str,
        idempotency_key: Optional[str] = None,
        min_validation_events: int = 5,
        min_independent_sources: int = 2,
        min_success_rate: float = 0.80,
        min_wilson_lower_bound: float = 0.50,
    ) -> _JsonText: ...
    def detect_skills(
        self,
        tenant_id: str,
        hours: int = 168,
        similarity_threshold: float = 0.85,
        min_occurrences: int = 3,
    ) -> list[_SkillCandidateDict]: ...

class Session:
    def get(self, event_id: str) -> Optional[_RecordDict]: ...
    def recall(
        self,
        query: str,
        budget_tokens: int = 4000,
        top_k: int = 50,
        tag_filter: Optional[_StrList] = None,
        include_pinned: bool = True,
    ) -> list[_RankedDict]: ...
    def recall_skills(self, query: str, budget_tokens: int = 2000) -> list[_RankedDict]: ...
    def write(
        self,
        run_id: Optional[str] = None,
        mem_type: Optional[_MemType] = None,
        scope: Optional[_Scope] = None,
        payload: Optional[str] = None,
        tags: Optional[_StrList] = None,
        caused_by: Optional[_StrList] = None,
        idempotency_key: Optional[str] = None,
        actor: Optional[str] = None,
        pack_id: Optional[str] = None,
        risk_score: Optional[float] = None,
        importance_hint: Optional[float] = None,
    ) -> str: ...
    def evict(self, event_id: str) -> bool: ...
    def cache_stats(self) -> _CacheStatsDict: ...
    def tenant_id(self) -> str: ...
    def trace_id(self) -> str: ...
    def __enter__(self) -> Session: ...
    def __exit__(
        self,
        _exc_type: Optional[type[BaseException]],
        _exc_val: Optional[BaseException],
        _exc_tb: Optional[TracebackType],
    ) -> Literal[False]: ...

def canonical_tenant_for_write(tenant_id: str) -> str: ...
def expand_tenant_for_read(tenant_id: str) -> list[str]: ...
def is_canonical_tenant(tenant_id: str) -> bool: ...
def is_legacy_tenant(tenant_id: str) -> bool: ...
def all_canonical_tenants() -> list[str]: ...
def skill_tier_for_score(score: float) -> _SkillTier: ...
def skill_reexamine_threshold_breached(previous_score: float, current_score: float) -> bool: ...
def skill_available_actions(state: _SkillLifecycleState) -> list[_SkillAction]: ...
def skill_compute_maturity(
    entry_dict: dict[str, Any],
    payload_dict: dict[str, Any],
    weights: Optional[tuple[float, float, float]] = None,
) -> dict[str, float]: ...
def skill_apply_transition(
    entry_dict: dict[str, Any],
    action: _SkillAction,
    actor: str,
    reason: Optional[str] = None,
    proposal_eid: Optional[str] = None,
    superseded_by_eid: Optional[str] = None,
) -> dict[str, Optional[dict[str, Any]]]: ...
def skill_transition_tags(record_dict: dict[str, Any]) -> list[str]: ...
def skill_registry_step() -> str: ...
def skill_lifecycle_transition_step() -> str: ...
def skill_compute_conviction(
    components_dict: dict[str, Any], weights_dict: Optional[dict[str, Any]] = None
) -> dict[str, Any]: ...
def skill_load_weights_from_payloads(payloads: list[Any]) -> dict[str, float]: ...
def skill_default_conviction_weights() -> dict[str, float]: ...

class OrviError(Exception): ...
class PolicyViolationError(OrviError): ...
class BudgetExceededError(OrviError): ...
class RateLimitedError(OrviError): ...
class TenantQuotaExceededError(OrviError): ...
class MemoryBudgetExceededError(OrviError): ...
class IdempotencyConflictError(OrviError): ...
class WriteConflictError(OrviError): ...
class ScopeViolationError(OrviError): ...
class EventNotFoundError(OrviError): ...
class TenantNotFoundError(OrviError): ...
class CausalDepthExceededError(OrviError): ...
class InvalidTenantIdError(OrviError): ...
class InputValidationError(OrviError): ...
class SchemaMismatchError(OrviError): ...
class QueryParseError(OrviError): ...
class ReadOnlyModeError(OrviError): ...
class LockHeldByProcessError(OrviError): ...
class IncompatibleLockVersionError(OrviError): ...
class WalCorruptionError(OrviError): ...
class SstableError(OrviError): ...
class CompactionError(OrviError): ...
class QueryExecutionError(OrviError): ...
class InternalError(OrviError): ...
