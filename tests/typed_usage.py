"""Typed use of the main entry points; type-checked by mypy in test_public_surface, never run."""
from pathlib import Path

from orv.models import MCPServer, ModelTier, ToolGroup, Trajectory, Turn, UsageStats
from orv.mcp import MCPServerHandle, create_stateless_tool_server, mcp_tool
from orv.pricing import compute_cost, describe_pricing
from orv.provider import Provider, ProviderSession
from orv.providers.claude_code import ClaudeCodeProvider, ClaudeCodeSession
from orv.providers.codex import CodexProvider
from orv.providers.opencode import OpencodeProvider
from orv.quicktally import QuickTally
from orv.toolkit import ToolKit, tool
from tarnwell.mcp.workspace import SessionWorkspace
from tarnwell.src.be.pagebinder import CrossLinkReport, crosslink_docs
from tarnwell.src.be.promptfit import ContextLimit, fit_messages, get_limit, input_budget
from tarnwell.src.be.updater.arbormend import RepairResult, RoutingDecision, repair_tree
from tarnwell.src.be.updater.deltascan import DeltaScan, diff_graphs
from tarnwell.src.be.updater.ownership import Adoption, close_ownership
from tarnwell.src.be.updater.options import UpdateOptions


def one_turn(provider: Provider, servers: list[MCPServer], prompt: str) -> tuple[str, int | None]:
    session: ProviderSession = provider.start_session(servers, model=provider.resolve_model(ModelTier.BALANCED))
    turn: Turn = session.send(prompt)
    wait: int | None = session.detect_usage_limit(turn)
    trajectory: Trajectory = session.end()
    return trajectory.agent, wait


def providers() -> list[Provider]:
    claude = ClaudeCodeProvider()
    session: ClaudeCodeSession = claude.start_session([], cwd=".")
    session.set_step_callback(lambda blocks: print(len(blocks)))
    restrictions: dict[str, object] = claude.resolve_tool_restrictions(ToolGroup.READER)
    print(restrictions, claude.check_health(live=False).installed)
    return [claude, CodexProvider(), OpencodeProvider()]


def costs(directory: Path, usage: UsageStats) -> float:
    tally: QuickTally | None = QuickTally.from_path(directory / "trajectory.json")
    total: float = QuickTally.directory_total_cost(directory, skip_parts={"archive"})
    for row in describe_pricing():
        print(row)
    return total + compute_cost("codex", "gpt-5", usage) + (tally.total_tokens if tally else 0)


class Notes(ToolKit, server_name="notes", thread_safe=True):
    @tool(description="Adds a note.")
    def add(self, text: str) -> int:
        return len(text)


def servers() -> list[MCPServerHandle]:
    @mcp_tool("echo")
    def echo(text: str) -> str:
        return text

    handle = create_stateless_tool_server([echo], server_id="tools")
    handle.start_sync(timeout=5)
    url: str = handle.url
    print(url)
    return [handle, Notes().as_server()]


def wiki(working_dir: str, tree: dict[str, object]) -> int:
    report: CrossLinkReport = crosslink_docs(working_dir, tree)
    workspace = SessionWorkspace(Path(working_dir), "s1")
    written: Path = workspace.write_json("summary.json", {"links": report.links_added})
    print(written)
    return report.links_added + len(report.pages_changed)


def update(old: dict, new: dict, tree: dict) -> dict[str, Adoption]:
    opts = UpdateOptions()
    diff: DeltaScan = diff_graphs(old, new, opts)

    def route(ids: list[str], context: dict[str, object]) -> list[RoutingDecision]:
        return [RoutingDecision(cid, "4:routing_agent", ("core",)) for cid in ids]

    repair: RepairResult = repair_tree(tree, diff, new, diff.changed_ids, opts, route)
    return close_ownership(diff, tree, repair.tree, old, new, opts, route, repair)


def budget(messages: list) -> int:
    limit: ContextLimit = get_limit(("https://api.example", "model"))
    room = input_budget(limit.window, 4096, limit.token_ratio)
    return len(fit_messages(messages, room))
