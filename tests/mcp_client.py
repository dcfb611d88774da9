"""Drives tool servers with the MCP SDK's own client over streamable HTTP."""
import asyncio
import contextlib

from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client

# A hang guard, not a measure: a whole exchange (session, calls, its end)
# that has not finished by then is stuck. Generous, as a loaded machine
# (two CI legs on two CPUs) may stall a process for seconds.
TIMEOUT = 60.0


@contextlib.asynccontextmanager
async def session(url):
    async with streamable_http_client(url) as (read, write, _):
        async with ClientSession(read, write) as s:
            await s.initialize()
            yield s


async def call_async(url, name, arguments=None):
    async with session(url) as s:
        return await s.call_tool(name, arguments or {})


def run(coro):
    """Runs `coro` on a fresh loop, bounded so a hung server fails the test."""
    async def bounded():
        async with asyncio.timeout(TIMEOUT):
            return await coro
    return asyncio.run(bounded())


def list_tools(url):
    async def go():
        async with session(url) as s:
            return (await s.list_tools()).tools
    return run(go())


def call(url, name, arguments=None):
    """Calls a tool and returns the SDK's result (content, isError, ...)."""
    return run(call_async(url, name, arguments))


def text(result):
    return "".join(c.text for c in result.content if getattr(c, "type", "") == "text")
