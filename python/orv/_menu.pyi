"""A minimal up/down selection menu on the user's terminal."""

from collections.abc import Sequence

def select_from_menu(title: str, options: Sequence[str], *, default: int = 0) -> int | None: ...
