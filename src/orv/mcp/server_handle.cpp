// MCPServerHandle: one MCP server on a reserved loopback socket, served by
// uvicorn as a task of the caller's event loop, plus the synchronous bridge
// that runs it on a daemon thread's own loop.
#include "orv/mcp/mcp.hpp"
#include "orv/shared/random_ids.hpp"

#include "common/args.hpp"
#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/fork_owner.hpp"
#include "common/host_objects.hpp"
#include "common/pyclass.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <sys/socket.h>

namespace orv::mcp {

using namespace nb::literals;
namespace aio = common::aio;

namespace {

nb::handle g_handle_class;

const double kProbeTimeout = 5.0;
// How long a stop lets the requests in flight finish before it closes their
// connections (a shorter stop_sync timeout shortens it).
const double kStopGrace = 2.0;
// uvicorn's own bound on that wait, after which it cancels the requests left
// (and logs each as an error); only a request that ignores the closing of its
// connection gets that far.
const int kServerGraceSeconds = 3;
// The exit hook's one bound for stopping every server still serving.
const double kExitSeconds = 5.0;

nb::object none() {
    return nb::none();
}

// RuntimeError(message) with no cause or context shown.
[[noreturn]] void raise_bare_runtime_error(const std::string &message) {
    nb::object exc = nb::borrow<nb::object>(PyExc_RuntimeError)(nb::str(message.c_str()));
    exc.attr("__cause__") = nb::none();
    aio::raise_object(exc);
}

bool socket_closed(nb::handle sock) {
    return nb::cast<long long>(sock.attr("fileno")()) == -1;
}

nb::object loop_time(nb::handle loop) {
    return loop.attr("time")();
}

double as_double(nb::handle v) {
    return nb::cast<double>(v);
}

// A number of seconds for the bridge's waits; None is refused so no wait is
// unbounded.
double arg_seconds(nb::handle value, const char *name) {
    if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())))
        common::raise_arg_type(name, "int or float", value);
    return nb::cast<double>(value);
}

nb::tuple ensure_address(nb::handle self) {
    if (self.attr("port").is_none())
        self.attr("port") = self.attr("server").attr("settings").attr("port");
    return nb::make_tuple(self.attr("host"), self.attr("port"));
}

nb::object ensure_path(nb::handle self) {
    nb::object path = self.attr("path");
    if (path.is_none()) {
        std::string made = endpoint_path(common::py_str(self.attr("server_id")));
        path = nb::str(made.data(), made.size());
        self.attr("path") = path;
        self.attr("server").attr("settings").attr("streamable_http_path") = path;
    }
    return path;
}

// The SDK's streamable-HTTP session manager can run only once; a server
// started again (after stop, or on a retry whose startup got that far) needs
// a fresh one or its startup fails and nothing serves.
void fresh_session_manager(nb::handle mcp_server) {
    nb::object manager = nb::getattr(mcp_server, "_session_manager", nb::none());
    if (!manager.is_none() &&
        common::truthy(nb::getattr(manager, "_has_started", nb::bool_(false))))
        nb::setattr(mcp_server, "_session_manager", nb::none());
}

nb::object build_uvicorn_server(nb::handle self) {
    nb::tuple address = ensure_address(self);
    nb::object server = self.attr("server");
    fresh_session_manager(server);
    nb::object app = server.attr("streamable_http_app")();
    nb::object level = self.attr("uvicorn_log_level");
    if (!(PyUnicode_Check(level.ptr()) && PyUnicode_GetLength(level.ptr()) > 0))
        level = server.attr("settings").attr("log_level");
    if (PyUnicode_Check(level.ptr())) level = level.attr("lower")();
    nb::object uvicorn = common::import("uvicorn");
    nb::object config =
        uvicorn.attr("Config")(app, "host"_a = address[0], "port"_a = address[1],
                               "loop"_a = "asyncio", "log_level"_a = level, "access_log"_a = false,
                               "timeout_graceful_shutdown"_a = kServerGraceSeconds);
    return uvicorn.attr("Server")(config);
}

nb::object serve_call(nb::handle server, nb::handle sock) {
    if (sock.is_none()) return server.attr("serve")();
    nb::list sockets;
    sockets.append(sock);
    return server.attr("serve")("sockets"_a = sockets);
}

// The server task's body. uvicorn ends a failed startup with sys.exit(),
// which asyncio lets escape from the event loop itself and would take the
// loop (and a synchronous start's thread) down with it; here it is an
// ordinary error of the task.
Async guarded_serve(nb::object server, nb::object sock) {
    bool exited = false;
    try {
        co_await serve_call(server, sock);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_SystemExit)) throw;
        exited = true;
    }
    if (exited) common::raise(PyExc_RuntimeError, "the HTTP server exited during its startup");
    co_return none();
}

// The listening socket answers connections before the HTTP server runs, so
// readiness also needs uvicorn to report its startup complete (application
// lifespan included).
Async wait_until_serving(nb::object self, nb::object host, nb::object port) {
    nb::object loop = aio::running_loop();
    double deadline = as_double(loop_time(loop)) + kProbeTimeout;
    nb::object server = self.attr("_uvicorn_server");
    nb::object task = self.attr("_server_task");
    while (!common::truthy(server.attr("started"))) {
        if (common::truthy(task.attr("done")()) || as_double(loop_time(loop)) >= deadline)
            raise_bare_runtime_error("MCP server " + common::py_str(host) + ":" +
                                     common::py_str(port) + " did not start in time.");
        co_await aio::sleep(0.01);
    }
    co_return none();
}

Async start_coro(nb::object self, long long max_retries) {
    if (!self.attr("_server_task").is_none())
        common::raise(PyExc_RuntimeError, "Server already running");
    nb::object last_error = none();
    for (long long attempt = 0; attempt < max_retries; ++attempt) {
        try {
            nb::object sock = self.attr("_bound_socket");
            // uvicorn closes the socket it served when it stops; a closed
            // socket cannot serve again.
            if (!sock.is_none() && socket_closed(sock)) {
                self.attr("_bound_socket") = none();
                sock = none();
            }
            if (sock.is_none()) {
                sock = create_bound_socket(self.attr("host"));
                self.attr("_bound_socket") = sock;
                nb::object port = sock.attr("getsockname")()[nb::int_(1)];
                self.attr("port") = port;
                self.attr("server").attr("settings").attr("port") = port;
            }
            nb::object server = build_uvicorn_server(self);
            self.attr("_uvicorn_server") = server;
            self.attr("_server_task") = aio::running_loop().attr("create_task")(
                aio::to_python(guarded_serve(server, sock)));
            nb::tuple address = ensure_address(self);
            co_await wait_for_server_ready(address[0], address[1], kProbeTimeout);
            co_await wait_until_serving(self, address[0], address[1]);
            co_return none();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_RuntimeError)) throw;
            last_error = nb::borrow(e.value());
        }
        // The attempt failed: undo it, and let the next one reserve a new port.
        nb::object server = self.attr("_uvicorn_server");
        if (!server.is_none()) server.attr("should_exit") = true;
        nb::object task = self.attr("_server_task");
        if (!task.is_none()) {
            task.attr("cancel")();
            try {
                co_await task;
            } catch (nb::python_error &e) {
                if (!aio::is_cancelled_error(e) && !e.matches(PyExc_Exception)) throw;
            }
        }
        self.attr("_server_task") = none();
        self.attr("_uvicorn_server") = none();
        nb::object sock = self.attr("_bound_socket");
        if (!sock.is_none()) {
            try {
                sock.attr("close")();
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
            self.attr("_bound_socket") = none();
        }
        if (attempt < max_retries - 1) co_await aio::sleep(0.1 * static_cast<double>(attempt + 1));
    }
    common::raise(PyExc_RuntimeError, "Failed to start MCP server after " +
                                          std::to_string(max_retries) +
                                          " attempts: " + common::py_str(last_error));
}

// An open GET on the endpoint is a client's event stream: it never ends by
// itself, so a stop has nothing to wait for there.
bool is_event_stream(nb::handle connection) {
    nb::object cycle = nb::getattr(connection, "cycle", nb::none());
    if (cycle.is_none()) return false;
    nb::object scope = nb::getattr(cycle, "scope", nb::none());
    if (!PyDict_Check(scope.ptr())) return false;
    std::optional<nb::object> method = common::dict_lookup(scope, "method");
    return method && PyUnicode_Check(method->ptr()) &&
           PyUnicode_CompareWithASCIIString(method->ptr(), "GET") == 0;
}

// Drops the HTTP server's open connections (only the event streams when
// `streams_only`). uvicorn tells the application of each request that its
// client is gone, so the SDK ends the streams and responses it was writing,
// and the request tasks finish; what was left running in the sessions (tool
// calls) is cancelled when the application's lifespan then shuts down.
// uvicorn lists its connections in `server_state`; a version without that
// list leaves the rest to its own graceful-shutdown bound.
void close_connections(nb::handle server, bool streams_only) {
    nb::object state = nb::getattr(server, "server_state", nb::none());
    nb::object connections = nb::getattr(state, "connections", nb::none());
    if (connections.is_none()) return;
    nb::object listed = nb::steal(PySequence_List(connections.ptr()));
    if (!listed.is_valid()) throw nb::python_error();
    for (nb::handle connection : listed) {
        if (streams_only && !is_event_stream(connection)) continue;
        nb::object transport = nb::getattr(connection, "transport", nb::none());
        if (!transport.is_none()) transport.attr("abort")();
    }
}

// The HTTP server has been asked to exit: it stops listening and closes its
// idle connections, then waits for the requests in flight. Event streams are
// closed at once (again on each look, in case a client opened one before the
// server stopped listening); whatever is still open after `grace` seconds is
// closed too.
Async wind_down(nb::object server, nb::object task, double grace) {
    nb::object loop = aio::running_loop();
    nb::object wait = common::import_attr("asyncio", "wait");
    double deadline = as_double(loop_time(loop)) + grace;
    nb::list tasks;
    tasks.append(task);
    for (;;) {
        double left = deadline - as_double(loop_time(loop));
        if (!server.is_none()) close_connections(server, left > 0);
        if (left <= 0 || common::truthy(task.attr("done")())) break;
        co_await wait(tasks, "timeout"_a = std::min(left, 0.05));
    }
    co_return none();
}

Async stop_coro(nb::object self, double grace) {
    nb::object task = self.attr("_server_task");
    if (task.is_none()) co_return none();
    nb::object server = self.attr("_uvicorn_server");
    if (!server.is_none()) server.attr("should_exit") = true;
    nb::object error;
    try {
        co_await wind_down(server, task, grace);
        co_await task;
    } catch (nb::python_error &e) {
        if (!aio::is_cancelled_error(e)) error = nb::borrow(e.value());
    }
    self.attr("_server_task") = none();
    self.attr("_uvicorn_server") = none();
    if (error.is_valid()) aio::raise_object(error);
    co_return none();
}

Async runner_coro(nb::object self, nb::object sock) {
    nb::object server = build_uvicorn_server(self);
    co_await serve_call(server, sock);
    co_return none();
}

// ------------------------------------------------------------ sync bridge
//
// A synchronous start serves on a daemon thread whose target is the loop's
// own run_until_complete: this module's code runs there only in the steps of
// its coroutines, never underneath a wait. The interpreter ends a daemon
// thread still running at exit from inside whatever it is doing, and native
// frames under that would abort the process; so the exit hook stops every
// server and joins its thread first, and a thread it cannot join in time (a
// tool that blocks the loop) holds no frame of ours while it waits.

// One synchronous start, shared by the caller and the daemon thread (both
// touch it only while holding the GIL).
struct SyncRun {
    nb::object event;
    nb::object start_task;   // the task running `sync_run_coro`, while it runs
    bool abandoned = false;  // the caller stopped waiting for the start
};

Async sync_run_coro(nb::object self, std::shared_ptr<SyncRun> run) {
    bool started = false;
    try {
        co_await start_coro(self, 5);
        started = true;
    } catch (nb::python_error &e) {
        self.attr("_startup_error") = nb::borrow(e.value());
    }
    run->event.attr("set")();
    if (!started) co_return none();
    if (run->abandoned) {
        co_await stop_coro(self, 0.0);
        co_return none();
    }
    nb::object task = self.attr("_server_task");
    if (!task.is_none()) {
        try {
            co_await task;
        } catch (nb::python_error &e) {
            if (!aio::is_cancelled_error(e)) throw;
        }
    }
    co_return none();
}

// Cancels every other task of the running loop and waits until they are all
// done, whatever they end with.
Async cancel_other_tasks() {
    nb::object asyncio = common::import("asyncio");
    nb::object current = asyncio.attr("current_task")();
    nb::object all = asyncio.attr("all_tasks")();
    nb::list others;
    for (nb::handle task : all)
        if (!task.is(current)) others.append(task);
    if (nb::len(others) == 0) co_return none();
    for (nb::handle task : others) task.attr("cancel")();
    nb::dict kw;
    kw["return_exceptions"] = true;
    co_await common::call(asyncio.attr("gather"), nb::tuple(others), kw);
    co_return none();
}

// The daemon thread's whole work: the start, serving until the server task
// ends, and then nothing left on the loop. Whoever joins the thread closes
// the loop. An error of the server task ends the thread (the host reports
// it as for any thread); an abandoned start ends quietly.
Async daemon_body(nb::object self, std::shared_ptr<SyncRun> run) {
    nb::object loop = aio::running_loop();
    common::import("asyncio").attr("set_event_loop")(loop);
    nb::object error;
    if (!run->abandoned) {
        run->start_task = loop.attr("create_task")(aio::to_python(sync_run_coro(self, run)));
        try {
            co_await run->start_task;
        } catch (nb::python_error &e) {
            if (!run->abandoned) error = nb::borrow(e.value());
        }
        run->start_task = nb::object();
    }
    co_await cancel_other_tasks();
    if (error.is_valid()) aio::raise_object(error);
    co_return none();
}

bool is_alive(nb::handle thread) {
    return common::truthy(thread.attr("is_alive")());
}

void close_loop(nb::handle loop) {
    if (!common::truthy(loop.attr("is_closed")())) loop.attr("close")();
}

double seconds_left(long long deadline_ms) {
    return static_cast<double>(std::max(0LL, deadline_ms - common::monotonic_ms())) / 1000.0;
}

// The caller gave up on a start (timeout or Ctrl-C): cancel it on its loop,
// wait briefly for the thread, and leave nothing recorded that a later start
// would trip over.
void abandon_sync_start(nb::handle self, const std::shared_ptr<SyncRun> &run, nb::handle thread,
                        nb::handle loop) {
    run->abandoned = true;
    auto cancel = nb::cpp_function([run]() {
        if (run->start_task.is_valid()) run->start_task.attr("cancel")();
    });
    try {
        loop.attr("call_soon_threadsafe")(cancel);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // loop already closed
    }
    self.attr("_daemon_thread") = none();
    try {
        thread.attr("join")(5.0);
    } catch (nb::python_error &e) {
        // Not yet running: it will find the start abandoned and end by
        // itself (the exit hook waits for it).
        if (!e.matches(PyExc_RuntimeError)) throw;
        return;
    }
    if (!is_alive(thread)) {
        close_loop(loop);
        self.attr("_server_task") = none();
        self.attr("_uvicorn_server") = none();
        nb::object sock = self.attr("_bound_socket");
        if (!sock.is_none()) {
            sock.attr("close")();
            self.attr("_bound_socket") = none();
        }
    }
}

// Daemon threads of synchronous starts that may still run, as (handle,
// thread, loop) triples, for the exit hook.
PyObject *g_live_threads = nullptr;  // list; lives as long as the process
// The process whose threads those are: a forked child has none of them (they
// were not copied), and its exit hook must not touch the parent's servers.
common::ProcessOwner g_live_owner;

// The list, emptied first in a process forked since it was filled.
nb::list live_threads() {
    nb::list live = nb::borrow<nb::list>(g_live_threads);
    if (g_live_owner.adopt()) live.clear();
    return live;
}

// At exit, every server still serving is asked to stop at once, and all of
// them get one bound together to finish; an abandoned start still winding
// down gets the same bound. The hook runs after the interpreter has joined
// its other threads, so a thread still using a server keeps it till then.
void stop_live_servers() {
    nb::list live = live_threads();
    nb::list entries = nb::steal<nb::list>(PySequence_List(live.ptr()));
    live.clear();
    long long deadline = common::monotonic_ms() + static_cast<long long>(kExitSeconds * 1000);
    nb::object submit = common::import_attr("asyncio", "run_coroutine_threadsafe");
    for (nb::handle entry : entries) {
        nb::handle self = entry[0], thread = entry[1], loop = entry[2];
        try {
            if (is_alive(thread) && self.attr("_daemon_thread").is(thread) &&
                self.attr("_daemon_loop").is(loop))
                submit(aio::to_python(stop_coro(nb::borrow(self), kStopGrace)), loop);
        } catch (nb::python_error &e) {
            // One server that cannot stop must not keep the others running.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    for (nb::handle entry : entries) {
        nb::handle thread = entry[1], loop = entry[2];
        try {
            thread.attr("join")(seconds_left(deadline));
            if (!is_alive(thread)) close_loop(loop);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

void track_daemon_thread(nb::handle self, nb::handle thread, nb::handle loop) {
    if (!g_live_threads) {
        g_live_threads = PyList_New(0);
        if (!g_live_threads) throw nb::python_error();
        common::import("atexit").attr("register")(nb::cpp_function(stop_live_servers));
    }
    nb::list live = live_threads();
    nb::list keep;
    for (nb::handle entry : live)
        if (is_alive(entry[1])) keep.append(entry);
    keep.append(nb::make_tuple(self, thread, loop));
    live.clear();
    for (nb::handle entry : keep) live.append(entry);
}

void start_sync(nb::object self, nb::object timeout_arg) {
    double timeout = arg_seconds(timeout_arg, "timeout");
    if (!self.attr("_daemon_thread").is_none())
        common::raise(PyExc_RuntimeError, "Server already running (sync)");
    nb::object threading = common::import("threading");
    auto run = std::make_shared<SyncRun>();
    run->event = threading.attr("Event")();
    self.attr("_ready_event") = run->event;
    self.attr("_startup_error") = none();
    nb::object loop = common::import("asyncio").attr("new_event_loop")();
    nb::object thread;
    try {
        thread = threading.attr("Thread")(
            "target"_a = loop.attr("run_until_complete"),
            "args"_a = nb::make_tuple(aio::to_python(daemon_body(self, run))), "daemon"_a = true);
        track_daemon_thread(self, thread, loop);
    } catch (nb::python_error &) {
        loop.attr("close")();
        throw;
    }
    self.attr("_daemon_thread") = thread;
    self.attr("_daemon_loop") = loop;
    bool signalled;
    try {
        thread.attr("start")();
        signalled = common::truthy(run->event.attr("wait")(timeout));
    } catch (nb::python_error &e) {
        // A thread that could not start leaves only its loop; once it runs
        // (Ctrl-C may come while start() waits for it), the start is given up.
        if (e.matches(PyExc_RuntimeError) && thread.attr("ident").is_none()) {
            self.attr("_daemon_thread") = none();
            loop.attr("close")();
        } else {
            abandon_sync_start(self, run, thread, loop);
        }
        throw;
    }
    nb::object error = self.attr("_startup_error");
    if (!error.is_none()) {
        thread.attr("join")(5.0);
        self.attr("_daemon_thread") = none();
        if (!is_alive(thread)) close_loop(loop);
        nb::object exc = nb::borrow<nb::object>(PyExc_RuntimeError)(
            nb::str(("MCP server failed to start: " + common::py_str(error)).c_str()));
        exc.attr("__cause__") = error;
        aio::raise_object(exc);
    }
    if (!signalled) {
        abandon_sync_start(self, run, thread, loop);
        common::raise(PyExc_RuntimeError, "MCP server failed to start: it did not start within " +
                                              common::py_str(timeout_arg) + " seconds");
    }
}

// Stops the server within `timeout` seconds or raises TimeoutError: the
// requests in flight get half of it (at most the stop's usual grace) before
// their connections are closed.
void stop_sync(nb::object self, nb::object timeout_arg) {
    double timeout = arg_seconds(timeout_arg, "timeout");
    nb::object thread = self.attr("_daemon_thread");
    nb::object loop = self.attr("_daemon_loop");
    if (thread.is_none() || loop.is_none()) return;
    long long deadline = common::monotonic_ms() + static_cast<long long>(timeout * 1000);
    // The server task ended by itself and the thread with it: its loop runs
    // no more, and the stop below is refused as on any closed loop.
    if (!is_alive(thread)) close_loop(loop);
    double grace = std::min(kStopGrace, timeout / 2);
    nb::object future = common::import("asyncio").attr("run_coroutine_threadsafe")(
        aio::to_python(stop_coro(self, grace)), loop);
    try {
        future.attr("result")(seconds_left(deadline));
    } catch (nb::python_error &e) {
        // The stop's own error, or its wait timing out: what counts is
        // whether the thread ends.
        if (!e.matches(PyExc_Exception)) throw;
    }
    thread.attr("join")(seconds_left(deadline));
    if (is_alive(thread))
        common::raise(PyExc_TimeoutError, "MCP server did not stop within " +
                                              common::py_str(timeout_arg) +
                                              " seconds; it is still running");
    close_loop(loop);
    self.attr("_daemon_thread") = none();
    self.attr("_daemon_loop") = none();
    self.attr("_ready_event") = none();
}

void check_fields(nb::object self) {
    common::check_str(self.attr("server_id"), "server_id");
    common::check_str(self.attr("host"), "host");
    nb::object port = self.attr("port");
    if (!port.is_none() && (!PyLong_Check(port.ptr()) || PyBool_Check(port.ptr())))
        common::raise_arg_type("port", "int or None", port);
    common::check_str(self.attr("path"), "path", true);
    common::check_str(self.attr("uvicorn_log_level"), "uvicorn_log_level", true);
}

}  // namespace

nb::handle handle_class() {
    return g_handle_class;
}

nb::object create_bound_socket(nb::handle host) {
    common::check_str(host, "host");
    nb::object socket = common::import("socket");
    // Naming the protocol matters: asyncio turns Nagle's algorithm off only
    // on connections whose socket says IPPROTO_TCP, and with it on every
    // response written in pieces waits out the peer's delayed ACK (~40 ms).
    nb::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"),
                                            socket.attr("IPPROTO_TCP"));
    try {
        sock.attr("setsockopt")(SOL_SOCKET, SO_REUSEADDR, 1);
        sock.attr("bind")(nb::make_tuple(host, 0));
        sock.attr("listen")(128);
        sock.attr("setblocking")(false);
    } catch (nb::python_error &) {
        sock.attr("close")();
        throw;
    }
    return sock;
}

Async wait_for_server_ready(nb::object host, nb::object port, double timeout) {
    nb::object loop = aio::running_loop();
    double deadline = as_double(loop_time(loop)) + timeout;
    nb::object open_connection = common::import_attr("asyncio", "open_connection");
    for (;;) {
        nb::object writer;
        try {
            nb::object streams = co_await open_connection(host, port);
            writer = streams[nb::int_(1)];
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        if (writer.is_valid()) {
            writer.attr("close")();
            co_await writer.attr("wait_closed")();
            co_return none();
        }
        if (as_double(loop_time(loop)) >= deadline)
            raise_bare_runtime_error("MCP server " + common::py_str(host) + ":" +
                                     common::py_str(port) + " did not start in time.");
        co_await aio::sleep(0.1);
    }
}

nb::object define_handle_class(nb::module_ &m) {
    nb::object dataclasses = common::import("dataclasses");
    nb::object field = dataclasses.attr("field");
    auto opt = [&](const char *name, const char *type, nb::object dflt, bool repr = true) {
        return nb::make_tuple(name, type, field("default"_a = dflt, "repr"_a = repr));
    };
    nb::list fields;
    fields.append(nb::make_tuple("server_id", "str"));
    fields.append(nb::make_tuple("server", "FastMCP"));
    fields.append(opt("host", "str", nb::str("127.0.0.1")));
    fields.append(opt("port", "int | None", none()));
    fields.append(opt("path", "str | None", none()));
    fields.append(opt("_state_instance", "Any", none()));
    fields.append(opt("_server_task", "asyncio.Task | None", none()));
    fields.append(opt("_uvicorn_server", "uvicorn.Server | None", none()));
    fields.append(opt("uvicorn_log_level", "str | None", nb::str("error")));
    fields.append(opt("_bound_socket", "socket.socket | None", none()));
    fields.append(opt("_daemon_thread", "threading.Thread | None", none(), false));
    fields.append(opt("_daemon_loop", "asyncio.AbstractEventLoop | None", none(), false));
    fields.append(opt("_ready_event", "threading.Event | None", none(), false));
    fields.append(opt("_startup_error", "BaseException | None", none(), false));

    using common::ClassBuilder;
    nb::dict ns;
    auto add = [&](const char *name, nb::object f) { ns[name] = f; };
    add("__post_init__", ClassBuilder::function("__post_init__", check_fields));
    add("url",
        nb::borrow((PyObject *)&PyProperty_Type)(ClassBuilder::function("url", [](nb::object self) {
            nb::tuple address = ensure_address(self);
            nb::object path = ensure_path(self);
            return nb::str("http://{}:{}{}").format(address[0], address[1], path);
        })));
    add("_ensure_address", ClassBuilder::function("_ensure_address", [](nb::object self) {
            return ensure_address(self);
        }));
    add("_ensure_path",
        ClassBuilder::function("_ensure_path", [](nb::object self) { return ensure_path(self); }));
    add("_build_uvicorn_server",
        ClassBuilder::function("_build_uvicorn_server",
                               [](nb::object self) { return build_uvicorn_server(self); }));
    add("start", ClassBuilder::function(
                     "start",
                     [](nb::object self, nb::object max_retries) {
                         long long n = common::arg_int(max_retries, "max_retries");
                         return aio::to_python(start_coro(self, n));
                     },
                     common::arg("max_retries") = 5));
    add("stop", ClassBuilder::function("stop", [](nb::object self) {
            return aio::to_python(stop_coro(self, kStopGrace));
        }));
    add("runner", ClassBuilder::function("runner", [](nb::object self) {
            nb::object sock = self.attr("_bound_socket");
            return nb::cpp_function(
                [self, sock]() {
                    common::import("asyncio").attr("run")(aio::to_python(runner_coro(self, sock)));
                },
                nb::name("run"));
        }));
    add("run_in_background", ClassBuilder::function("run_in_background", [](nb::object self) {
            return aio::async_context_manager(
                [self]() -> Async {
                    return [](nb::object s) -> Async {
                        co_await start_coro(s, 5);
                        co_return none();
                    }(self);
                },
                [self](nb::object, nb::object, nb::object) -> Async {
                    return [](nb::object s) -> Async {
                        co_await stop_coro(s, kStopGrace);
                        co_return nb::bool_(false);
                    }(self);
                });
        }));
    add("get_state", ClassBuilder::function("get_state", [](nb::object self) {
            return self.attr("_state_instance");
        }));
    add("start_sync",
        ClassBuilder::function("start_sync", start_sync, common::arg("timeout") = 30.0));
    add("stop_sync", ClassBuilder::function("stop_sync", stop_sync, common::arg("timeout") = 10.0));
    ns["__doc__"] = "One local MCP tool server: its address, path, lifespan state and lifecycle.";

    nb::object cls =
        dataclasses.attr("make_dataclass")("MCPServerHandle", fields, "namespace"_a = ns);
    cls.attr("__module__") = m.attr("__name__");
    m.attr("MCPServerHandle") = cls;
    g_handle_class = cls.inc_ref();
    return cls;
}

}  // namespace orv::mcp
