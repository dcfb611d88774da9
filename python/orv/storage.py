"""Stands in for the host application's module `orv.storage` (the session's JSONL log).

Only `JsonlWriter`, which appends one JSON line per content block of a turn;
a real host replaces this module with its own.
"""
from __future__ import annotations

import json
import threading
from typing import Optional

from orv.models import _block_to_dict

_lock = threading.Lock()


class JsonlWriter:
    def __init__(self, path: str, subagent: Optional[str] = None):
        self.path = path
        self.subagent = subagent

    def write_turn_events(self, turn, index: int) -> None:
        lines = [{"turn": index, "subagent": self.subagent, "event": "user", "text": turn.input}]
        lines += [{"turn": index, "subagent": self.subagent, "event": "block", **_block_to_dict(b)}
                  for b in turn.output]
        text = "".join(json.dumps(line) + "\n" for line in lines)
        with _lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(text)
