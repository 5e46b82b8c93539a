import halvane_db


def test_version():
    assert halvane_db.__version__ == "0.2.14"
