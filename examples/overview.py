"""Imports every compiled module and prints the health report of each agent backend."""
import importlib

MODULES = [
    "orv.provider", "orv._pty", "orv._menu", "orv.providers.claude_code", "orv.providers.codex",
    "orv.providers.opencode", "orv.pricing", "orv.quicktally", "orv.mcp", "orv.toolkit",
    "orv.auth.collector", "orv.auth.status", "tarnwell.src.be.pagebinder", "tarnwell.src.be.promptfit",
    "tarnwell.src.be.updater.deltascan", "tarnwell.src.be.updater.arbormend",
    "tarnwell.src.be.updater.ownership", "tarnwell.mcp.workspace",
]

PROVIDERS = [
    ("orv.providers.claude_code", "ClaudeCodeProvider"),
    ("orv.providers.codex", "CodexProvider"),
    ("orv.providers.opencode", "OpencodeProvider"),
]


def main() -> None:
    loaded = {}
    for name in MODULES:
        try:
            loaded[name] = importlib.import_module(name)
            print(f"  loaded   {name}")
        except ImportError as e:
            print(f"  missing  {name} ({e})")
    print()
    for module, cls in PROVIDERS:
        if module not in loaded:
            continue
        health = getattr(loaded[module], cls)().check_health()
        where = health.binary_path or "not installed"
        print(f"{health.provider:12} {where:40} auth={health.auth}")


if __name__ == "__main__":
    main()
