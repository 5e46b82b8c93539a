"""Helpers for tests that hand records to import_memory: full records in their
35-key JSON form with their trust-chain hashes, records read back from a
store's write-ahead log (the form an export writes), and records.json files."""
import hashlib
import json
import pathlib
import struct
import uuid

UNCOMMITTED = {"wall_ms": 0xFFFFFFFFFFFF, "logical": 0xFFFF}


def ts(wall_ms, logical=0):
    return {"wall_ms": wall_ms, "logical": logical}


def packed(t):
    return (t["wall_ms"] << 16) | t["logical"]


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def chain_hash(record, prev):
    """SHA-256 over the id's bytes, the tenant, the packed write_ts (8 bytes,
    little-endian), the compact payload and the previous hash (or 32 zeros)."""
    h = hashlib.sha256()
    h.update(uuid.UUID(record["event_id"]).bytes)
    h.update(record["tenant_id"].encode())
    h.update(struct.pack("<Q", packed(record["write_ts"])))
    h.update(compact(record["payload"]).encode())
    h.update(bytes(prev) if prev is not None else bytes(32))
    return list(h.digest())


def full_record(tenant, payload, wall_ms, logical=0, caused_by=(), tags=(), event_id=None,
                committed=True, **fields):
    """A record as an export holds it (all 35 keys), without chain hashes."""
    t = ts(wall_ms, logical)
    rec = {
        "event_id": event_id or str(uuid.uuid4()),
        "tenant_id": tenant,
        "run_id": None,
        "trace_id": None,
        "timestamp": t,
        "write_ts": t,
        "commit_ts": t if committed else UNCOMMITTED,
        "scope": "workspace",
        "mem_type": "long_term",
        "pack_id": None,
        "payload": payload,
        "tags": list(tags),
        "actor": "system",
        "caused_by": list(caused_by),
        "lineage": {},
        "risk_score": None,
        "decision": "ALLOW",
        "capabilities": [],
        "est_cost_cents": None,
        "consent": {},
        "federable": False,
        "importance_hint": None,
        "importance": 0.5,
        "access_count": 0,
        "last_accessed": t,
        "expires_at": None,
        "embedding": None,
        "blob_ref": None,
        "idempotency_key": None,
        "deleted_at": None,
        "chain_hash": None,
        "prev_chain_hash": None,
        "hypothesis": None,
        "superseded_by": None,
        "schema_version": 4,
    }
    rec.update(fields)
    return rec


def link_chain(records):
    """Chains the records of one tenant in the given order (write_ts order)."""
    prev = None
    for r in records:
        r["prev_chain_hash"] = prev
        r["chain_hash"] = chain_hash(r, prev)
        prev = r["chain_hash"]
    return records


def wal_records(data_dir):
    """The records of every Insert entry in the store's log, in log-time order
    (a later entry for the same id replaces an earlier one)."""
    entries = []
    for seg in sorted(pathlib.Path(data_dir, "wal").glob("*.wal")):
        raw = seg.read_bytes()
        pos = 0
        while pos + 8 <= len(raw):
            n = struct.unpack_from("<I", raw, pos)[0]
            entry = json.loads(raw[pos + 4:pos + 4 + n])
            pos += 4 + n + 4
            if entry["operation"] == "Insert":
                entries.append(entry)
    entries.sort(key=lambda e: packed(e["timestamp"]))
    by_id = {}
    for e in entries:
        by_id[e["event_id"]] = json.loads(bytes(e["data"]))
    return list(by_id.values())


def write_export(directory, records):
    """records.json as an export writes it: one pretty-printed array (all
    import_memory reads of the directory)."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "records.json").write_text(json.dumps(records, indent=2, ensure_ascii=False))
    return str(directory)


def import_records(db, directory, records, name="export"):
    """Writes `records` as an export under directory/name and imports all of them."""
    report = json.loads(db.import_memory(write_export(directory / name, records)))
    assert report["imported"] == len(records)


def plant_records(data_dir, records):
    """Appends an Insert log entry for each record to the log of a closed
    store, exactly as given: how a store written before the import checked
    its records may hold ones a write refuses. The next open replays them."""
    import zlib
    wal = pathlib.Path(data_dir, "wal")
    wal.mkdir(parents=True, exist_ok=True)
    for i, r in enumerate(records):
        partition = f"{r['tenant_id']}_{r['scope']}"
        segments = sorted(wal.glob(partition + ".*.wal"))
        seg = segments[-1] if segments else wal / (partition + ".000000.wal")
        entry = {"sequence": 1_000_000 + i, "timestamp": r["write_ts"],
                 "event_id": r["event_id"], "tenant_id": r["tenant_id"], "scope": r["scope"],
                 "operation": "Insert",
                 "data": list(json.dumps(r, separators=(",", ":"), ensure_ascii=False).encode()),
                 "policy_decision": "ALLOW", "causal_parents": list(r["caused_by"])}
        body = json.dumps(entry, separators=(",", ":")).encode()
        with open(seg, "ab") as f:
            f.write(struct.pack("<I", len(body)) + body + struct.pack("<I", zlib.crc32(body)))
