// Python binding of the session workspace: paths stay host Path objects, JSON
// goes through the host's json module, file work goes to session_files.
#include "session_files.hpp"

#include "common/beneath.hpp"

#include "common/module_init.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/logging.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"

#include <cerrno>
#include <string>
#include <vector>

namespace {

namespace nb = nanobind;
using common::arg;

// Null until the module is initialised, which happens before Python can reach any function here.
const common::Logger *logger = nullptr;

// Handed to workspace::safe_filename as a callback, so that file needs no Python headers. Letters
// and digits of every script pass, not only ASCII ones.
bool is_word(char32_t c) {
    return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

// A failed walk or write: the OSError its errno gives, naming the path where
// it failed; a symbolic link in the way is said to be one.
[[noreturn]] void raise_file_error(const workspace::FileError &e) {
    // Decoded the way Python decodes file names, so path bytes that are not valid text still reach
    // the exception.
    nb::object where =
        nb::steal(PyUnicode_DecodeFSDefaultAndSize(e.path.data(), (Py_ssize_t)e.path.size()));
    if (!where.is_valid()) throw nb::python_error();
    if (e.code != ELOOP) common::raise_os_error(e.code, where);
    nb::object error = common::import_attr("builtins", "OSError")(
        ELOOP, "Refusing to follow a symbolic link in the session workspace", where);
    // OSError's constructor may return a subclass chosen by errno, so the type is taken from the
    // object it made.
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

// The file system form of a name: its directories below the session
// directory and its final name. A name that would leave the session
// directory, or that names no file, is refused.
struct Name {
    // For "a/b.json" dirs holds "a" and file holds "b.json"; a bare file name leaves dirs empty.
    std::vector<std::string> dirs;
    std::string file;
};

Name checked_name(nb::handle name) {
    common::check_str(name, "name");
    Name out;
    if (!common::split_relative(common::fs_path(name), out.dirs, out.file))
        common::raise(PyExc_ValueError, "name must be a file name inside the session directory: " +
                                            common::py_repr(name));
    return out;
}

// The root attribute set by init is the workspace's only state, and each operation reads it
// afresh.
nb::object root_of(nb::handle self) {
    return self.attr("root");
}

nb::str safe_filename(nb::handle component_id) {
    common::check_str(component_id, "component_id");
    return common::to_py(workspace::safe_filename(common::utf8(component_id), is_word));
}

void init(nb::object self, nb::object repo_path, nb::object session_id) {
    common::check_str(session_id, "session_id");
    // Checked before the path is joined: pathlib lets an absolute part replace everything to its
    // left, and ".." would climb out of the sessions directory.
    if (!workspace::valid_session_id(common::fs_path(session_id)))
        common::raise(PyExc_ValueError, "session_id must be a single path component, not " +
                                            common::py_repr(session_id));
    // Exactly three components follow the repository path. repo_of in the file layer splits off
    // the last three again, so a change of depth has to be made in both places.
    nb::object root =
        common::import_attr("pathlib", "Path")(repo_path, ".tarnwell", "sessions", session_id);
    // The directories are made before root is assigned, so a failed constructor leaves no root
    // pointing at a missing session.
    if (auto e = workspace::create_session(common::fs_path(root))) raise_file_error(e);
    logger->debug("Workspace created at %s", root);
    self.attr("root") = root;
}

void write_whole(nb::handle self, const Name &name, nb::handle text, bool durable) {
    // Encoded before anything is opened: text that cannot be written leaves the old file as it was.
    std::string bytes = common::utf8(text);
    if (auto e = workspace::write_file_whole(common::fs_path(root_of(self)), name.dirs, name.file,
                                             bytes, durable))
        raise_file_error(e);
}

nb::object write_json(nb::object self, nb::object name, nb::object data) {
    // The name is refused before any serialising is done. The joined path below is only the return
    // value; the write itself uses the checked parts.
    Name parts = checked_name(name);
    nb::object path = root_of(self).attr("__truediv__")(name);
    nb::dict kw;
    kw["indent"] = 2;
    kw["ensure_ascii"] = false;
    // The whole text exists before the file is touched, so data that json cannot serialise leaves
    // an earlier file intact.
    nb::object text = common::call(common::import_attr("json", "dumps"), nb::make_tuple(data), kw);
    write_whole(self, parts, text, true);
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
    // The sanitised name holds no slash and ends in a suffix, so it is a single component and
    // needs no splitting. The sources directory was made with the session and is not created here.
    write_whole(self, Name{{"sources"}, common::fs_path(file_name)},
                nb::steal<nb::str>(PyUnicode_Concat(header.ptr(), source.ptr())), false);
    return path;
}

nb::object read_json(nb::object self, nb::object name) {
    // Checked ahead of the try block so that the handler can rely on name being a string when it
    // looks for the NUL.
    common::check_str(name, "name");
    Name parts;
    try {
        parts = checked_name(name);
    } catch (nb::python_error &e) {
        // A name the system cannot even spell (an embedded NUL) names nothing.
        if (e.matches(PyExc_ValueError) && common::utf8(name).find('\0') != std::string::npos)
            return nb::none();
        throw;
    }
    std::string bytes;
    bool missing = false;
    if (auto e = workspace::read_file(common::fs_path(root_of(self)), parts.dirs, parts.file, bytes,
                                      missing))
        raise_file_error(e);
    // None stands for an absent file, but a file holding the JSON value null reads as None too. An
    // empty file is not absent: json raises on it.
    if (missing) return nb::none();
    PyObject *text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (!text) throw nb::python_error();
    return common::import_attr("json", "loads")(nb::steal(text));
}

// Removal is best effort and reports no failure, so cleaning up a session that is already gone is
// harmless.
void cleanup(nb::object self) {
    nb::object root = root_of(self);
    workspace::remove_session(common::fs_path(root));
    logger->debug("Workspace cleaned up: %s", root);
}

}  // namespace
ORV_MODULE(workspace, m) {
    // Static, so the pointer stored in logger stays valid after this function returns.
    static const common::Logger log("tarnwell.mcp.workspace");
    logger = &log;
    m.attr("logger") = log.object();
    m.attr("_WORKSPACE_REL") = common::import_attr("pathlib", "Path")(".tarnwell", "sessions");
    m.def(
        "_safe_filename", &safe_filename, arg("component_id"),
        "File name for a component id: sanitised id, '_', eight hex digits of its SHA-1, '.src'.");

    common::ClassBuilder(m, "SessionWorkspace")
        .attr("__doc__", nb::str("Manages the on-disk workspace of a single MCP session."))
        .method("__init__", &init, arg("repo_path"), arg("session_id"))
        .method("write_json", &write_json, arg("name"), arg("data"))
        .method("write_component_source", &write_component_source, arg("component_id"),
                arg("source"), arg("language") = "")
        .method("read_json", &read_json, arg("name"))
        .method("cleanup", &cleanup)
        .finish();
    common::finish_module(m, "The per-session workspace directory of the product's MCP server.");
}
