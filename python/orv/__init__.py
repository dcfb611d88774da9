"""Stands in for the host application's package `orv` (the agent-wrapper library).

The real package provides the host-side classes (its `Agent` among them); the
compiled modules of this project live inside it.
"""

_EXPORTS = {"Agent": "orv.agent", "ToolKit": "orv.toolkit", "tool": "orv.toolkit"}


def __getattr__(name):
    # Loaded on first use, so importing one submodule does not pull in the
    # tool-server stack.
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'orv' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
