"""orv.mcp: tool metadata, registration, the server handle, bundles and the sync bridge."""
import asyncio
import gc
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

import mcp_client
from mcp_apps import held_in_startup, requests_seen, wrap_app
import orv.mcp as om
from mcp.server.fastmcp import Context, FastMCP

HEX32 = "[0-9a-f]{32}"


def add(a: int, b: int) -> int:
    """Adds two numbers."""
    return a + b


@pytest.fixture(autouse=True)
def no_threads_left():
    before = {t.ident for t in threading.enumerate()}
    yield
    gc.collect()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        extra = [t for t in threading.enumerate() if t.ident not in before and t.is_alive()]
        if not extra:
            return
        time.sleep(0.05)
    pytest.fail(f"threads left running: {extra}")


@pytest.fixture
def served():
    """Starts handles with start_sync and always stops them."""
    handles = []

    def start(handle):
        handles.append(handle)
        handle.start_sync()
        return handle

    yield start
    for h in handles:
        h.stop_sync()


# ---------------------------------------------------------------- metadata

def undocumented():
    def f():
        pass
    return f


def documented():
    def f(a: int, b: int) -> int:
        """Adds two numbers."""
    return f


@pytest.mark.parametrize("kwargs, func, expected", [
    ({}, undocumented,
     {"name": None, "title": None, "description": "", "annotations": None, "icons": None, "meta": None,
      "structured_output": None}),
    ({"description": ""}, documented, {"description": "Adds two numbers."}),
    ({"name": "plus", "title": "Plus", "description": "Sums.", "icons": [], "meta": {"k": 1},
      "structured_output": False}, documented,
     {"name": "plus", "title": "Plus", "description": "Sums.", "icons": [], "meta": {"k": 1},
      "structured_output": False}),
])
def test_mcp_tool_attaches_info(kwargs, func, expected):
    func = func()
    assert om.mcp_tool(**kwargs)(func) is func
    info = func._mcp_tool_info
    assert list(info) == ["name", "title", "description", "annotations", "icons", "meta", "structured_output"]
    for key, value in expected.items():
        assert info[key] == value


def test_mcp_tool_keeps_the_given_objects_per_function():
    meta = {"x": 1}
    deco = om.mcp_tool(meta=meta)

    def f():
        pass

    def g():
        pass

    deco(f), deco(g)
    assert f._mcp_tool_info is not g._mcp_tool_info
    assert f._mcp_tool_info["meta"] is meta


@pytest.mark.parametrize("kwargs, param", [
    ({"name": 3}, "name"),
    ({"title": b"t"}, "title"),
    ({"description": 1.5}, "description"),
    ({"icons": ()}, "icons"),
    ({"meta": [1]}, "meta"),
    ({"structured_output": 1}, "structured_output"),
])
def test_mcp_tool_checks_kinds(kwargs, param):
    with pytest.raises(TypeError, match=param):
        om.mcp_tool(**kwargs)


def test_mcp_tool_used_bare_is_refused():
    with pytest.raises(TypeError, match="name"):
        om.mcp_tool(add)


class RecordingServer:
    def __init__(self):
        self.calls = []

    def tool(self, **kwargs):
        def decorator(fn):
            self.calls.append((fn, kwargs))
            return fn
        return decorator


def with_attrs(**attrs):
    def f():
        """Doc."""
    for k, v in attrs.items():
        setattr(f, k, v)
    return f


FULL = {"name": "n", "title": "t", "description": "d", "annotations": "a", "icons": ["i"], "meta": {"m": 1},
        "structured_output": True}
KIT = {"name": "k", "description": None, "title": None, "annotations": None, "structured_output": None}


@pytest.mark.parametrize("attrs, expected", [
    ({}, {"name": None, "title": None, "description": "Doc.", "annotations": None, "icons": None,
          "structured_output": None}),
    ({"_mcp_tool_info": FULL}, {k: v for k, v in FULL.items() if k != "meta"}),
    ({"_mcp_tool_info": {}, "_toolkit_tool_info": KIT},
     {"name": "k", "title": None, "description": None, "annotations": None, "icons": None,
      "structured_output": None}),
    ({"_mcp_tool_info": FULL, "_toolkit_tool_info": KIT}, {k: v for k, v in FULL.items() if k != "meta"}),
])
def test_register_tool_forwards_info_without_meta(attrs, expected):
    server = RecordingServer()
    f = with_attrs(**attrs)
    assert om.register_tool(server, f) is None
    [(fn, kwargs)] = server.calls
    assert fn is f
    assert kwargs == expected
    assert list(kwargs) == ["name", "title", "description", "annotations", "icons", "structured_output"]


def test_register_tool_on_the_sdk_server():
    server = FastMCP("x")
    om.register_tool(server, om.mcp_tool("plus", title="Plus")(documented()))
    [tool] = asyncio.run(server.list_tools())
    assert (tool.name, tool.title, tool.description) == ("plus", "Plus", "Adds two numbers.")
    assert set(tool.inputSchema["properties"]) == {"a", "b"}


@pytest.mark.parametrize("name, expected", [
    ("my agent/beta", "my_agent_beta"),
    ("a.b-c_d", "a.b-c_d"),
    ("ü!", "__"),
    ("", ""),
    ("x\U0001F600y", "x_y"),
    ("a\udcffb", "a_b"),
])
def test_sanitize_tool_name(name, expected):
    assert om._sanitize_tool_name(name) == expected
    assert om._INVALID_TOOL_NAME_RE.sub("_", name) == expected


def test_sanitize_tool_name_needs_text():
    with pytest.raises(TypeError):
        om._sanitize_tool_name(b"x")


def test_exports():
    assert om.__all__ == ["Context", "MCPServerHandle", "create_mcp_http_server_bundle",
                          "create_subagent_tool_server", "get_state_from_context", "mcp_tool", "register_tool"]
    assert om.Context is Context and om.FastMCP is FastMCP and om._FASTMCP_IMPORT_ERROR is None


def run_python(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         cwd=om.__file__.rsplit("/orv/", 1)[0])
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_module_loads_without_the_sdk():
    out = run_python(
        "import sys; sys.modules['mcp.server.fastmcp'] = None\n"
        "import orv.mcp as om\n"
        "print(isinstance(om._FASTMCP_IMPORT_ERROR, ImportError))\n"
        "def f():\n    '''Doc.'''\n"
        "om.mcp_tool()(f); print(f._mcp_tool_info['description'])\n"
        "for make in (lambda: om.FastMCP('x', port=1), lambda: om.create_mcp_http_server_bundle('s', display_name='d')):\n"
        "    try:\n        make()\n"
        "    except RuntimeError as e:\n"
        "        print(e.__cause__ is om._FASTMCP_IMPORT_ERROR); print(str(e).splitlines()[1])\n")
    lines = out.splitlines()
    assert lines[:2] == ["True", "Doc."]
    assert lines[2:] == ["True", "    pip install 'mcp>=1.15,<2'"] * 2


def test_sdk_loggers_are_quietened_on_load():
    out = run_python(
        "import logging\n"
        "for n in ('mcp.server.streamable_http_manager', 'mcp.server.lowlevel.server'):\n"
        "    logging.getLogger(n).setLevel(logging.DEBUG)\n"
        "import orv.mcp\n"
        "print([logging.getLogger(n).level for n in ('mcp.server.streamable_http_manager', 'mcp.server.lowlevel.server')])\n")
    assert out.strip() == "[30, 30]"


# ------------------------------------------------------------------ handle

def test_factory_handle_address_and_record():
    h = om.create_mcp_http_server_bundle("notes", display_name="Notes")
    try:
        port = h._bound_socket.getsockname()[1]
        assert h._bound_socket.getsockname()[0] == "127.0.0.1"
        assert re.fullmatch(rf"http://127\.0\.0\.1:{port}/mcp/notes/{HEX32}", h.url)
        assert h.server.settings.streamable_http_path == h.path
        assert h.get_state() is None
        text = repr(h)
        assert text.startswith("MCPServerHandle(server_id='notes', server=")
        assert "_bound_socket=" in text and "_daemon_thread" not in text and "_startup_error" not in text
        assert h == om.MCPServerHandle(*[getattr(h, f) for f in (
            "server_id", "server", "host", "port", "path", "_state_instance", "_server_task", "_uvicorn_server",
            "uvicorn_log_level", "_bound_socket")])
        with pytest.raises(TypeError):
            hash(h)
    finally:
        h._bound_socket.close()


@pytest.mark.parametrize("kwargs, param", [
    ({"host": 1}, "host"), ({"port": "80"}, "port"), ({"server_id": None}, "server_id"),
])
def test_handle_checks_kinds(kwargs, param):
    args = {"server_id": "s", "server": FastMCP("s"), **kwargs}
    with pytest.raises(TypeError, match=param):
        om.MCPServerHandle(**args)


def test_paths_are_unguessable_and_drawn_per_bundle():
    a = om.create_mcp_http_server_bundle("same", display_name="A")
    b = om.create_mcp_http_server_bundle("same", display_name="B")
    try:
        assert re.fullmatch(rf"/mcp/same/{HEX32}", a.path)
        assert a.path != b.path and a.port != b.port
    finally:
        a._bound_socket.close()
        b._bound_socket.close()


def test_path_digits_are_all_random():
    # A UUID would pin digit 12 to "4" and digit 16 to one of "89ab"; every
    # digit of the path must be free to take any of the sixteen values.
    server = FastMCP("many")
    tails = [om.MCPServerHandle("many", server)._ensure_path().rsplit("/", 1)[1] for _ in range(400)]
    assert len(set(tails)) == len(tails)
    for position in range(32):
        assert len({t[position] for t in tails}) > 8, position


async def start_call_stop(handle, name="add", arguments=None):
    await handle.start()
    try:
        result = await mcp_client.call_async(handle.url, name, arguments or {"a": 1, "b": 2})
    finally:
        await handle.stop()
    return result


def test_start_serves_and_keeps_the_url():
    h = om.create_stateless_tool_server([add])
    url = h.url
    result = mcp_client.run(start_call_stop(h))
    assert mcp_client.text(result) == "3"
    assert h.url == url
    assert h._server_task is None and h._uvicorn_server is None


def test_handle_built_directly_settles_port_and_path():
    server = FastMCP("direct", port=1)
    om.register_tool(server, add)
    h = om.MCPServerHandle("direct", server)
    url = h.url
    assert re.fullmatch(rf"http://127\.0\.0\.1:1/mcp/direct/{HEX32}", url)
    assert server.settings.streamable_http_path == h.path
    path = h.path
    assert mcp_client.text(mcp_client.run(start_call_stop(h))) == "3"
    assert h.port != 1 and server.settings.port == h.port and h.path == path
    h._bound_socket.close()


def test_start_without_attempts():
    h = om.MCPServerHandle("s", FastMCP("s"))
    with pytest.raises(RuntimeError, match=r"^Failed to start MCP server after 0 attempts: None$"):
        asyncio.run(h.start(max_retries=0))
    assert h._bound_socket is None


def test_start_retries_then_reports_the_last_error(monkeypatch):
    pauses = []
    real_sleep = asyncio.sleep

    async def recorded_sleep(seconds, *args):
        pauses.append(seconds)
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", recorded_sleep)
    h = om.MCPServerHandle("s", FastMCP("s"), host="::1")
    with pytest.raises(RuntimeError, match=r"^Failed to start MCP server after 3 attempts: ") as info:
        asyncio.run(h.start(3))
    assert pauses == [0.1, 0.2]  # none after the last attempt
    assert info.value.__cause__ is None
    assert h._server_task is None and h._bound_socket is None


def test_start_fails_when_the_http_server_never_serves():
    # The socket listens from the start, so a probe alone would call this a
    # success; the application's startup fails every time.
    class FailingApp:
        async def __call__(self, scope, receive, send):
            if scope["type"] == "lifespan":
                await receive()
                await send({"type": "lifespan.startup.failed", "message": "no"})

    h = om.create_mcp_http_server_bundle("s", display_name="s")
    h.server.streamable_http_app = FailingApp
    with pytest.raises(RuntimeError, match="Failed to start MCP server after 2 attempts"):
        asyncio.run(h.start(2))
    assert h._server_task is None and h._bound_socket is None


def test_start_twice_and_stop_when_idle():
    h = om.create_stateless_tool_server([add])
    sock = h._bound_socket

    async def go():
        await h.stop()
        await h.stop()
        assert h._bound_socket is sock
        await h.start()
        with pytest.raises(RuntimeError, match="^Server already running$"):
            await h.start()
        await h.stop()

    mcp_client.run(go())


def test_run_in_background_stops_when_the_body_raises():
    h = om.create_stateless_tool_server([add])

    async def go():
        async with h.run_in_background() as value:
            assert value is None
            assert mcp_client.text(await mcp_client.call_async(h.url, "add", {"a": 2, "b": 2})) == "4"
            raise KeyError("body")

    with pytest.raises(KeyError, match="body"):
        mcp_client.run(go())
    assert h._server_task is None


def test_run_in_background_skips_the_body_when_start_fails():
    h = om.MCPServerHandle("s", FastMCP("s"), host="::1")
    ran = []

    async def go():
        async with h.run_in_background():
            ran.append(1)

    with pytest.raises(RuntimeError, match="Failed to start"):
        asyncio.run(go())
    assert ran == []


def test_probe():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    asyncio.run(om._wait_for_server_ready("127.0.0.1", port))  # accepts before anyone calls accept()
    listener.close()
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=rf"^MCP server 127\.0\.0\.1:{port} did not start in time\.$") as info:
        asyncio.run(om._wait_for_server_ready("127.0.0.1", port, 0.3))
    assert 0.3 <= time.monotonic() - t0 < 5  # its own timeout, not the default of 5 s
    assert info.value.__cause__ is None and info.value.__suppress_context__


@pytest.mark.parametrize("given, server_level, expected", [
    ("error", "INFO", "error"),
    ("DEBUG", "INFO", "debug"),
    (None, "WARNING", "warning"),
    ("", "CRITICAL", "critical"),
])
def test_uvicorn_log_level(given, server_level, expected):
    h = om.MCPServerHandle("s", FastMCP("s", log_level=server_level), port=1, path="/p", uvicorn_log_level=given)
    config = h._build_uvicorn_server().config
    assert (config.log_level, config.access_log, config.host, config.port) == (expected, False, "127.0.0.1", 1)


def test_runner_serves_on_the_captured_socket():
    # Run in a child: the runner serves in the main thread until SIGINT.
    out = run_python(
        "import os, signal, threading, sys\n"
        f"sys.path.insert(0, {os.path.dirname(mcp_client.__file__)!r})\n"
        "import mcp_client, orv.mcp as om\n"
        "def add(a: int, b: int) -> int:\n    return a + b\n"
        "h = om.create_stateless_tool_server([add])\n"
        "run = h.runner()\n"
        "def client():\n"
        "    print(mcp_client.text(mcp_client.call(h.url, 'add', {'a': 5, 'b': 6})), flush=True)\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "threading.Thread(target=client).start()\n"
        "try:\n    run()\nexcept KeyboardInterrupt:\n    print('interrupted')\n"
        "print(h._server_task, h._uvicorn_server)\n")
    assert out.split() == ["11", "interrupted", "None", "None"]


def test_runner_refuses_a_running_loop():
    h = om.create_stateless_tool_server([add])

    async def go():
        h.runner()()

    with pytest.raises(RuntimeError):
        asyncio.run(go())
    h._bound_socket.close()


# ------------------------------------------------------------------ bundle

def test_bundle_argument_rules():
    calls = []

    def factory():
        calls.append(1)
        return object()

    with pytest.raises(ValueError, match=r"^Provide either state_factory or state_instance, not both\.$"):
        om.create_mcp_http_server_bundle("s", display_name="d", state_factory=factory, state_instance=1)
    assert calls == []
    with pytest.raises(ValueError, match=r"^Provide either lifespan or state_factory/state_instance, not both\.$"):
        om.create_mcp_http_server_bundle("s", display_name="d", state_instance=1, lifespan=lambda s: None)
    with pytest.raises(TypeError, match="host"):
        om.create_mcp_http_server_bundle("s", display_name="d", host="0.0.0.0")
    with pytest.raises(TypeError, match="display_name"):
        om.create_mcp_http_server_bundle("s", display_name=None)


def test_bundle_pass_through_lifespan_and_keywords():
    import contextlib

    @contextlib.asynccontextmanager
    async def own(server):
        yield {"own": True}

    h = om.create_mcp_http_server_bundle("s", display_name="d", lifespan=own, instructions="Be brief.")
    assert h.get_state() is None and h.server.settings.lifespan is own
    assert h.server.instructions == "Be brief." and h.server.name == "d"
    h._bound_socket.close()
    h = om.create_mcp_http_server_bundle("s", display_name="d", lifespan=None, state_factory=lambda: None)
    assert h.get_state() is None and h.server.settings.lifespan is None
    h._bound_socket.close()


def test_bundle_refuses_a_foreign_host_header(served):
    h = served(om.create_stateless_tool_server([add]))
    request = (f"POST {h.path} HTTP/1.1\r\nHost: attacker.example\r\nContent-Type: application/json\r\n"
               "Accept: application/json, text/event-stream\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
    with socket.create_connection(("127.0.0.1", h.port), timeout=10) as s:
        s.sendall(request.encode())
        status = s.recv(100).split(b"\r\n")[0]
    assert status.split()[1] == b"421"


def state_tool(ctx: Context) -> str:
    return type(om.get_state_from_context(ctx)).__name__


def test_shared_lifespan_state_and_lines(served):
    lines, shutdowns, made = [], [], []
    shut_down = threading.Event()

    class Notes:
        pass

    def factory():
        made.append(1)
        return Notes()

    async def shutdown(state):
        await asyncio.sleep(0)
        shutdowns.append(state)
        shut_down.set()

    h = om.create_mcp_http_server_bundle("notes", display_name="Notes", state_factory=factory,
                                         state_display_name="notes", state_logger=lines.append,
                                         state_shutdown=shutdown)
    om.register_tool(h.server, state_tool)
    assert made == [1]
    served(h)

    async def two_sessions():
        async with mcp_client.session(h.url) as a, mcp_client.session(h.url) as b:
            ra = await a.call_tool("state_tool", {})
            rb = await b.call_tool("state_tool", {})
            assert lines == ["Initializing notes"]
            return mcp_client.text(ra), mcp_client.text(rb)

    assert mcp_client.run(two_sessions()) == ("Notes", "Notes")
    assert shut_down.wait(30)  # the server ends the sessions after the clients left
    assert lines == ["Initializing notes", "Shutting down notes"]
    assert shutdowns == [h.get_state()] and made == [1]


def test_stateless_server_defaults():
    h = om.create_stateless_tool_server([])
    assert re.fullmatch("general_[0-9a-f]{6}", h.server_id)
    assert h.server.name == "stateless_tools"
    assert asyncio.run(h.server.list_tools()) == []
    h._bound_socket.close()
    with pytest.raises(TypeError, match="funcs"):
        om.create_stateless_tool_server((add,))


# ------------------------------------------------------------- sync bridge

def test_sync_start_stop_start_serves_again():
    h = om.create_stateless_tool_server([add])
    h.start_sync()
    try:
        assert [t.name for t in mcp_client.list_tools(h.url)] == ["add"]
    finally:
        h.stop_sync()
    assert (h._daemon_thread, h._daemon_loop, h._ready_event) == (None, None, None)
    h.start_sync()
    try:
        assert mcp_client.text(mcp_client.call(h.url, "add", {"a": 20, "b": 22})) == "42"
    finally:
        h.stop_sync()


def test_sync_start_twice(served):
    h = served(om.create_stateless_tool_server([add]))
    with pytest.raises(RuntimeError, match=r"^Server already running \(sync\)$"):
        h.start_sync()
    assert mcp_client.text(mcp_client.call(h.url, "add", {"a": 1, "b": 1})) == "2"


def test_sync_start_failure_is_reported():
    h = om.MCPServerHandle("s", FastMCP("s"), host="::1")
    with pytest.raises(RuntimeError, match=r"^MCP server failed to start: Failed to start MCP server after 5 attempts: ") as info:
        h.start_sync()
    assert isinstance(info.value.__cause__, RuntimeError)
    assert h._daemon_thread is None and h._startup_error is info.value.__cause__
    h.stop_sync()


def test_sync_start_that_times_out_raises_and_leaves_nothing():
    gate = threading.Event()
    h = wrap_app(om.create_stateless_tool_server([add]), held_in_startup(gate))
    with pytest.raises(RuntimeError, match=r"^MCP server failed to start: it did not start within 0\.2 seconds$"):
        h.start_sync(timeout=0.2)
    assert h._daemon_thread is None and h._server_task is None and h._bound_socket is None
    gate.set()
    h.start_sync()
    try:
        assert mcp_client.text(mcp_client.call(h.url, "add", {"a": 1, "b": 2})) == "3"
    finally:
        h.stop_sync()


def test_sync_arguments_and_idle_stop():
    h = om.create_stateless_tool_server([add])
    h.stop_sync()
    h.stop_sync()
    with pytest.raises(TypeError, match="timeout"):
        h.start_sync(timeout=None)
    with pytest.raises(TypeError, match="timeout"):
        h.stop_sync(timeout="1")
    assert h._daemon_thread is None
    h._bound_socket.close()


@pytest.mark.parametrize("work", ["event stream", "tool call"])
def test_stop_sync_ends_what_clients_left_open(work):
    # A connected SDK client holds an event stream (a GET) open for as long as
    # its session lasts, and a tool call may never finish: the stop closes the
    # one and cancels the other instead of waiting for them.
    opened, cancelled, release = threading.Event(), threading.Event(), threading.Event()

    async def wait_forever() -> str:
        """Waits until cancelled."""
        opened.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return "never"

    h = om.create_stateless_tool_server([wait_forever])
    if work == "event stream":
        wrap_app(h, requests_seen("GET", opened))
    h.start_sync()

    async def client():
        async with mcp_client.session(h.url) as s:
            call = None
            if work == "tool call":
                call = asyncio.ensure_future(s.call_tool("wait_forever", {}))
            while not release.is_set():
                await asyncio.sleep(0.01)
            if call:
                call.cancel()

    def run_client():
        try:
            asyncio.run(client())
        except BaseException:  # the server went away under the session
            pass

    caller = threading.Thread(target=run_client)
    caller.start()
    try:
        assert opened.wait(30)  # the stream is open, or the tool runs
        h.stop_sync()  # TimeoutError if the open work held the server
    finally:
        release.set()
        caller.join(30)
    assert (h._daemon_thread, h._daemon_loop, h._ready_event) == (None, None, None)
    assert h._server_task is None and h._uvicorn_server is None
    if work == "tool call":
        assert cancelled.is_set()


def test_stop_sync_that_cannot_stop_in_time_raises():
    entered, release = threading.Event(), threading.Event()

    def blocking() -> str:
        """Holds the server's event loop until released."""
        entered.set()
        release.wait(30)
        return "released"

    h = om.create_stateless_tool_server([blocking])
    h.start_sync()
    outcome = []

    def call():
        try:
            outcome.append(mcp_client.call(h.url, "blocking"))
        except BaseException as e:  # the server may close the call's connection
            outcome.append(e)

    caller = threading.Thread(target=call)
    caller.start()
    try:
        assert entered.wait(30)
        with pytest.raises(TimeoutError, match=r"^MCP server did not stop within 0\.5 seconds; it is still running$"):
            h.stop_sync(timeout=0.5)
        assert h._daemon_thread.is_alive() and h._daemon_loop is not None
    finally:
        release.set()
    h.stop_sync()
    assert (h._daemon_thread, h._daemon_loop, h._ready_event) == (None, None, None)
    caller.join(30)
    assert outcome


def test_ctrl_c_during_start_sync_abandons_the_start():
    import signal

    # The start is held in its startup (it could only fail, after its 5
    # attempts of 5 s); Ctrl-C comes once it is held, again until it is seen
    # (one that lands just before the wait blocks waits with it).
    gate, reached, done = threading.Event(), threading.Event(), threading.Event()
    h = wrap_app(om.create_stateless_tool_server([add]), held_in_startup(gate, reached))
    main = threading.get_ident()
    seen = []

    def interrupt(signum, frame):
        if not seen:
            seen.append(signum)
            raise KeyboardInterrupt

    def ctrl_c_when_held():
        if reached.wait(30):
            while not seen and not done.wait(0.05):
                signal.pthread_kill(main, signal.SIGINT)

    previous = signal.signal(signal.SIGINT, interrupt)
    interrupter = threading.Thread(target=ctrl_c_when_held)
    interrupter.start()
    t0 = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            h.start_sync(timeout=60)
        assert time.monotonic() - t0 < 20  # answered at once, not when the start gave up
    finally:
        done.set()
        interrupter.join(30)
        signal.signal(signal.SIGINT, previous)
    assert h._daemon_thread is None and h._server_task is None and h._bound_socket is None


from hypothesis import given, strategies as st  # noqa: E402


@given(st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=0x10FFFF)))
def test_sanitize_tool_name_matches_the_pattern(name):
    assert om._sanitize_tool_name(name) == om._INVALID_TOOL_NAME_RE.sub("_", name)


EXIT_PRELUDE = """
import asyncio, logging, socket, sys, threading
logging.basicConfig(level=logging.WARNING)  # the host's own logging: the SDK's info lines stay out
sys.path.insert(0, {tests!r})
import mcp_apps, mcp_client
import orv.mcp as om


async def wait_forever() -> str:
    started.set()
    try:
        await asyncio.sleep(3600)
    except asyncio.CancelledError:
        print("cancelled", flush=True)
        raise


def blocking() -> str:
    blocked.set()
    threading.Event().wait()


def open_session(h, tool=None):
    # An SDK client session left open in a daemon thread, calling `tool` if given.
    async def go():
        async with mcp_client.session(h.url) as s:
            if tool:
                await s.call_tool(tool, {{}})
            await asyncio.sleep(3600)
    threading.Thread(target=asyncio.run, args=(go(),), daemon=True).start()


def send_a_request_without_its_body(h):
    s = socket.create_connection(("127.0.0.1", h.port))
    s.sendall(f"POST {{h.path}} HTTP/1.1\\r\\nHost: 127.0.0.1:{{h.port}}\\r\\nContent-Type: application/json\\r\\n"
              "Accept: application/json, text/event-stream\\r\\nContent-Length: 100\\r\\n\\r\\n{{".encode())
    return s


started, blocked, seen = threading.Event(), threading.Event(), threading.Event()
h = om.create_stateless_tool_server([wait_forever, blocking])
"""


@pytest.mark.parametrize("work, out", [
    ("h.start_sync()", ""),
    # a start abandoned while the server is held in its startup
    ("mcp_apps.wrap_app(h, mcp_apps.held_in_startup(threading.Event()))\n"
     "try:\n    h.start_sync(timeout=0.2)\nexcept RuntimeError:\n    pass", ""),
    # an open client session, with the event stream it holds
    ("mcp_apps.wrap_app(h, mcp_apps.requests_seen('GET', seen))\n"
     "h.start_sync()\nopen_session(h)\nassert seen.wait(30)", ""),
    ("h.start_sync()\nopen_session(h, 'wait_forever')\nassert started.wait(30)", "cancelled\n"),
    ("mcp_apps.wrap_app(h, mcp_apps.requests_seen('POST', seen))\n"
     "h.start_sync()\nsock = send_a_request_without_its_body(h)\nassert seen.wait(30)", ""),
    # one server blocked by a tool for good, one with a call to cancel: the
    # exit stops them together, and the blocked one's thread does no harm
    ("h.start_sync()\nopen_session(h, 'blocking')\nassert blocked.wait(30)\n"
     "h2 = om.create_stateless_tool_server([wait_forever])\nh2.start_sync()\n"
     "open_session(h2, 'wait_forever')\nassert started.wait(30)", "cancelled\n"),
], ids=["serving", "start abandoned", "open session", "tool call", "body never sent", "one server stuck"])
def test_interpreter_exits_cleanly_with_servers_never_stopped(work, out):
    # The exit stops every server, whatever its clients left open, and joins
    # its thread: the interpreter would otherwise end that thread from inside
    # native code, which aborts the process.
    code = EXIT_PRELUDE.format(tests=os.path.dirname(mcp_client.__file__)) + work + "\nprint('up', flush=True)\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30,
                          cwd=om.__file__.rsplit("/orv/", 1)[0])
    assert (done.returncode, done.stdout) == (0, "up\n" + out), done.stderr
    if "without_its_body" in work:
        # The SDK reports the request whose client never finished it.
        assert "ClientDisconnect" in done.stderr and "FATAL" not in done.stderr
    else:
        assert done.stderr == ""


FORKED = """
import os, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running: that is the point
# The SDK's server logs the end of a client's event stream (the parent's call below) as an error.
logging.getLogger("mcp.server.streamable_http").setLevel(logging.CRITICAL)


def ping() -> str:
    return "pong"


parent = om.create_stateless_tool_server([ping])
parent.start_sync()
child = os.fork()
if child == 0:
    h.start_sync()
    open_session(h, 'wait_forever')
    assert started.wait(30)
    sys.exit(0)  # the exit hook stops the child's own server, and only it
deadline = time.monotonic() + 30
while (done := os.waitpid(child, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
    time.sleep(0.02)
if done == (0, 0):
    os.kill(child, 9)
    os.waitpid(child, 0)
print(os.waitstatus_to_exitcode(done[1]) if done[0] else "the child hung", flush=True)
print(mcp_client.call(parent.url, "ping").content[0].text, flush=True)
"""


def test_a_forked_childs_exit_stops_its_own_servers_and_leaves_the_parents_serving():
    code = EXIT_PRELUDE.format(tests=os.path.dirname(mcp_client.__file__)) + FORKED
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=90,
                          cwd=om.__file__.rsplit("/orv/", 1)[0])
    assert (done.returncode, done.stdout) == (0, "cancelled\n0\npong\n"), done.stderr
    assert done.stderr == ""
