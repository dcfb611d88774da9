"""Serves a plain function and a tool kit as local MCP tool servers from
synchronous code, calls each tool with the MCP SDK's own client over
streamable HTTP, and stops the servers.

    PYTHONPATH=python .venv/bin/python examples/tool_server.py
"""
import asyncio
import logging

from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client

from orv.mcp import create_stateless_tool_server
from orv.toolkit import ToolKit, tool

# The SDK's client logs every request and session, and its server logs a
# closed event stream at ERROR when a client hangs up; none of it matters here.
logging.getLogger("httpx").setLevel(logging.WARNING)
logging.getLogger("mcp.client").setLevel(logging.WARNING)
logging.getLogger("mcp.server.streamable_http").setLevel(logging.CRITICAL)


def word_count(text: str) -> int:
    """Counts the words of a text."""
    return len(text.split())


class Notes(ToolKit, server_name="notes", thread_safe=True):
    def __init__(self):
        self.notes = []

    @tool(description="Stores a note and says how many there are.")
    def add_note(self, text: str) -> int:
        self.notes.append(text)
        return len(self.notes)


async def call(url, name, arguments):
    async with streamable_http_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            tools = [t.name for t in (await session.list_tools()).tools]
            result = await session.call_tool(name, arguments)
            return tools, result.content[0].text


def main():
    for handle, name, arguments in [
        (create_stateless_tool_server([word_count]), "word_count", {"text": "one two three"}),
        (Notes().as_server(), "add_note", {"text": "buy milk"}),
    ]:
        handle.start_sync()  # serves on a daemon thread; read the url after it returns
        try:
            tools, answer = asyncio.run(call(handle.url, name, arguments))
            print(f"{handle.server_id}: tools {tools}; {name}({arguments}) -> {answer}")
        finally:
            handle.stop_sync()


if __name__ == "__main__":
    main()
