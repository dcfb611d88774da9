"""Wrappers around a tool server's ASGI application, to control and watch what it serves."""
import asyncio


def wrap_app(handle, wrapper):
    """Serves `wrapper(app)` in place of the SDK's application, on every start."""
    make_app = handle.server.streamable_http_app
    handle.server.streamable_http_app = lambda: wrapper(make_app())
    return handle


def held_in_startup(gate, reached=None):
    """Holds the application's startup (and so the server's) until `gate` is set;
    sets the event `reached`, if given, once the startup is held."""
    def wrapper(app):
        async def held(scope, receive, send):
            if scope["type"] == "lifespan":
                if reached is not None:
                    reached.set()
                while not gate.is_set():
                    await asyncio.sleep(0.01)
            await app(scope, receive, send)
        return held
    return wrapper


def requests_seen(method, seen):
    """Sets the event `seen` once a request with `method` has reached the application."""
    def wrapper(app):
        async def watched(scope, receive, send):
            if scope["type"] == "http" and scope["method"] == method:
                seen.set()
            await app(scope, receive, send)
        return watched
    return wrapper
