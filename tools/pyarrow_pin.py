"""Build-time requirement on pyarrow for the wheel's metadata.

The engine links the Arrow C++ library shipped inside the pyarrow wheel of the
build environment (libarrow.so.<major><minor:02>), so a wheel works only with
pyarrow of that major.minor series. A wheel therefore requires exactly that
series ("pyarrow==26.0.*" when built against 26.0.1): installing it next to
another pyarrow makes pip install the matching one or report the conflict.
A source distribution keeps the open floor (`floor` in pyproject.toml), since
its wheel will be built against whatever pyarrow its build environment has.

Read by scikit-build-core as a [[tool.dynamic-metadata]] provider.
"""
from __future__ import annotations

from typing import Any, Mapping

_state = "wheel"


def build_state(state: str) -> None:
    global _state
    _state = state


def pyarrow_series(version: str) -> str:
    """"26.0.1" -> "26.0": the releases sharing one Arrow library name."""
    parts = version.split(".")
    if len(parts) < 2 or not parts[0].isdigit() or not parts[1].isdigit():
        raise ValueError(f"unexpected pyarrow version {version!r}")
    return f"{parts[0]}.{parts[1]}"


def requirement(state: str, floor: str) -> str:
    if state == "sdist":
        return f"pyarrow>={floor}"
    import pyarrow  # the one CMake links against: same interpreter, same environment

    return f"pyarrow=={pyarrow_series(pyarrow.__version__)}.*"


def dynamic_metadata(settings: Mapping[str, Any], project: Mapping[str, Any]) -> dict[str, Any]:
    return {"dependencies": [requirement(_state, str(settings.get("floor", "15")))]}


def dynamic_wheel(settings: Mapping[str, Any]) -> dict[str, bool]:
    return {"dependencies": True}
