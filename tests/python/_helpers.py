"""Helpers shared by the Python tests."""
import json
import pathlib
import struct

import pytest

import halvane_db

# The paragraph that ends the docstring of every method returning JSON text.
JSON_TEXT_DOC = "\n\nReturns compact JSON text (a str): read it with json.loads."


def installed_stub():
    """The stub a wheel installs beside the module. Skips the calling test when
    the module was not installed but comes from a build tree put first on the
    path (PYTHONPATH, as the sanitizer builds are run): beside it are neither
    the stub nor the wheel's metadata."""
    stub = pathlib.Path(halvane_db.__file__).with_name("halvane_db.pyi")
    if not stub.exists():
        pytest.skip("module not installed with its stub and metadata (built tree)")
    return stub


def check_raises(fn, exc, message):
    """`fn()` raises exactly `exc` with `message`, exact or a prefix when it ends
    in '...'. Returns the exception."""
    with pytest.raises(exc) as info:
        fn()
    assert type(info.value) is exc
    text = str(info.value)
    if message.endswith("..."):
        assert text.startswith(message[:-3]), text
    else:
        assert text == message
    return info.value


def envelope(**fields):
    """An epistemic envelope as JSON text: an observation of "deploys", with
    `fields` replacing or adding keys."""
    env = {
        "kind": "observation",
        "status": "observed",
        "source": "unit-test",
        "subject": "deploys",
        "observed_at": {"wall_ms": 1000, "logical": 0},
        "confidence": 0.8,
        "validity": {"valid_from": {"wall_ms": 0, "logical": 0}, "valid_until": None},
        "provenance": None,
        "relationships": [],
    }
    env.update(fields)
    return json.dumps(env)


def f32(x):
    """The 32-bit float nearest to x (scores are written as the shortest decimal
    that reads back as the same 32-bit value)."""
    return struct.unpack("f", struct.pack("f", x))[0]


def packed(wall_ms, logical=0):
    """A timestamp in its packed 64-bit form."""
    return (wall_ms << 16) | logical
