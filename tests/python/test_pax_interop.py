"""Columnar table files and pyarrow: files our writer produces are read by
pyarrow.ipc with the nine columns of the schema, and streams pyarrow writes
with that schema are read back by our reader.

Drives the C++ tool tests/cpp/tools/sstable_pax_tool.cc, found in the build
directory named by HALVANE_BUILD_DIR (default /work/main/build).
"""

import json
import os
import pathlib
import struct
import subprocess
import zlib

import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc  # noqa: E402

BUILD_DIR = pathlib.Path(os.environ.get("HALVANE_BUILD_DIR", "/work/main/build"))
TOOL = BUILD_DIR / "tests" / "cpp" / "sstable_pax_tool"

MAGIC = b"ORVISST1"

COLUMNS = [
    ("event_id", pa.utf8(), False),
    ("tenant_id", pa.utf8(), False),
    ("write_ts", pa.uint64(), False),
    ("timestamp", pa.uint64(), False),
    ("mem_type", pa.utf8(), False),
    ("scope", pa.utf8(), False),
    ("pack_id", pa.utf8(), True),
    ("importance", pa.float64(), False),
    ("record_json", pa.utf8(), False),
]
SCHEMA = pa.schema([pa.field(n, t, nullable=null) for n, t, null in COLUMNS])

pytestmark = pytest.mark.skipif(
    not TOOL.exists(), reason=f"{TOOL} not built (cmake target sstable_pax_tool)"
)


def run_tool(*args):
    proc = subprocess.run(
        [str(TOOL), *map(str, args)], capture_output=True, text=True, check=False
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def packed(ts):
    return (ts["wall_ms"] << 16) | ts["logical"]


def split_frame(data):
    """The Arrow stream inside a version-2 table file, with its frame checked."""
    assert data[:8] == MAGIC and data[-8:] == MAGIC
    version, count, min_ts, max_ts, body_len = struct.unpack_from("<IIQQQ", data, 8)
    assert version == 2
    assert len(data) == body_len + 52
    body = data[40 : 40 + body_len]
    (crc,) = struct.unpack_from("<I", data, 40 + body_len)
    assert crc == zlib.crc32(body)
    return count, min_ts, max_ts, body


def frame(body, count, min_ts, max_ts):
    return (
        MAGIC
        + struct.pack("<IIQQQ", 2, count, min_ts, max_ts, len(body))
        + body
        + struct.pack("<I", zlib.crc32(body))
        + MAGIC
    )


@pytest.mark.parametrize("count", [1, 7, 500])
def test_pyarrow_reads_every_column_we_write(tmp_path, count):
    path = tmp_path / "L0-000000000000.sst"
    lines = run_tool("write", path, count)
    records = [json.loads(line) for line in lines]
    assert len(records) == count

    n, min_ts, max_ts, body = split_frame(path.read_bytes())
    assert n == count
    assert min_ts == min(packed(r["write_ts"]) for r in records)
    assert max_ts == max(packed(r["write_ts"]) for r in records)

    reader = pa.ipc.open_stream(body)
    assert reader.schema.equals(SCHEMA, check_metadata=True)
    assert reader.schema.metadata is None
    table = reader.read_all()
    assert table.num_rows == count
    assert table.column_names == [c[0] for c in COLUMNS]

    cols = table.to_pydict()
    for i, rec in enumerate(records):
        assert cols["event_id"][i] == rec["event_id"]
        assert cols["tenant_id"][i] == rec["tenant_id"]
        assert cols["write_ts"][i] == packed(rec["write_ts"])
        assert cols["timestamp"][i] == packed(rec["timestamp"])
        assert cols["mem_type"][i] == rec["mem_type"]
        assert cols["scope"][i] == rec["scope"]
        assert cols["pack_id"][i] == rec["pack_id"]  # None where absent
        assert cols["importance"][i] == rec["importance"]
        assert cols["record_json"][i] == lines[i]  # the record's exact text


def test_we_read_streams_pyarrow_writes(tmp_path):
    ours = tmp_path / "ours.sst"
    lines = run_tool("write", ours, 40)
    records = [json.loads(line) for line in lines]

    def column_values(name):
        if name == "record_json":
            return lines
        if name in ("write_ts", "timestamp"):
            return [packed(r[name]) for r in records]
        return [r[name] for r in records]

    table = pa.Table.from_pydict(
        {name: column_values(name) for name, _, _ in COLUMNS}, schema=SCHEMA
    )
    sink = pa.BufferOutputStream()
    # Two batches: the reader takes the rows of every batch, in order.
    with pa.ipc.new_stream(sink, SCHEMA) as writer:
        for batch in table.to_batches(max_chunksize=25):
            writer.write_batch(batch)
    body = sink.getvalue().to_pybytes()

    theirs = tmp_path / "theirs.sst"
    theirs.write_bytes(frame(body, len(records), 0, 0))
    out = run_tool("read", theirs)
    assert out[0] == f"version 2 records {len(records)}"
    assert out[1:] == lines

    # Columns found by name: record_json first, plus a column we do not know.
    reordered = table.select(["record_json", "event_id"]).append_column(
        "extra", pa.array(range(len(records)), pa.int64())
    )
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, reordered.schema) as writer:
        writer.write_table(reordered)
    other = tmp_path / "other.sst"
    other.write_bytes(frame(sink.getvalue().to_pybytes(), len(records), 0, 0))
    assert run_tool("read", other)[1:] == lines


def test_refused_streams_are_errors_not_empty_tables(tmp_path):
    lines = run_tool("write", tmp_path / "seed.sst", 2)

    def stream(tbl):
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, tbl.schema) as writer:
            writer.write_table(tbl)
        return sink.getvalue().to_pybytes()

    cases = [
        (
            pa.table({"record_json": pa.array(lines, pa.large_utf8())}),
            "arrow columnar encode/decode failed: record_json not Utf8",
        ),
        (
            pa.table({"json": pa.array(lines, pa.utf8())}),
            "arrow columnar encode/decode failed: missing record_json column",
        ),
    ]
    for tbl, message in cases:
        path = tmp_path / "bad.sst"
        path.write_bytes(frame(stream(tbl), 2, 0, 0))
        proc = subprocess.run(
            [str(TOOL), "read", str(path)], capture_output=True, text=True, check=False
        )
        assert proc.returncode == 1
        assert proc.stderr.strip() == message
