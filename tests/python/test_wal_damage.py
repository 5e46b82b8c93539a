"""Opening a database whose log was damaged: damage is reported and nothing is
changed; only a torn write at the very end of the log is cut back quietly."""
import struct

import pytest

import halvane_db

KEY = "00112233445566778899aabbccddeeff"


def fill(data_dir, count=20):
    db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
    ids = [db.write(tenant_id="acme", payload='{"n": %d}' % i) for i in range(count)]
    db.sync()
    del db
    (segment,) = (data_dir / "wal").glob("acme_*.wal")
    return ids, segment


def frame_starts(data, keyed):
    starts, off = [], 0
    while off < len(data):
        starts.append(off)
        (n,) = struct.unpack_from("<I", data, off)
        off += n + 8 + (32 if keyed else 0)
    return starts


@pytest.mark.parametrize("keyed", [False, True], ids=["no key", "hmac key"])
def test_a_flipped_bit_mid_log_fails_the_opening_and_changes_nothing(tmp_path, monkeypatch, keyed):
    if keyed:
        monkeypatch.setenv("ORVI_WAL_HMAC_KEY", KEY)
    else:
        monkeypatch.delenv("ORVI_WAL_HMAC_KEY", raising=False)
    data_dir = tmp_path / "db"
    ids, segment = fill(data_dir)
    data = bytearray(segment.read_bytes())
    starts = frame_starts(data, keyed)
    assert len(starts) == 20
    data[starts[10] + 30] ^= 0x01
    segment.write_bytes(bytes(data))

    # The constructor reports every opening failure as RuntimeError.
    with pytest.raises(RuntimeError) as err:
        halvane_db.HalvaneDB(str(data_dir), embedding="none")
    assert str(err.value) == (
        "Failed to open ORvi: WAL corruption detected at offset %d in segment %s"
        % (starts[10], segment.name))
    assert segment.read_bytes() == bytes(data)

    # Put right, every record is there.
    data[starts[10] + 30] ^= 0x01
    segment.write_bytes(bytes(data))
    db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
    assert all(db.get(i) is not None for i in ids)


@pytest.mark.parametrize("tail", [
    pytest.param(lambda frame: frame[: len(frame) // 2], id="half a frame"),
    pytest.param(lambda frame: b"\0" * 8192, id="zero-filled"),
    pytest.param(lambda frame: struct.pack("<I", 0xFFFFFF) + frame[4:], id="garbage length"),
])
def test_a_torn_write_at_the_end_is_cut_back(tmp_path, tail):
    data_dir = tmp_path / "db"
    ids, segment = fill(data_dir)
    data = segment.read_bytes()
    last = frame_starts(data, False)[-1]
    segment.write_bytes(data + tail(data[last:]))

    db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
    assert all(db.get(i) is not None for i in ids)
    later = db.write(tenant_id="acme", payload='{"n": "after"}')
    db.sync()
    del db
    db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
    assert db.get(later) is not None
    assert len(db.query("acme", limit=100)) == 21
