"""orv.toolkit: tool kits declared as classes and served through orv.mcp."""
import asyncio
import gc
import inspect
import os
import re
import threading
import time
import weakref
from types import SimpleNamespace

import pytest

import mcp_client
import orv
from orv.mcp import Context
from orv.toolkit import ToolKit, _make_tool_func, tool


def fake_ctx(instance):
    return SimpleNamespace(request_context=SimpleNamespace(lifespan_context=instance))


class Notes(ToolKit, server_name="notes", display_name="Notes Kit"):
    def __init__(self):
        self.items = []
        self.not_a_tool = tool()(lambda: None)

    @tool(description="Adds a note.")
    def add_note(self, text: str) -> int:
        self.items.append(text)
        return len(self.items)

    @tool("count_notes")
    async def count(self) -> int:
        """How many notes there are."""
        await asyncio.sleep(0)
        return len(self.items)

    @tool()
    def whoami(self, ctx) -> str:
        return type(ctx).__name__

    @property
    def size(self):
        return len(self.items)


def test_package_root_reexports():
    assert orv.ToolKit is ToolKit and orv.tool is tool


def test_served_kit_through_the_client():
    kit = Notes()
    h = kit.as_server()
    assert re.fullmatch("notes_[0-9a-f]{6}", h.server_id)
    assert h.server.name == "Notes Kit" and h.get_state() is kit
    h.start_sync()
    try:
        tools = {t.name: t for t in mcp_client.list_tools(h.url)}
        # Registered in attribute-name order; ctx never reaches the schema.
        assert list(tools) == ["add_note", "count_notes", "whoami"]
        assert tools["add_note"].description == "Adds a note."
        assert tools["count_notes"].description == "How many notes there are."
        assert list(tools["add_note"].inputSchema["properties"]) == ["text"]
        assert tools["whoami"].inputSchema.get("properties", {}) == {}

        async def calls():
            async with mcp_client.session(h.url) as s:
                return [mcp_client.text(await s.call_tool(n, a)) for n, a in
                        [("add_note", {"text": "a"}), ("add_note", {"text": "b"}), ("count_notes", {}),
                         ("whoami", {})]]

        assert mcp_client.run(calls()) == ["1", "2", "2", "Context"]
        assert kit.items == ["a", "b"]
    finally:
        h.stop_sync()


@pytest.mark.parametrize("kit, server_id, id_re, display", [
    (ToolKit(), None, "ToolKit_[0-9a-f]{6}", "ToolKit"),
    (Notes(), "", "notes_[0-9a-f]{6}", "Notes Kit"),
    (Notes(), "mine", "mine", "Notes Kit"),
])
def test_server_ids_and_display_names(kit, server_id, id_re, display):
    h = kit.as_server(server_id)
    try:
        assert re.fullmatch(id_re, h.server_id)
        assert h.server.name == display
        if type(kit) is ToolKit:
            assert asyncio.run(h.server.list_tools()) == []
    finally:
        h._bound_socket.close()


def test_class_keywords():
    class Plain(ToolKit):
        pass

    class Named(ToolKit, server_name="srv"):
        pass

    class Safe(ToolKit, thread_safe=True):
        pass

    class StillSafe(Safe, thread_safe=False):
        pass

    class Child(Named):
        pass

    assert (Plain._server_name, Plain._display_name, Plain._thread_safe) == ("", "", False)
    assert (Child._server_name, Child._thread_safe) == ("srv", False)
    assert StillSafe._thread_safe is True and "_server_name" in vars(Child)
    h = Named().as_server()
    assert h.server.name == "srv"
    h._bound_socket.close()
    with pytest.raises(TypeError):
        type("Bad", (ToolKit,), {}, colour="red")
    with pytest.raises(TypeError, match="server_name"):
        type("Bad", (ToolKit,), {}, server_name=None)
    assert not hasattr(Plain(), "_toolkit_lock")


def test_tool_marks_without_wrapping():
    def f():
        pass

    assert tool("n", title="T", structured_output=True)(f) is f
    assert f._toolkit_tool_info == {"name": "n", "description": None, "title": "T", "annotations": None,
                                    "structured_output": True}
    with pytest.raises(TypeError, match="name"):
        tool(f)
    with pytest.raises(TypeError, match="structured_output"):
        tool(structured_output="yes")


def method_ctx_first(ctx, a: int, *, b: str = "x") -> str:
    """Doc."""


def method_untyped(self, a, ctx=None):
    pass


def method_kwargs(self, **rest):
    pass


@pytest.mark.parametrize("method, info, params, annotations, name, doc", [
    (method_ctx_first, {}, ["a", "b", "ctx"], {"a": int, "b": str, "ctx": Context, "return": str},
     "method_ctx_first", "Doc."),
    (method_untyped, {"name": "", "description": ""}, ["a", "ctx"], {"ctx": Context}, "method_untyped", ""),
    (Notes.add_note, Notes.add_note._toolkit_tool_info, ["text", "ctx"],
     {"text": str, "ctx": Context, "return": int}, "add_note", "Adds a note."),
])
def test_tool_function_shape(method, info, params, annotations, name, doc):
    fn = _make_tool_func(method, info)
    sig = fn.__signature__
    assert list(sig.parameters) == params
    assert sig.parameters["ctx"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["ctx"].default is inspect.Parameter.empty
    assert fn.__annotations__ == annotations
    assert (fn.__name__, fn.__qualname__, fn.__doc__) == (name, name, doc)
    assert list(fn._mcp_tool_info) == ["name", "title", "description", "annotations", "structured_output"]
    assert inspect.iscoroutinefunction(fn)


def test_tool_function_errors():
    with pytest.raises(ValueError):
        _make_tool_func(method_kwargs, {})
    with pytest.raises(TypeError, match="info"):
        _make_tool_func(method_untyped, SimpleNamespace())
    fn = _make_tool_func(Notes.add_note, {})
    kit = Notes()
    with pytest.raises(TypeError):
        fn("x", ctx=fake_ctx(kit))
    with pytest.raises(KeyError, match="ctx"):
        asyncio.run(fn(text="x"))
    assert asyncio.run(fn(text="x", ctx=fake_ctx(kit))) == 1


def test_only_marked_class_attributes_become_tools():
    class Base(ToolKit):
        @tool()
        def hidden(self):
            pass

        @tool()
        def kept(self):
            pass

    class Derived(Base):
        def hidden(self):  # an override without the mark hides the tool
            pass

    names = [t.name for t in asyncio.run(_tools(Derived()))]
    assert names == ["kept"]
    assert [t.name for t in asyncio.run(_tools(Notes()))] == ["add_note", "count_notes", "whoami"]


async def _tools(kit):
    h = kit.as_server()
    h._bound_socket.close()
    return await h.server.list_tools()


class Tracker:
    def __init__(self):
        self.active = self.peak = 0

    async def work(self, seconds):
        self.active += 1
        self.peak = max(self.peak, self.active)
        try:
            await asyncio.sleep(seconds)
        finally:
            self.active -= 1


class SafeKit(ToolKit, thread_safe=True):
    def __init__(self):
        self.tracker = Tracker()

    @tool()
    async def slow(self, seconds: float) -> str:
        await self.tracker.work(seconds)
        return "done"

    @tool()
    def fail(self) -> str:
        raise ValueError("nope")


class LooseKit(SafeKit.__base__):
    def __init__(self):
        self.tracker = Tracker()

    @tool()
    async def slow(self, seconds: float) -> str:
        await self.tracker.work(seconds)
        return "done"


def tool_func(kit, name):
    return _make_tool_func(getattr(type(kit), name), getattr(type(kit), name)._toolkit_tool_info)


@pytest.mark.parametrize("kit_class, peak", [(SafeKit, 1), (LooseKit, 5)])
def test_thread_safe_kits_serialise_async_methods(kit_class, peak):
    kit = kit_class()
    kit.as_server()._bound_socket.close()
    slow = tool_func(kit, "slow")

    async def go():
        return await asyncio.gather(*[slow(seconds=0.02, ctx=fake_ctx(kit)) for _ in range(5)])

    assert asyncio.run(go()) == ["done"] * 5
    assert kit.tracker.peak == peak


def test_lock_is_shared_across_servers_and_loops_and_always_released():
    kit = SafeKit()
    a, b = kit.as_server(), kit.as_server()
    a._bound_socket.close(), b._bound_socket.close()
    lock = kit._toolkit_lock
    slow = tool_func(kit, "slow")

    # Two loops on two threads, as two servers started with start_sync would be.
    def run_one():
        asyncio.run(slow(seconds=0.05, ctx=fake_ctx(kit)))

    threads = [threading.Thread(target=run_one) for _ in range(3)]
    t0 = time.monotonic()
    [t.start() for t in threads]
    [t.join(10) for t in threads]
    assert time.monotonic() - t0 >= 0.15 and kit.tracker.peak == 1

    with pytest.raises(ValueError, match="nope"):
        asyncio.run(tool_func(kit, "fail")(ctx=fake_ctx(kit)))
    assert not lock.locked()

    async def cancel_midway():
        task = asyncio.ensure_future(slow(seconds=10, ctx=fake_ctx(kit)))
        await asyncio.sleep(0.02)
        assert lock.locked()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_midway())
    assert not lock.locked()


class WatchedLock:
    """A kit's lock that notes the tool calls (their tasks) it turned away."""

    def __init__(self):
        self._lock = threading.Lock()
        self.turned_away = set()

    def acquire(self, blocking=True, timeout=-1):
        if self._lock.acquire(blocking, timeout):
            return True
        self.turned_away.add(asyncio.current_task())
        return False

    def release(self):
        self._lock.release()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


class QueueKit(SafeKit):
    def __init__(self, others):
        super().__init__()
        self.others, self.entered = others, 0
        self._toolkit_lock = WatchedLock()  # as_server() keeps a lock the kit has

    @tool()
    async def queued(self, seconds: float) -> str:
        """Holds the lock until `others` other calls have found it held (or,
        were they let in, have come in)."""
        self.entered += 1
        while len(self._toolkit_lock.turned_away) < self.others and self.entered <= self.others:
            await asyncio.sleep(0.01)
        await self.tracker.work(seconds)
        return "done"


def test_thread_safe_kit_through_the_client():
    # The first call to arrive holds the kit's lock until the three others
    # are queued behind it, whenever they arrive: all four are in the server
    # at once, and the lock lets one work at a time.
    kit = QueueKit(others=3)
    h = kit.as_server()
    h.start_sync()
    try:
        async def concurrent():
            async with mcp_client.session(h.url) as s:
                return await asyncio.gather(*[s.call_tool("queued", {"seconds": 0.05}) for _ in range(4)])

        t0 = time.monotonic()
        results = mcp_client.run(concurrent())
        assert [mcp_client.text(r) for r in results] == ["done"] * 4
        assert len(kit._toolkit_lock.turned_away) == 3
        assert time.monotonic() - t0 >= 0.2 and kit.tracker.peak == 1
        failed = mcp_client.call(h.url, "fail")
        assert failed.isError and "nope" in mcp_client.text(failed)
    finally:
        h.stop_sync()


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


@pytest.mark.memory_growth
def test_tool_calls_do_not_leak():
    # Every path through the coroutine bridge: results, awaited results,
    # errors and cancellations.
    kit = SafeKit()
    kit.as_server()._bound_socket.close()
    slow, fail = tool_func(kit, "slow"), tool_func(kit, "fail")

    async def rounds(n):
        for _ in range(n):
            await slow(seconds=0, ctx=fake_ctx(kit))
            with pytest.raises(ValueError):
                await fail(ctx=fake_ctx(kit))
            task = asyncio.ensure_future(slow(seconds=1, ctx=fake_ctx(kit)))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

    asyncio.run(rounds(2000))
    before = rss_kib()
    asyncio.run(rounds(10000))
    assert rss_kib() - before < 2048


class Parked:
    """Suspends an await once, handing itself to whoever drives the coroutine."""

    def __await__(self):
        yield self


class Item:
    pass


class CycleKit(ToolKit, thread_safe=True):
    @tool()
    def keep(self, item) -> None:
        pass

    @tool()
    async def park(self) -> None:
        await Parked()


async def keep(item, ctx):
    pass


async def park(ctx):
    await Parked()


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize("native", [True, False], ids=["tool-call", "async-def"])
@pytest.mark.parametrize("suspended", [False, True], ids=["unstarted", "suspended"])
def test_a_reference_cycle_through_a_call_is_collected(native, suspended):
    # The tool call's coroutine holds its arguments (unstarted) or what it
    # awaits (suspended); the cycle closes through an attribute back to it.
    # async def coroutines show the same cycle is collectable there.
    kit = CycleKit()
    kit._toolkit_lock = threading.Lock()  # as as_server() gives a thread-safe kit
    fn = tool_func(kit, "park" if suspended else "keep") if native else (park if suspended else keep)
    if suspended:
        coro = fn(ctx=fake_ctx(kit))
        link = coro.send(None)
        assert isinstance(link, Parked)
    else:
        link = Item()
        coro = fn(item=link, ctx=fake_ctx(kit))
    link.owner = coro
    alive = weakref.ref(link)
    del coro, link
    gc.collect()
    assert alive() is None
    # The suspended call was closed before being freed: the kit's lock is free.
    assert kit._toolkit_lock.acquire(blocking=False)

