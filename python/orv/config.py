"""Stands in for the host application's module `orv.config` (model lookup, provider names, user configuration)."""
from __future__ import annotations

import json
import os
import tempfile
from pathlib import Path
from typing import Any, Optional

from orv.models import ModelTier

_ALIASES = {
    "claude": "claude_code",
    "claude-code": "claude_code",
    "claudecode": "claude_code",
    "open_code": "opencode",
    "open-code": "opencode",
}

_MODELS = {
    ("claude_code", ModelTier.FASTEST): "haiku",
    ("claude_code", ModelTier.BALANCED): "sonnet",
    ("claude_code", ModelTier.STRONGEST): "opus",
    ("codex", ModelTier.FASTEST): "gpt-5-codex-mini",
    ("codex", ModelTier.BALANCED): "gpt-5-codex",
    ("codex", ModelTier.STRONGEST): "gpt-5-codex",
}


def config_path() -> Path:
    return Path.home() / ".orv" / "config.json"


def canonical_provider(name: str) -> str:
    key = name.strip().lower()
    return _ALIASES.get(key, key)


def get_model(provider: str, tier: ModelTier) -> Optional[str]:
    overrides = _load_user_config().get("models", {})
    provider = canonical_provider(provider)
    name = getattr(tier, "name", str(tier))
    if isinstance(overrides.get(provider), dict) and name.lower() in overrides[provider]:
        return overrides[provider][name.lower()]
    return _MODELS.get((provider, tier))


def _load_user_config() -> dict[str, Any]:
    path = config_path()
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return {}
    try:
        data = json.loads(text)
    except ValueError as e:
        raise ValueError(f"malformed configuration file {path}: {e}") from e
    if not isinstance(data, dict):
        raise ValueError(f"malformed configuration file {path}: not a JSON object")
    return data


def _save_user_config(config: dict[str, Any]) -> None:
    """Writes the configuration whole: a temporary file beside it, renamed over it."""
    path = config_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    text = json.dumps(config, indent=2)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".config-", suffix=".tmp")
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.write("\n")
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
