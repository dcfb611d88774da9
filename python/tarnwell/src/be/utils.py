"""Stands in for the host application's module `tarnwell.src.be.utils` (token counting only)."""

import re

# Roughly what a byte-pair tokenizer makes of code and prose: words, numbers
# and single punctuation marks each count as one token.
_TOKEN = re.compile(r"\w+|[^\w\s]")


def count_tokens(text: str) -> int:
    """Approximate number of model tokens in *text*."""
    return sum(1 for _ in _TOKEN.finditer(text))
