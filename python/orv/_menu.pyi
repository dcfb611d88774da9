"""A minimal up/down selection menu on the user's terminal."""

from typing import Any

def select_from_menu(title: str, options: list[Any], *, default: int = 0) -> int | None: ...
