"""Tool calls per second through the MCP SDK's client against a stateless
tool server (one trivial tool), sequential and with 16 concurrent client
sessions, next to the round-trip floor measured in the same run: a bare
uvicorn app answering the same HTTP request with the same reply. For
reference it also measures the SDK's FastMCP served by uvicorn directly,
without this library (what is left of the gap to the floor is the SDK's).

    PYTHONPATH=python .venv/bin/python bench/mcp_calls.py [calls]

The servers run in this process (the tool server on start_sync's daemon
thread, the floor on a thread of its own); the clients run in a child
process, as an agent program would, so the two sides do not take turns on
one interpreter lock. Figures are only comparable within one run.
"""
import asyncio
import json
import logging
import os
import socket
import subprocess
import sys
import threading
import time

import httpx
import uvicorn
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client

from orv.mcp import create_stateless_tool_server

logging.getLogger("httpx").setLevel(logging.WARNING)
logging.getLogger("mcp").setLevel(logging.CRITICAL)

CONCURRENCY = 16


def ping() -> str:
    """Answers pong."""
    return "pong"


async def mcp_calls(url, calls, clients):
    async def one_client(n):
        async with streamable_http_client(url) as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()
                await session.call_tool("ping", {})  # warm-up, not timed
                await ready.wait()
                for _ in range(n):
                    result = await session.call_tool("ping", {})
                    assert result.content[0].text == "pong"

    ready = asyncio.Event()
    tasks = [asyncio.create_task(one_client(calls // clients)) for _ in range(clients)]
    await asyncio.sleep(0.5)  # let every session initialise
    t0 = time.perf_counter()
    ready.set()
    await asyncio.gather(*tasks)
    return (calls // clients) * clients / (time.perf_counter() - t0)


REPLY = json.dumps({"jsonrpc": "2.0", "id": 1, "result": {
    "content": [{"type": "text", "text": "pong"}], "structuredContent": {"result": "pong"}, "isError": False}})


async def floor_app(scope, receive, send):
    # The MCP server answers a tools/call POST with one server-sent event.
    if scope["type"] != "http":
        return
    while (await receive()).get("more_body"):
        pass
    body = f"event: message\ndata: {REPLY}\n\n".encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/event-stream"), (b"cache-control", b"no-cache")]})
    await send({"type": "http.response.body", "body": body})


def start_uvicorn(app):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)  # as the tool server's
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    server = uvicorn.Server(uvicorn.Config(app, log_level="error", access_log=False, loop="asyncio"))
    thread = threading.Thread(target=lambda: asyncio.run(server.serve(sockets=[sock])), daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.01)
    return server, thread, f"http://127.0.0.1:{sock.getsockname()[1]}/mcp"


def sdk_app():
    from mcp.server.fastmcp import FastMCP

    server = FastMCP("plain", host="127.0.0.1")
    server.tool()(ping)
    return server.streamable_http_app()


async def floor_calls(url, calls, clients):
    request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "ping", "arguments": {}}}
    headers = {"accept": "application/json, text/event-stream", "content-type": "application/json",
               "mcp-session-id": "0" * 32, "mcp-protocol-version": "2025-11-25"}

    async def one_client(n):
        async with httpx.AsyncClient() as client:
            await client.post(url, json=request, headers=headers)
            await ready.wait()
            for _ in range(n):
                r = await client.post(url, json=request, headers=headers)
                assert r.status_code == 200

    ready = asyncio.Event()
    tasks = [asyncio.create_task(one_client(calls // clients)) for _ in range(clients)]
    await asyncio.sleep(0.2)
    t0 = time.perf_counter()
    ready.set()
    await asyncio.gather(*tasks)
    return (calls // clients) * clients / (time.perf_counter() - t0)


def measure(tool_url, sdk_url, floor_url, calls):
    rows = []
    for label, clients in (("sequential", 1), (f"{CONCURRENCY} concurrent clients", CONCURRENCY)):
        tools = asyncio.run(mcp_calls(tool_url, calls, clients))
        sdk = asyncio.run(mcp_calls(sdk_url, calls, clients))
        floor = asyncio.run(floor_calls(floor_url, calls, clients))
        rows.append((label, tools, sdk, floor))
    return rows


def main():
    if sys.argv[1:2] == ["--clients"]:
        print(json.dumps(measure(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))))
        return
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    handle = create_stateless_tool_server([ping])
    handle.start_sync()
    others = [start_uvicorn(sdk_app()), start_uvicorn(floor_app)]
    try:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--clients", handle.url, others[0][2],
                              others[1][2], str(calls)], capture_output=True, text=True, check=True)
        rows = json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        handle.stop_sync()
        for server, thread, _ in others:
            server.should_exit = True
            thread.join(10)
    print(f"{'':28}{'tool calls/s':>14}{'SDK alone':>11}{'floor req/s':>13}{'ratio to floor':>16}")
    for label, tools, sdk, floor in rows:
        print(f"{label:28}{tools:14.0f}{sdk:11.0f}{floor:13.0f}{tools / floor:16.2f}")


if __name__ == "__main__":
    main()
