// The SDK import guard, tool metadata and tool registration.
#include "orv/mcp/mcp.hpp"
#include "orv/mcp/tool_names.hpp"

#include "common/host_objects.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/pyclass.hpp"

namespace orv::mcp {

using namespace nb::literals;

namespace {

// Kept for the life of the process, like the module's own globals.
nb::handle g_context, g_fastmcp, g_import_error;

// Text made only of spaces counts as non-empty. A value that is not a str gives false, not an
// error.
bool is_nonempty_str(nb::handle v) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) > 0;
}

// The function's docstring when it is non-empty text, else "".
nb::object doc_or_empty(nb::handle func) {
    // A function without a docstring has None here, as does every function when Python runs with
    // -OO.
    nb::object doc = nb::getattr(func, "__doc__", nb::none());
    return is_nonempty_str(doc) ? doc : nb::str("");
}

}  // namespace

// Borrowed, and a null handle until import_sdk() has run; the same holds for fastmcp_class().
nb::handle context_class() {
    return g_context;
}
nb::handle fastmcp_class() {
    return g_fastmcp;
}

// Ends in one of two states: the real classes with an error of None, or placeholder classes with
// the ImportError kept for require_fastmcp(). Later code tells them apart by that error alone.
void import_sdk(nb::module_ &m) {
    nb::object context, fastmcp, error = nb::none();
    try {
        nb::object mod = common::import("mcp.server.fastmcp");
        context = mod.attr("Context");
        fastmcp = mod.attr("FastMCP");
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_AttributeError)) {
            // As `from ... import` reports a missing name.
            error = nb::borrow<nb::object>(PyExc_ImportError)(nb::str(
                ("cannot import name from 'mcp.server.fastmcp': " + common::py_str(e.value()))
                    .c_str()));
        } else if (e.matches(PyExc_ImportError)) {
            // ModuleNotFoundError is a subclass of ImportError, so an SDK that is not installed at
            // all lands here too.
            error = nb::borrow(e.value());
        } else {
            // Any other exception raised while the SDK loads is not taken for a missing package
            // and fails this module's import.
            throw;
        }
    }
    if (!error.is_none()) {
        // Placeholders: the module still loads, and building a server says
        // what to install.
        context = common::ClassBuilder(m, "Context").finish();
        // Calling the placeholder with whatever arguments raises the install hint, so the user
        // sees that and not a complaint about the arguments.
        fastmcp = common::ClassBuilder(m, "FastMCP")
                      .method(
                          "__init__", [](nb::object, nb::args, nb::kwargs) { require_fastmcp(); },
                          nb::arg("args"), nb::arg("kwargs"))
                      .finish();
    }
    // release() gives up the reference without dropping it, so the plain handles stay valid after
    // these local objects are gone.
    g_context = context.release();
    g_fastmcp = fastmcp.release();
    g_import_error = error.release();
    m.attr("Context") = g_context;
    m.attr("FastMCP") = g_fastmcp;
    m.attr("_FASTMCP_IMPORT_ERROR") = g_import_error;
}

void require_fastmcp() {
    if (g_import_error.is_none()) return;
    std::string message =
        "orv's tool servers need FastMCP, which ships inside the `mcp` package up to 1.x. "
        "The installed `mcp` has no `mcp.server.fastmcp` \xe2\x80\x94 mcp 2.0 removed it. "
        "Install a compatible one:\n"
        "    pip install 'mcp>=1.15,<2'\n"
        "(import error: " +
        common::py_str(g_import_error) + ")";
    nb::object exc = nb::borrow<nb::object>(PyExc_RuntimeError)(nb::str(message.c_str()));
    // Set by hand to get the effect of Python's `raise ... from`: the traceback shows the original
    // import failure as the direct cause.
    exc.attr("__cause__") = g_import_error;
    common::aio::raise_object(exc);
}

// Arguments are checked when the decorator is made, before it sees a function. The metadata is
// only stored on the function; no server is involved until register_tool reads it.
nb::object mcp_tool(nb::object name, nb::object title, nb::object description,
                    nb::object annotations, nb::object icons, nb::object meta,
                    nb::object structured_output) {
    common::check_str(name, "name", true);
    common::check_str(title, "title", true);
    common::check_str(description, "description", true);
    if (!icons.is_none() && !PyList_Check(icons.ptr()))
        common::raise_arg_type("icons", "list or None", icons);
    if (!meta.is_none() && !common::is_mapping(meta))
        common::raise_arg_type("meta", "a mapping or None", meta);
    if (!structured_output.is_none() && !PyBool_Check(structured_output.ptr()))
        common::raise_arg_type("structured_output", "bool or None", structured_output);
    // The arguments are captured by value, so the decorator keeps them alive and may be applied to
    // several functions. Each gets its own dict, and the docstring fallback is decided per
    // function.
    return nb::cpp_function(
        [=](nb::object func) -> nb::object {
            nb::dict info;
            info["name"] = name;
            info["title"] = title;
            info["description"] = is_nonempty_str(description) ? description : doc_or_empty(func);
            info["annotations"] = annotations;
            info["icons"] = icons;
            info["meta"] = meta;
            info["structured_output"] = structured_output;
            // The function itself is returned, not a wrapper, so it can still be called directly.
            // An object that accepts no new attributes raises here.
            nb::setattr(func, "_mcp_tool_info", info);
            return func;
        },
        nb::name("decorator"), common::arg("func"));
}

void register_tool(nb::handle server, nb::handle func) {
    nb::object info = nb::getattr(func, "_mcp_tool_info", nb::none());
    // An empty dict counts as no metadata. If neither attribute is present, `info` is an empty
    // dict, each get() gives None, and the description comes from the docstring.
    if (!common::truthy(info)) info = nb::getattr(func, "_toolkit_tool_info", nb::dict());
    nb::object get = info.attr("get");
    nb::object description;
    // What counts is whether the key is there, not its value: {"description": None} passes None to
    // the server, while a dict without the key falls back to the docstring.
    int has = PySequence_Contains(info.ptr(), nb::str("description").ptr());
    if (has < 0) throw nb::python_error();
    description = has ? get("description") : doc_or_empty(func);
    // Everything but "meta" goes to the server.
    nb::object decorator = server.attr("tool")(
        "name"_a = get("name"), "title"_a = get("title"), "description"_a = description,
        "annotations"_a = get("annotations"), "icons"_a = get("icons"),
        "structured_output"_a = get("structured_output"));
    // server.tool(...) only returned a decorator; this call is what registers the function.
    decorator(func);
}

// The value is what the server's lifespan yielded on entry; for a bundle built with state, that is
// the shared state object.
nb::object get_state_from_context(nb::handle ctx) {
    return ctx.attr("request_context").attr("lifespan_context");
}

nb::str sanitize_tool_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) common::raise_arg_type("name", "str", name);
    // One element per code point, so "é" stored as a single code point is one unit to examine,
    // where UTF-8 would give two bytes. The buffer belongs to this function and must be freed with
    // PyMem_Free.
    Py_UCS4 *buf = PyUnicode_AsUCS4Copy(name.ptr());
    if (!buf) throw nb::python_error();
    std::u32string text(reinterpret_cast<const char32_t *>(buf),
                        static_cast<size_t>(PyUnicode_GetLength(name.ptr())));
    PyMem_Free(buf);
    // Picks the overload that takes UTF-32 text, so this is not a recursive call.
    std::string out = sanitize_tool_name(text);
    return nb::str(out.data(), out.size());
}

}  // namespace orv::mcp
