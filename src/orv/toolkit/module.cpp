// orv.toolkit: MCP tool servers declared as classes. A ToolKit subclass marks
// methods with `tool`; `as_server` serves them, with the instance as the
// server's shared state.
#include "common/module_init.hpp"
#include "common/aio.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/pyclass.hpp"
#include "common/py.hpp"

#include "orv/shared/random_ids.hpp"

#include <algorithm>

namespace nb = nanobind;
using namespace nb::literals;
namespace aio = common::aio;
using aio::Async;

namespace {

// orv.mcp's names, imported once at load like `from orv.mcp import ...`.
nb::handle g_toolkit, g_context, g_bundle, g_register, g_get_state;

// None, other types and the empty string all count as "not set", which lets callers pick their
// fallback with one test.
bool nonempty_str(nb::handle v) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) > 0;
}

// getattr(obj, name, None), but only a missing attribute counts as None.
nb::object lookup(nb::handle obj, nb::handle name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

// Arguments are checked when the decorator is made, before it sees a function. The decorator only
// hangs a dict on the function and returns that same function, so a marked method can still be
// called directly; as_server later finds it by this attribute.
nb::object tool(nb::object name, nb::object description, nb::object title, nb::object annotations,
                nb::object structured_output) {
    common::check_str(name, "name", true);
    common::check_str(description, "description", true);
    common::check_str(title, "title", true);
    if (!structured_output.is_none() && !PyBool_Check(structured_output.ptr()))
        common::raise_arg_type("structured_output", "bool or None", structured_output);
    // Captured by value because the decorator runs after this call has returned.
    return nb::cpp_function(
        [=](nb::object func) -> nb::object {
            nb::dict info;
            info["name"] = name;
            info["description"] = description;
            info["title"] = title;
            info["annotations"] = annotations;
            info["structured_output"] = structured_output;
            nb::setattr(func, "_toolkit_tool_info", info);
            return func;
        },
        nb::name("decorator"), common::arg("func"));
}

void init_subclass(nb::object cls, nb::object server_name, nb::object display_name,
                   nb::object thread_safe, nb::kwargs rest) {
    // Evaluated before the class is touched: a truth test that raises, like a failed string check
    // below, leaves no attribute set.
    bool safe = common::truthy(thread_safe);
    common::check_str(server_name, "server_name");
    common::check_str(display_name, "display_name");
    // Keywords not consumed here go on to the next class in the method resolution order, so other
    // bases can take their own; super is given g_toolkit so that the search starts after ToolKit.
    nb::object base_hook =
        common::import_attr("builtins", "super")(g_toolkit, cls).attr("__init_subclass__");
    common::call(base_hook, nb::tuple(), rest);
    // An omitted name reads the inherited value and stores it on the class itself. A subclass of a
    // kit named "files" that gives no name is thus "files" too, and passing "" cannot clear it.
    nb::setattr(cls, "_server_name",
                nonempty_str(server_name) ? server_name : cls.attr("_server_name"));
    nb::setattr(cls, "_display_name",
                nonempty_str(display_name) ? display_name : cls.attr("_display_name"));
    // Thread safety is inherited and cannot be switched off by a subclass.
    if (safe) nb::setattr(cls, "_thread_safe", nb::bool_(true));
}

// The instance's lock, held from before a tool method starts until it has
// finished (across every await of an async method).
struct LockHold {
    // The lock is stored before it is acquired, and held turns true only afterwards, so dropping a
    // call that is still waiting releases nothing.
    nb::object lock;
    bool held = false;

    void release(nb::handle type, nb::handle value, nb::handle tb) {
        if (!held) return;
        // Cleared before __exit__ runs, so that an __exit__ that raises is not followed by a
        // second release from the destructor.
        held = false;
        lock.attr("__exit__")(type, value, tb);
    }
    ~LockHold() {
        // Only reached with the lock held when the call was abandoned
        // without being closed; nothing can be reported from here.
        if (held) {
            // An exception leaving a destructor would end the process, so a Python error goes to
            // the unraisable hook instead.
            try {
                release(nb::none(), nb::none(), nb::none());
            } catch (nb::python_error &e) {
                e.discard_as_unraisable("releasing a tool kit lock");
            }
        }
    }
};

// Runs one tool call: takes the context out of the keywords, finds the instance through it, takes
// the instance's lock if it has one, then calls the method and awaits it when it is async. The
// parameters are taken by value because they must live in the coroutine frame across suspensions.
Async call_tool(nb::object method, bool declares_ctx, bool is_async, nb::kwargs kwargs) {
    // The keywords are edited below; working on a copy leaves the caller's dict as it was.
    PyObject *copy = PyDict_Copy(kwargs.ptr());
    if (!copy) throw nb::python_error();
    nb::dict kw = nb::steal<nb::dict>(copy);
    if (!kw.contains("ctx")) {
        PyErr_SetObject(PyExc_KeyError, nb::str("ctx").ptr());
        throw nb::python_error();
    }
    nb::object ctx = kw["ctx"];
    // Every tool function advertises ctx, but a method that does not declare it would fail with an
    // unexpected keyword, so it is removed here and put back only for methods that name it.
    PyDict_DelItemString(kw.ptr(), "ctx");
    nb::object instance = g_get_state(ctx);
    if (declares_ctx) kw["ctx"] = ctx;

    LockHold hold;
    // as_server sets this attribute only for thread-safe kits; without it the lookup gives None
    // and calls on the instance may overlap.
    nb::object lock = lookup(instance, nb::str("_toolkit_lock"));
    if (!lock.is_none()) {
        hold.lock = lock;
        if (nb::hasattr(lock, "acquire")) {
            // The holder may be an async method suspended on this very loop
            // (or on another server's loop): wait without blocking the loop.
            double delay = 0.0005;
            while (!common::truthy(lock.attr("acquire")("blocking"_a = false))) {
                co_await aio::sleep(delay);
                delay = std::min(delay * 2, 0.02);
            }
        } else {
            lock.attr("__enter__")();
        }
        hold.held = true;
    }
    nb::object result;
    try {
        // The method was looked up on the class and is unbound, so the instance is passed as its
        // first argument. For an async method this call only creates the coroutine; its body runs
        // in the await on the next line, still under the lock.
        result = common::call(method, nb::make_tuple(instance), kw);
        if (is_async) result = co_await std::move(result);
    } catch (nb::python_error &e) {
        // The lock's __exit__ receives the exception as it would from a with statement, but its
        // return value is ignored, so it cannot suppress the error.
        hold.release(e.type(), e.value(), e.traceback());
        throw;
    }
    hold.release(nb::none(), nb::none(), nb::none());
    co_return result;
}

// Builds the function that gets registered for one marked method. Its visible signature loses self
// and always ends in a keyword-only ctx: read(self, path: str) is presented as (path: str, *, ctx:
// Context), while the call itself is handed to call_tool.
nb::object make_tool_func(nb::object method, nb::object info) {
    if (!PyDict_CheckExact(info.ptr())) common::raise_arg_type("info", "dict", info);
    nb::object inspect = common::import("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::object empty = Parameter.attr("empty");
    nb::object sig = inspect.attr("signature")(method);

    nb::list params;
    bool first = true, declares_ctx = false;
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        nb::object pname = p.attr("name");
        // Dropped only when it is the first parameter and has this very name, so a plain function
        // keeps its first parameter.
        bool is_self = first && pname.equal(nb::str("self"));
        first = false;
        if (is_self) continue;
        if (pname.equal(nb::str("ctx"))) {
            // Taken out of its own position because it is appended again below; leaving it would
            // give the signature two parameters of one name.
            declares_ctx = true;
            continue;
        }
        params.append(p);
    }
    params.append(Parameter("ctx", Parameter.attr("KEYWORD_ONLY"), "annotation"_a = g_context));
    nb::object new_sig = sig.attr("replace")("parameters"_a = params);
    // Decided once from the function itself. A plain function that returns an awaitable is not
    // recognised, and its result is passed on without being awaited.
    bool is_async = common::truthy(inspect.attr("iscoroutinefunction")(method));

    nb::object get = info.attr("get");
    nb::object name = get("name");
    if (!nonempty_str(name)) name = method.attr("__name__");
    nb::object doc = get("description");
    // Without a description the docstring is used, and without that an empty string, so doc is a
    // string from here on.
    if (!nonempty_str(doc)) {
        doc = nb::getattr(method, "__doc__", nb::none());
        if (!nonempty_str(doc)) doc = nb::str("");
    }

    // The lambda is no coroutine itself: it passes its captures as arguments to call_tool, whose
    // frame keeps its own copies. A coroutine lambda would reach its captures through the lambda
    // object, which may be gone when it resumes.
    nb::object fn = aio::coroutine_function(
        [method, declares_ctx, is_async](nb::args args, nb::kwargs kwargs) -> Async {
            if (nb::len(args) != 0)
                common::raise(PyExc_TypeError, "tool functions take keyword arguments only");
            return call_tool(method, declares_ctx, is_async, std::move(kwargs));
        },
        common::py_str(name));

    // Rebuilt from the edited parameter list so that it agrees with __signature__: self is absent
    // and ctx is annotated as Context. Unannotated parameters are left out, since the empty marker
    // is not a type.
    nb::dict annotations;
    for (nb::handle p : params) {
        nb::object a = p.attr("annotation");
        if (!a.is(empty)) annotations[p.attr("name")] = a;
    }
    nb::object ret = sig.attr("return_annotation");
    if (!ret.is(inspect.attr("Signature").attr("empty"))) annotations["return"] = ret;

    nb::dict tool_info;
    tool_info["name"] = name;
    tool_info["title"] = get("title");
    tool_info["description"] = doc;
    tool_info["annotations"] = get("annotations");
    tool_info["structured_output"] = get("structured_output");

    fn.attr("__name__") = name;
    fn.attr("__qualname__") = name;
    fn.attr("__doc__") = doc;
    fn.attr("__signature__") = new_sig;
    fn.attr("__annotations__") = annotations;
    fn.attr("_mcp_tool_info") = tool_info;
    // Annotations written as strings resolve in the method's own module.
    nb::object globals = nb::getattr(method, "__globals__", nb::none());
    if (!globals.is_none()) fn.attr("__globals__") = globals;
    return fn;
}

// Builds a new server on each call, with this instance as its state. Marked methods are collected
// from the class, inherited ones included.
nb::object as_server(nb::object self, nb::object server_id) {
    common::check_str(server_id, "server_id", true);
    nb::object cls = nb::borrow((PyObject *)Py_TYPE(self.ptr()));
    // Created once per instance. A second as_server call finds the lock and keeps it, so tools of
    // all servers sharing the instance exclude one another.
    if (common::truthy(cls.attr("_thread_safe")) && !nb::hasattr(self, "_toolkit_lock"))
        nb::setattr(self, "_toolkit_lock", common::import_attr("threading", "Lock")());

    nb::object server_name = cls.attr("_server_name");
    nb::object class_name = cls.attr("__name__");
    nb::object id = server_id;
    if (!nonempty_str(id)) {
        nb::object prefix = nonempty_str(server_name) ? server_name : class_name;
        // A class Files without a server name gets an id such as Files_3fa9c1; the random digits
        // tell apart several servers of the same class.
        id = prefix + nb::str(("_" + orv::mcp::short_hex(6)).c_str());
    }
    nb::object display = cls.attr("_display_name");
    if (!nonempty_str(display)) display = nonempty_str(server_name) ? server_name : class_name;

    nb::object handle = g_bundle(id, "display_name"_a = display, "state_instance"_a = self);
    nb::object server = handle.attr("server");
    // Sorting makes the registration order depend on names alone, not on where in the class
    // hierarchy a method is defined.
    nb::object names =
        common::import_attr("builtins", "sorted")(common::import_attr("builtins", "dir")(cls));
    for (nb::handle name : names) {
        // The lookup gives the most derived attribute, so a subclass that overrides a marked
        // method without marking it again withdraws that tool.
        nb::object value = lookup(cls, name);
        if (value.is_none()) continue;
        nb::object info = lookup(value, nb::str("_toolkit_tool_info"));
        if (info.is_none()) continue;
        g_register(server, make_tool_func(value, info));
    }
    return handle;
}

}  // namespace

ORV_MODULE(toolkit, m) {
    nb::object mcp = common::import("orv.mcp");
    for (const char *name : {"Context", "MCPServerHandle", "create_mcp_http_server_bundle",
                             "get_state_from_context", "register_tool"})
        nb::setattr(m, name, mcp.attr(name));
    // The globals are plain handles that own nothing; the extra reference keeps each object alive
    // for the life of the process.
    g_context = mcp.attr("Context").inc_ref();
    g_bundle = mcp.attr("create_mcp_http_server_bundle").inc_ref();
    g_register = mcp.attr("register_tool").inc_ref();
    g_get_state = mcp.attr("get_state_from_context").inc_ref();

    m.def("tool", &tool, common::arg("name") = nb::none(), nb::kw_only(),
          common::arg("description") = nb::none(), common::arg("title") = nb::none(),
          common::arg("annotations") = nb::none(), common::arg("structured_output") = nb::none(),
          "Marks a ToolKit method (or a plain function) as an MCP tool.");
    m.def("_make_tool_func", &make_tool_func, common::arg("method"), common::arg("info"));

    nb::object cls =
        common::ClassBuilder(m, "ToolKit")
            .attr("__doc__",
                  nb::str(
                      "Base class of tool kits: the methods marked with `tool` become the tools of "
                      "the servers `as_server` builds, all sharing the instance."))
            .attr("_server_name", nb::str(""))
            .attr("_display_name", nb::str(""))
            .attr("_thread_safe", nb::bool_(false))
            .classmethod("__init_subclass__", init_subclass, nb::kw_only(),
                         common::arg("server_name") = "", common::arg("display_name") = "",
                         common::arg("thread_safe") = false, nb::arg("kwargs"))
            .method("as_server", as_server, common::arg("server_id") = nb::none())
            .finish();
    // Must be set before a first subclass is declared, because init_subclass passes it to super().
    g_toolkit = cls.inc_ref();
    common::finish_module(
        m, "Tool kits declared as classes whose marked methods are served as MCP tools.");
}
