// create_mcp_http_server_bundle, its shared lifespan, and the stateless server.
#include "orv/mcp/mcp.hpp"
#include "orv/shared/random_ids.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/pyclass.hpp"

#include <memory>

namespace orv::mcp {

using namespace nb::literals;
namespace aio = common::aio;

namespace {

// The state every client session of one server shares, and how many
// sessions are inside the lifespan now.
struct SharedLifespan {
    // `state` is the one object given to each session and later to `shutdown`; `display_name` and
    // `logger` serve only the log lines.
    nb::object state, display_name, logger, shutdown;
    // Work is tied to the edges of this count: the step from 0 to 1 logs the start, and the step
    // back to 0 logs the end and runs `shutdown`.
    long entries = 0;

    void log(const char *verb) const {
        if (!(PyUnicode_Check(display_name.ptr()) && PyUnicode_GetLength(display_name.ptr()) > 0))
            return;
        // The verb brings its own trailing space, so "Initializing " and "Cache" give
        // "Initializing Cache".
        nb::object line = nb::str(verb) + display_name;
        if (common::truthy(logger)) logger(line);
    }
};

// The state was built by create_bundle before any session, so entering only counts and hands it
// out. There is no await between the test and the increment, so two sessions on one loop cannot
// both count as first.
Async lifespan_enter(std::shared_ptr<SharedLifespan> life) {
    if (life->entries == 0) life->log("Initializing ");
    ++life->entries;
    co_return life->state;
}

// With two sessions inside, the first exit takes the count from 2 to 1 and leaves the state alone;
// the second reaches 0 and shuts it down.
Async lifespan_exit(std::shared_ptr<SharedLifespan> life) {
    --life->entries;
    if (life->entries == 0) {
        life->log("Shutting down ");
        if (!life->shutdown.is_none()) {
            // `shutdown` may be a plain function or a coroutine function: it is called either way,
            // and only an awaitable result is awaited.
            nb::object result = life->shutdown(life->state);
            if (common::truthy(common::import_attr("inspect", "isawaitable")(result)))
                co_await result;
        }
    }
    // Never swallow the error that ends the session.
    co_return nb::bool_(false);
}

// Each call of the returned function makes a new context manager, but all of them hold the same
// SharedLifespan, which is what makes the count span sessions. The arguments it is called with are
// ignored.
nb::object managed_lifespan(std::shared_ptr<SharedLifespan> life) {
    return aio::function(
        [life](nb::args, nb::kwargs) -> nb::object {
            return aio::async_context_manager(
                [life]() { return lifespan_enter(life); },
                [life](nb::object, nb::object, nb::object) { return lifespan_exit(life); });
        },
        "managed_lifespan");
}

}  // namespace

nb::object create_bundle(nb::object server_id, nb::object display_name, nb::object state_factory,
                         nb::object state_instance, nb::object state_display_name,
                         nb::object state_shutdown, nb::object uvicorn_log_level,
                         nb::object state_logger, nb::kwargs kwargs) {
    common::check_str(server_id, "server_id");
    common::check_str(display_name, "display_name");
    common::check_str(state_display_name, "state_display_name", true);
    common::check_str(uvicorn_log_level, "uvicorn_log_level", true);
    // Checked before the state factory runs and the socket is opened, so a missing SDK fails with
    // nothing to undo.
    require_fastmcp();

    PyObject *copy = PyDict_Copy(kwargs.ptr());
    if (!copy) throw nb::python_error();
    nb::dict passed = nb::steal<nb::dict>(copy);
    // Taken out of the copy so that the merge into `kw` below cannot overwrite the lifespan chosen
    // here. An explicit None counts as not given.
    nb::object explicit_lifespan = passed.attr("pop")("lifespan", nb::none());
    if (!explicit_lifespan.is_none() && (!state_factory.is_none() || !state_instance.is_none()))
        common::raise(PyExc_ValueError,
                      "Provide either lifespan or state_factory/state_instance, not both.");
    if (!state_factory.is_none() && !state_instance.is_none())
        common::raise(PyExc_ValueError,
                      "Provide either state_factory or state_instance, not both.");
    // `passed` is merged last, so one of these keys would silently replace the value set here, for
    // instance a port that differs from the bound socket's.
    for (const char *own : {"name", "host", "port", "streamable_http_path"})
        if (passed.contains(own))
            common::raise(
                PyExc_TypeError,
                std::string(
                    "create_mcp_http_server_bundle() got multiple values for keyword argument '") +
                    own + "'");

    nb::object state = state_instance;
    // The factory runs once, now, rather than per session. If it raises, no socket has been opened
    // yet.
    if (!state_factory.is_none()) state = state_factory();
    nb::object lifespan = explicit_lifespan;
    // A factory that returns None is treated like no state at all: there is no shared lifespan,
    // and `state_shutdown` is not called.
    if (!state.is_none()) {
        auto life = std::make_shared<SharedLifespan>();
        life->state = state;
        life->display_name = state_display_name;
        life->logger = state_logger;
        life->shutdown = state_shutdown;
        lifespan = managed_lifespan(life);
    }

    std::string path_text = endpoint_path(common::utf8(server_id));
    nb::str path(path_text.data(), path_text.size());
    nb::object host = nb::str("127.0.0.1");
    // The socket is bound to port 0, so the system picks a free port. It stays open and goes into
    // the handle, which keeps the port reserved until the server starts.
    nb::object sock = create_bound_socket(host);
    nb::object server;
    try {
        nb::object port = sock.attr("getsockname")()[nb::int_(1)];
        nb::dict kw;
        kw["name"] = display_name;
        kw["host"] = host;
        kw["port"] = port;
        kw["streamable_http_path"] = path;
        kw["lifespan"] = lifespan;
        for (auto [k, v] : passed) kw[k] = v;
        server = common::call(fastmcp_class(), nb::tuple(), kw);
        nb::dict fields;
        fields["server_id"] = server_id;
        fields["server"] = server;
        fields["host"] = host;
        fields["port"] = port;
        fields["path"] = path;
        fields["_state_instance"] = state;
        fields["uvicorn_log_level"] = uvicorn_log_level;
        fields["_bound_socket"] = sock;
        return common::call(handle_class(), nb::tuple(), fields);
    } catch (...) {
        // Until the handle exists nobody else is responsible for the socket, so any failure in
        // building the server or the handle has to release the port here.
        sock.attr("close")();
        throw;
    }
}

nb::object create_stateless_tool_server(nb::object funcs, nb::object server_id,
                                        nb::object display_name) {
    nb::list list = common::arg_list(funcs, "funcs");
    common::check_str(server_id, "server_id", true);
    common::check_str(display_name, "display_name");
    nb::object id = server_id;
    // An empty id is replaced just like None, by "general_" and a random suffix.
    if (!(PyUnicode_Check(id.ptr()) && PyUnicode_GetLength(id.ptr()) > 0))
        id = nb::str(("general_" + short_hex(6)).c_str());
    // With no state, factory or lifespan given, the server is built with a lifespan of None.
    nb::object handle = create_bundle(id, display_name, nb::none(), nb::none(), nb::none(),
                                      nb::none(), nb::str("error"), nb::none(), nb::kwargs());
    nb::object server = handle.attr("server");
    for (nb::handle f : list) register_tool(server, f);
    return handle;
}

}  // namespace orv::mcp
