// Python binding of the session workspace: paths stay host Path objects, JSON
// goes through the host's json module, file work goes to session_files.
#include "session_files.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/introspect.hpp"
#include "common/logging.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"

namespace {

namespace nb = nanobind;
using common::arg;

const common::Logger *logger = nullptr;

bool is_word(char32_t c) { return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }

void raise_file_error(const workspace::FileError &e, nb::handle path) { common::raise_os_error(e.code, path); }

// The name must not lead out of the session directory.
void check_name(nb::handle name) {
    common::check_str(name, "name");
    // '/' and '.' are ASCII, so any lossless encoding shows the components.
    PyObject *raw = PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass");
    if (!raw) throw nb::python_error();
    nb::bytes text = nb::steal<nb::bytes>(raw);
    if (!workspace::name_stays_inside(std::string_view(text.c_str(), text.size())))
        common::raise(PyExc_ValueError, "name must stay inside the session directory: " + common::py_repr(name));
}

nb::object root_of(nb::handle self) { return self.attr("root"); }

nb::str safe_filename(nb::handle component_id) {
    common::check_str(component_id, "component_id");
    return common::to_py(workspace::safe_filename(common::utf8(component_id), is_word));
}

void init(nb::object self, nb::object repo_path, nb::object session_id) {
    common::check_str(session_id, "session_id");
    if (!workspace::valid_session_id(common::fs_path(session_id)))
        common::raise(PyExc_ValueError, "session_id must be a single path component, not " +
                                            common::py_repr(session_id));
    nb::object root = common::import_attr("pathlib", "Path")(repo_path, ".tarnwell", "sessions", session_id);
    std::string fs_root = common::fs_path(root);
    if (auto e = workspace::make_directories(fs_root)) raise_file_error(e, root);
    nb::object sources = root.attr("__truediv__")("sources");
    if (auto e = workspace::make_directory(common::fs_path(sources))) raise_file_error(e, sources);
    logger->debug("Workspace created at %s", root);
    self.attr("root") = root;
}

void write_whole(nb::handle path, nb::handle text, bool durable) {
    // Encoded before anything is opened: text that cannot be written leaves the old file as it was.
    std::string bytes = common::utf8(text);
    std::string fs = common::fs_path(path);
    if (auto e = workspace::write_file_whole(fs, bytes, durable)) raise_file_error(e, path);
}

nb::object write_json(nb::object self, nb::object name, nb::object data) {
    check_name(name);
    nb::object path = root_of(self).attr("__truediv__")(name);
    nb::dict kw;
    kw["indent"] = 2;
    kw["ensure_ascii"] = false;
    nb::object text = common::call(common::import_attr("json", "dumps"), nb::make_tuple(data), kw);
    write_whole(path, text, true);
    return path;
}

nb::object write_component_source(nb::object self, nb::object component_id, nb::object source,
                                  nb::object language) {
    common::check_str(component_id, "component_id");
    common::check_str(source, "source");
    common::check_str(language, "language");
    nb::str file_name = safe_filename(component_id);
    nb::object path = root_of(self).attr("__truediv__")("sources").attr("__truediv__")(file_name);
    nb::str header = nb::str("// Component: {}\n// Language: {}\n").format(component_id, language);
    write_whole(path, nb::steal<nb::str>(PyUnicode_Concat(header.ptr(), source.ptr())), false);
    return path;
}

nb::object read_json(nb::object self, nb::object name) {
    check_name(name);
    nb::object path = root_of(self).attr("__truediv__")(name);
    std::string fs;
    try {
        fs = common::fs_path(path);
    } catch (nb::python_error &e) {
        // A path the system cannot even name (an embedded NUL) does not exist.
        if (e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
    std::string bytes;
    bool missing = false;
    if (auto e = workspace::read_file(fs, bytes, missing)) raise_file_error(e, path);
    if (missing) return nb::none();
    PyObject *text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (!text) throw nb::python_error();
    return common::import_attr("json", "loads")(nb::steal(text));
}

void cleanup(nb::object self) {
    nb::object root = root_of(self);
    std::string fs_root = common::fs_path(root);
    if (workspace::exists(fs_root)) workspace::remove_tree(fs_root);
    // Prune the shared parents only when nothing else is in them.
    nb::object sessions_dir = root.attr("parent");
    if (workspace::remove_if_empty(common::fs_path(sessions_dir)))
        workspace::remove_if_empty(common::fs_path(sessions_dir.attr("parent")));
    logger->debug("Workspace cleaned up: %s", root);
}

}  // namespace

NB_MODULE(workspace, m) {
    static const common::Logger log("tarnwell.mcp.workspace");
    logger = &log;
    m.attr("logger") = log.object();
    m.attr("_WORKSPACE_REL") = common::import_attr("pathlib", "Path")(".tarnwell", "sessions");
    m.def("_safe_filename", &safe_filename, arg("component_id"),
          "File name for a component id: sanitised id, '_', eight hex digits of its SHA-1, '.src'.");

    common::ClassBuilder(m, "SessionWorkspace")
        .attr("__doc__", nb::str("Manages the on-disk workspace of a single MCP session."))
        .method("__init__", &init, arg("repo_path"), arg("session_id"))
        .method("write_json", &write_json, arg("name"), arg("data"))
        .method("write_component_source", &write_component_source, arg("component_id"), arg("source"),
                arg("language") = "")
        .method("read_json", &read_json, arg("name"))
        .method("cleanup", &cleanup)
        .finish();
    common::finish_module(m, "The per-session workspace directory of the product's MCP server.");
}
