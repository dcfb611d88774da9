"""Stands in for the host application's tarnwell.src.be.updater.options module."""

from dataclasses import dataclass


@dataclass
class UpdateOptions:
    tau_ren: float = 0.85
    max_diff_tokens: int = 2000
    tau_nb: float = 0.5
    tau_grow: float = 0.5
    use_routing_agent: bool = True
    use_ownership_closure: bool = True
