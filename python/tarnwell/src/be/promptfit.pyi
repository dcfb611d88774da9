"""Token budgets, learned context-window limits and trimming of message histories."""

from dataclasses import dataclass

from pydantic_ai.messages import ModelMessage
from typing_extensions import disjoint_base

SAFETY_FACTOR: float
PART_OVERHEAD_TOKENS: int
MIN_ELIDE_TOKENS: int
MIN_TRUNCATED_TOKENS: int
UNKNOWN_LIMIT_SHRINK: float
ELIDED_TOOL_RESULT: str
TRUNCATED_NOTE: str

@disjoint_base
class ContextLimit:
    __match_args__ = ("window", "token_ratio")
    window: int
    token_ratio: float
    def __init__(self, window: int = 0, token_ratio: float = 1.0) -> None: ...

@dataclass
class ContextError:
    limit: int | None
    input_tokens: int | None

def parse_context_error(body: object) -> ContextError | None: ...
def get_limit(key: tuple[str, str]) -> ContextLimit: ...
def learn_limit(key: tuple[str, str], error: ContextError, estimated_tokens: int) -> None: ...
def input_budget(window: int, max_output_tokens: int, token_ratio: float = 1.0) -> int: ...
def estimate_tokens(messages: list[ModelMessage]) -> int: ...
def fit_messages(messages: list[ModelMessage], budget: int) -> list[ModelMessage]: ...
