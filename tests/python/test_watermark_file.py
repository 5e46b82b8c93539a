"""Errors about the clock's watermark file hlc.json name the file."""
import pytest

import halvane_db


@pytest.mark.parametrize("spoil, reason", [
    (lambda path: path.write_bytes(b"\xff\xfe{}"), "stream did not contain valid UTF-8"),
    (lambda path: (path.unlink(), path.mkdir()), "Is a directory (os error 21)"),
], ids=["not UTF-8", "a directory in its place"])
def test_watermark_errors_name_the_file(tmp_path, spoil, reason):
    data_dir = tmp_path / "db"
    db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
    db.write(tenant_id="acme", payload='{"k": 1}')
    db.sync()
    del db
    path = data_dir / "hlc.json"
    spoil(path)
    with pytest.raises(RuntimeError) as err:
        halvane_db.HalvaneDB(str(data_dir), embedding="none")
    assert str(err.value) == 'Failed to open ORvi: IO error: %s: "%s"' % (reason, path)
