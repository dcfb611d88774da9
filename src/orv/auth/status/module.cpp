// orv.auth.status: the state of every file an auth directory manages, the
// status table and the container mount flags.
#include "durations.hpp"
#include "shell_words.hpp"
#include "../shared/safe_paths.hpp"

#include "common/module_init.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/pyclass.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace nb = nanobind;

namespace orv::auth {
namespace {

nb::object Path(nb::handle value) {
    return common::import_attr("pathlib", "Path")(value);
}

// Rich reads square brackets as markup, so a path such as "[red]x" must be escaped to print
// literally. The value is turned into a str first, which lets paths and names be passed directly.
std::string escape(nb::handle value) {
    return common::py_str(common::import_attr("rich.markup", "escape")(nb::str(value)));
}

// The type is tested first, so None or a number compares as false instead of raising.
bool is_text(nb::handle v, const char *text) {
    return PyUnicode_Check(v.ptr()) && common::utf8(v) == text;
}

// A relative path from the manifest, checked before it is joined to `base`.
std::string checked_relative(nb::handle value, const std::string &base, const char *field) {
    // The text check runs before stays_inside, so the disk is only consulted for a non-empty
    // relative path without ".." or NUL. Either failure raises ValueError with the field name and
    // the value.
    std::string rel = common::arg_str(value, field);
    auto problem = relative_path_problem(rel);
    if (!problem && !stays_inside(base, rel)) problem = "it leads outside " + base;
    if (problem)
        common::raise(PyExc_ValueError, std::string("Unsafe ") + field + " in manifest.json " +
                                            common::py_repr(value) + ": " + *problem);
    return rel;
}

// The live file on the host, used by entries with the "bind" strategy. The returned path is the
// plain join; links are resolved only for the check.
nb::object bind_source(nb::object manifest, nb::object mf) {
    nb::object home = Path(manifest.attr("host_home"));
    std::string rel =
        checked_relative(mf.attr("host_original"), common::py_str(home), "host_original");
    return home.attr("__truediv__")(rel);
}

// The copy inside the auth directory, with `src` checked against that directory just as
// bind_source checks against the host home.
nb::object staged_path(nb::object auth_dir, nb::object mf) {
    nb::object dir = Path(auth_dir);
    std::string rel = checked_relative(mf.attr("src"), common::py_str(dir), "src");
    return dir.attr("__truediv__")(rel);
}

// Only the exact text "bind" selects the host file; any other strategy value is treated as staged.
// Both branches can raise ValueError for an unsafe path.
nb::object backing_path(nb::object manifest, nb::object auth_dir, nb::object mf) {
    if (is_text(mf.attr("strategy"), "bind")) return bind_source(manifest, mf);
    return staged_path(auth_dir, mf);
}

// stat follows links, so a dangling link counts as missing. The NUL test comes first because
// c_str() would end there and a different, shorter path would be tested.
bool path_exists(nb::handle path) {
    struct stat st;
    std::string p = common::py_str(common::import_attr("os", "fspath")(path));
    return p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0;
}

// None covers a missing or unreadable file, bad JSON, an absent expiry and a date out of range, so
// a broken credential file leaves the token state blank instead of stopping the report.
std::optional<std::string> token_text(nb::handle path) {
    std::string p = common::py_str(common::import_attr("os", "fspath")(path));
    if (p.find('\0') != std::string::npos) return std::nullopt;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buf;
    buf << in.rdbuf();
    try {
        nb::object data = common::import_attr("json", "loads")(common::to_py(buf.str()));
        nb::object oauth = data.attr("get")("claudeAiOauth", nb::dict());
        nb::object expires = oauth.attr("get")("expiresAt");
        // An absent key, null and 0 all mean that no expiry is known.
        if (!common::truthy(expires)) return std::nullopt;
        // expiresAt is in milliseconds. Python's true division keeps the fraction: 1700000000500
        // becomes 1700000000.5. The call returns a new reference, released by hand once the double
        // is read.
        PyObject *seconds = PyNumber_TrueDivide(expires.ptr(), nb::int_(1000).ptr());
        if (!seconds) throw nb::python_error();
        double t = PyFloat_AsDouble(seconds);
        Py_DECREF(seconds);
        // -1.0 is also a legal result, so only a pending Python error tells a failed conversion
        // from a real value.
        if (t == -1.0 && PyErr_Occurred()) throw nb::python_error();
        auto expiry = timestamp_to_micros(t);
        if (!expiry) return std::nullopt;
        int64_t now = now_micros();
        // An expiry equal to now still counts as valid. One that passed 90 seconds ago reads
        // "EXPIRED (1m ago)", since format_delta cuts off the rest.
        if (*expiry < now)
            return "EXPIRED (" + format_delta(whole_seconds(now - *expiry)) + " ago)";
        return "valid (" + format_delta(whole_seconds(*expiry - now)) + " remaining)";
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller. An AttributeError from JSON of another shape, such as a list, ends as none.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// For an agent other than "claude" the file is not opened at all.
nb::object check_token_expiry(nb::object path, nb::object agent_name) {
    std::string agent = common::arg_str(agent_name, "agent_name");
    if (agent != "claude") return nb::none();
    auto text = token_text(path);
    return text ? nb::object(nb::str(text->c_str())) : nb::none();
}

std::string format_delta_of(nb::object delta) {
    nb::object seconds = delta.attr("total_seconds")();
    return format_delta(common::to_int(seconds));
}

// A path that cannot be converted, holds a NUL or cannot be read by stat gives "unknown", so one
// bad file does not stop the table. On success the text already ends in " ago".
std::string format_mtime(nb::object path) {
    std::string p;
    try {
        p = common::py_str(common::import_attr("os", "fspath")(path));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "unknown";
    }
    struct stat st;
    if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) return "unknown";
    double mtime = (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec * 1e-9;
    auto when = timestamp_to_micros(mtime);
    if (!when) return "unknown";
    return format_delta(whole_seconds(now_micros() - *when)) + " ago";
}

// None and an empty string both select the default directory.
nb::object resolve_auth_dir(nb::object auth_dir) {
    if (common::truthy(auth_dir)) return Path(auth_dir);
    return common::import_attr("orv.auth.collector", "default_auth_dir")();
}

// The existence test comes first so that a missing manifest raises FileNotFoundError naming the
// path looked for; errors in its content come from Manifest.load.
nb::object load_manifest(nb::object dir) {
    nb::object manifest_path = dir.attr("__truediv__")("manifest.json");
    if (!path_exists(manifest_path))
        common::raise(PyExc_FileNotFoundError,
                      "No manifest.json found at " + common::py_str(manifest_path));
    return common::import_attr("orv.auth.manifest", "Manifest").attr("load")(manifest_path);
}

// The agent names to show: none means every agent.
std::optional<nb::set> selection(nb::object agents) {
    if (!agents.is_none()) common::arg_list(agents, "agents");
    // An empty list means the same as None: no filter.
    if (agents.is_none() || nb::len(agents) == 0) return std::nullopt;
    // "all" wins wherever it stands, so ["claude", "all"] selects every agent. A name the manifest
    // lacks raises nothing here and simply matches no entry later.
    for (nb::handle name : agents)
        if (is_text(name, "all")) return std::nullopt;
    return nb::set(agents);
}

// The first one in manifest order decides; later credential files of the same agent do not affect
// the token state.
nb::object first_credential(nb::object files) {
    for (nb::handle mf : files)
        if (is_text(mf.attr("type"), "credential")) return nb::borrow(mf);
    return nb::none();
}

// The token state of an agent's first credential file; None when it has none.
nb::object agent_token(nb::object manifest, nb::object dir, nb::object files, nb::handle name) {
    nb::object credential = first_credential(files);
    if (credential.is_none()) return nb::none();
    // The path is built, and so checked, for every agent with a credential file, even when the
    // agent's name then yields no token state. An unsafe path therefore raises here for any agent.
    return check_token_expiry(backing_path(manifest, dir, credential), nb::borrow(name));
}

// Gives one AuthFileStatus per managed file, in manifest order. The token state is worked out once
// per agent and repeated on each of its credential rows; other rows get None.
nb::list get_status(nb::object agents, nb::object auth_dir) {
    auto selected = selection(agents);
    nb::object dir = resolve_auth_dir(auth_dir);
    nb::object manifest = load_manifest(dir);
    nb::object record = common::import_attr("orv.auth.status", "AuthFileStatus");
    nb::list result;
    // dict() copies the mapping, so the loop runs over a real dict of its own, and a change to
    // manifest.agents meanwhile cannot disturb it.
    for (auto [name, entry] :
         nb::borrow<nb::dict>(common::import_attr("builtins", "dict")(manifest.attr("agents")))) {
        // Skipping comes before any path is built, so an unsafe entry of an agent that is not
        // selected raises nothing here.
        if (selected && !selected->contains(name)) continue;
        nb::object files = entry.attr("files");
        nb::object token = agent_token(manifest, dir, files, name);
        for (nb::handle mf : files) {
            nb::dict kw;
            kw["agent"] = name;
            kw["file"] = mf.attr("host_original");
            kw["type"] = mf.attr("type");
            kw["strategy"] = mf.attr("strategy");
            // For "bind" this asks about the host file, otherwise about the staged copy.
            kw["exists"] = nb::bool_(path_exists(backing_path(manifest, dir, nb::borrow(mf))));
            kw["token_expiry"] = is_text(mf.attr("type"), "credential") ? token : nb::none();
            result.append(common::call(record, nb::tuple(), kw));
        }
    }
    return result;
}

// Docker splits a -v value at colons into source, target and options, and shell quoting does not
// change that. A colon inside a path would shift those parts, so it is refused.
std::string flag_path(nb::handle value, const char *what) {
    std::string text = common::py_str(value);
    if (text.find(':') != std::string::npos)
        common::raise(PyExc_ValueError,
                      std::string("Cannot mount ") + what + " " + text + ": it holds ':'");
    return text;
}

// `value` is shown as its Python repr, so a control character in it appears as an escape in the
// message.
[[noreturn]] void refuse_entry(const std::string &entry, nb::handle value,
                               const std::string &problem) {
    common::raise(PyExc_ValueError, "Unsafe " + entry + " in manifest.json " +
                                        common::py_repr(value) + ": " + problem);
}

// A manifest text that goes into a flag: no whitespace, no control character.
std::string flag_text(nb::handle value, const std::string &entry) {
    std::string text = common::arg_str(value, entry.c_str());
    if (auto problem = flag_text_problem(text)) refuse_entry(entry, value, *problem);
    return text;
}

// Why the staged file `src` (checked by mount_source_problem) may not have a
// host file mounted over it: the container could then rewrite the manifest or
// the setup script that root runs at its next start, or one mount would hide
// another. Both the path as written and as its links lead count. On success
// the target joins `targets`.
std::optional<std::string> bind_target_problem(const std::string &real_dir, const std::string &src,
                                               const std::string &mount,
                                               std::vector<std::string> &targets) {
    // mount_source_problem must have accepted `src` first: it rules out a path that resolves to
    // the directory itself, for which the substr below would start past the end and throw.
    std::string written = normal_path(src);
    std::string resolved = written;
    // Cuts the directory and its slash from the resolved path: with /srv/auth, the path
    // /srv/auth/claude/x becomes "claude/x". For "/" only the one slash goes. If the links loop or
    // lead outside, the written form stands for both.
    if (auto real = resolve_links(join_path(real_dir, src)); real && inside_dir(*real, real_dir))
        resolved = real->substr(real_dir == "/" ? 1 : real_dir.size() + 1);
    // Both forms are tested before either is recorded, so an entry cannot clash with itself. If
    // a.json links to b.json, both names are taken, and a later entry for b.json is refused.
    for (const std::string *target : {&written, &resolved}) {
        if (*target == "manifest.json" || *target == "setup-container.sh")
            return "it would mount over the " + *target + " at " + mount;
        for (const auto &seen : targets)
            if (seen == *target)
                return "its container path " + join_path(mount, *target) + " is mounted already";
    }
    targets.push_back(written);
    if (resolved != written) targets.push_back(resolved);
    return std::nullopt;
}

// The flags as separate shell words: "-v", then one mount specification each.
// Every path is checked before any flag is made: a flag may mount the auth
// directory and, from the host home, single regular files strictly below it,
// nothing else.
std::vector<std::string> docker_flags(nb::object auth_dir) {
    // Each element of the result holds "-v" and its quoted value in one string, ready for a shell
    // line but not for an argument vector. The flag for the directory comes first, the bound files
    // follow in manifest order.
    nb::object dir = resolve_auth_dir(auth_dir);
    nb::object manifest = load_manifest(dir);
    std::string mount = flag_text(manifest.attr("mount_point"), "mount_point");
    if (auto problem = mount_point_problem(mount))
        refuse_entry("mount_point", manifest.attr("mount_point"), *problem);
    // Called only for its ValueError on a colon; the returned text is not needed.
    flag_path(manifest.attr("mount_point"), "at");

    nb::object home_value = manifest.attr("host_home");
    // host_home need not be a str, so it is converted for the check, while the error message shows
    // the original value.
    std::string home = flag_text(nb::str(home_value), "host_home");
    std::string real_home;
    // The home must belong to the effective user. real_home, set here on success, is the base for
    // every host_original check below.
    if (auto problem = mount_home_problem(home, (unsigned)::geteuid(), real_home))
        refuse_entry("host_home", home_value, *problem);
    std::string dir_text = common::py_str(dir);
    // The later checks compare resolved paths as text, so the directory must be resolved as well.
    // The flag itself keeps the path as given.
    auto real_dir = resolve_links(dir_text);
    if (!real_dir)
        common::raise(PyExc_ValueError,
                      "Cannot mount directory " + dir_text + ": its symbolic links loop");

    // The directory itself is read-only in the container: only the
    // credential files bound over it are writable, so a container cannot
    // rewrite the manifest that decides the next mounts.
    std::vector<std::string> flags{"-v " +
                                   shell_quote(flag_path(dir, "directory") + ":" + mount + ":ro")};
    std::vector<std::string> targets;  // below the mount point, as mounted so far
    for (auto [name, entry] :
         nb::borrow<nb::dict>(common::import_attr("builtins", "dict")(manifest.attr("agents")))) {
        std::string agent = common::py_repr(name);
        for (nb::handle mf : entry.attr("files")) {
            // Files with another strategy need no flag, as they are already inside the mounted
            // directory.
            if (!is_text(mf.attr("strategy"), "bind")) continue;
            std::string src_entry = "src of agent " + agent,
                        original_entry = "host_original of agent " + agent;
            std::string src = flag_text(mf.attr("src"), src_entry);
            // `src` is checked against the auth directory and must pass before bind_target_problem
            // relies on it.
            if (auto problem = mount_source_problem(*real_dir, src))
                refuse_entry(src_entry, mf.attr("src"), *problem);
            // On success this also records the target, so a later entry of any agent with the same
            // container path is refused.
            if (auto problem = bind_target_problem(*real_dir, src, mount, targets))
                refuse_entry(src_entry, mf.attr("src"), *problem);
            std::string original = flag_text(mf.attr("host_original"), original_entry);
            // The same rule as for `src`, now against the host home: strictly below it and, if
            // present, a regular file.
            if (auto problem = mount_source_problem(real_home, original))
                refuse_entry(original_entry, mf.attr("host_original"), *problem);
            // The auth directory may itself lie in the home. With /home/u/auth, a host_original of
            // "auth/manifest.json" passes the check above, yet binding it read-write would undo
            // the read-only mount, so it is refused here.
            auto real_original = resolve_links(join_path(real_home, original));
            if (real_original && inside_dir(*real_original, *real_dir))
                refuse_entry(original_entry, mf.attr("host_original"),
                             "it lies in the auth directory " + dir_text +
                                 ", which decides the container's next start");
            // Before quoting, a value looks like /home/u/.c/x.json:/auth/c/x.json:rw. Both paths
            // go in as written, not resolved, and each is tested for a colon on its own because
            // the joined text has to contain them.
            flags.push_back(
                "-v " + shell_quote(flag_path(bind_source(manifest, nb::borrow(mf)), "file") + ":" +
                                    mount + "/" + flag_path(nb::str(src.c_str()), "file") + ":rw"));
        }
    }
    return flags;
}

// Joins the flags with single spaces into text for a shell line. It is never empty, since the
// directory's flag is always present.
std::string get_docker_flags(nb::object auth_dir) {
    std::string out;
    for (const auto &f : docker_flags(auth_dir)) out += (out.empty() ? "" : " ") + f;
    return out;
}

// Prints what get_status returns as data, with the mount flags after it. The agents argument is
// checked before anything is printed, so a bad one raises even when there is no auth directory.
void status(nb::object agents, nb::object auth_dir) {
    auto selected = selection(agents);
    nb::object console = common::import_attr("orv.auth.status", "console");
    nb::object dir = resolve_auth_dir(auth_dir);
    nb::object manifest_path = dir.attr("__truediv__")("manifest.json");
    // Where get_status raises FileNotFoundError, a missing manifest here only prints a hint and
    // returns.
    if (!path_exists(manifest_path)) {
        console.attr("print")(
            "[yellow]No auth directory found.[/yellow] Run `orv auth setup` first.");
        return;
    }
    nb::object manifest = load_manifest(dir);
    nb::dict table_kwargs;
    table_kwargs["title"] = "orv auth status";
    table_kwargs["show_lines"] = true;
    nb::object table =
        common::call(common::import_attr("rich.table", "Table"), nb::tuple(), table_kwargs);
    // With no style the key is left out, so add_column uses its own default.
    auto column = [&](const char *header, const char *style) {
        nb::dict kw;
        if (style) kw["style"] = style;
        common::call(table.attr("add_column"), nb::make_tuple(header), kw);
    };
    column("Agent", "bold");
    column("File", "dim");
    column("Type", nullptr);
    column("Strategy", nullptr);
    column("Source", nullptr);
    column("Last Modified", nullptr);
    column("Token", nullptr);

    for (auto [name, entry] :
         nb::borrow<nb::dict>(common::import_attr("builtins", "dict")(manifest.attr("agents")))) {
        if (selected && !selected->contains(name)) continue;
        nb::object files = entry.attr("files");
        nb::object token = agent_token(manifest, dir, files, name);
        // The agent's name and token appear on its first row only; its other rows leave those
        // cells blank.
        bool first = true;
        for (nb::handle mf : files) {
            nb::object backing = backing_path(manifest, dir, nb::borrow(mf));
            bool exists = path_exists(backing);
            std::string shown_path = escape(backing);
            // A missing file is marked so whatever its strategy. The markup is added around a path
            // that is already escaped, so this text must not be escaped again.
            std::string source = !exists ? "[red]missing[/red] " + shown_path
                                 : is_text(mf.attr("strategy"), "bind")
                                     ? "[dim]host[/dim] " + shown_path
                                     : "[dim]staged[/dim] " + shown_path;
            std::string modified = exists ? format_mtime(backing) : "[red]missing[/red]";
            std::string token_cell;
            // The token is either None or a str, and None leaves the cell empty. It stands on the
            // agent's first row even when the credential file is a later one, unlike in
            // get_status.
            if (first && PyUnicode_Check(token.ptr())) token_cell = escape(token);
            // Values from the manifest are escaped, while source, modified and token_cell are
            // passed as they are because they are already prepared markup.
            table.attr("add_row")(first ? escape(name) : std::string(),
                                  escape(mf.attr("host_original")), escape(mf.attr("type")),
                                  escape(mf.attr("strategy")), source, modified, token_cell);
            first = false;
        }
    }
    console.attr("print")(table);
    console.attr("print")("\n[dim]Docker mount flags:[/dim]");
    // Passing the resolved directory keeps table and flags on the same one. The manifest is loaded
    // again, and the flags cover every agent, not just those selected. An entry refused there
    // raises ValueError after the table has been printed.
    for (const auto &flag : docker_flags(dir))
        console.attr("print")("[dim]  " + escape(nb::str(flag.c_str())) + "[/dim]");
}

// Builds the record class at import time with Python's make_dataclass. The list order is the order
// of the constructor's parameters, and no field has a default. get_status passes its values by
// keyword, so its keys must match these names.
nb::object define_auth_file_status(nb::module_ &m) {
    nb::object optional_str =
        common::import_attr("typing", "Optional")[nb::borrow((PyObject *)&PyUnicode_Type)];
    nb::handle str_type((PyObject *)&PyUnicode_Type), bool_type((PyObject *)&PyBool_Type);
    nb::list fields;
    fields.append(nb::make_tuple("agent", str_type));
    fields.append(nb::make_tuple("file", str_type));
    fields.append(nb::make_tuple("type", str_type));
    fields.append(nb::make_tuple("strategy", str_type));
    fields.append(nb::make_tuple("exists", bool_type));
    fields.append(nb::make_tuple("token_expiry", optional_str));
    nb::dict ns;
    ns["__doc__"] = "Status of a single managed auth file.";
    nb::dict kw;
    kw["namespace"] = ns;
    nb::object cls = common::call(common::import_attr("dataclasses", "make_dataclass"),
                                  nb::make_tuple("AuthFileStatus", fields), kw);
    // pickle looks a class up by module and name, so this must name the module on which the
    // attribute is set next.
    cls.attr("__module__") = "orv.auth.status";
    m.attr("AuthFileStatus") = cls;
    return cls;
}

}  // namespace
}  // namespace orv::auth

// Runs once at import. get_status and status fetch AuthFileStatus and console by name from
// orv.auth.status, so both attributes must be set here before those functions are called.
ORV_MODULE(status, m) {
    using namespace orv::auth;
    // These lookups import the collector and manifest modules as this one loads, so a failure
    // there makes this import fail too.
    m.attr("default_auth_dir") = common::import_attr("orv.auth.collector", "default_auth_dir");
    m.attr("Manifest") = common::import_attr("orv.auth.manifest", "Manifest");
    m.attr("ManifestFile") = common::import_attr("orv.auth.manifest", "ManifestFile");
    // One Console is created at import and shared by all calls of status().
    m.attr("console") = common::import_attr("rich.console", "Console")();
    define_auth_file_status(m);
    m.def("_bind_source", &bind_source, common::arg("manifest"), common::arg("mf"));
    m.def("_staged_path", &staged_path, common::arg("auth_dir"), common::arg("mf"));
    m.def("_backing_path", &backing_path, common::arg("manifest"), common::arg("auth_dir"),
          common::arg("mf"));
    m.def("_check_token_expiry", &check_token_expiry, common::arg("path"),
          common::arg("agent_name"));
    m.def("_format_delta", &format_delta_of, common::arg("delta"));
    m.def("_format_mtime", &format_mtime, common::arg("path"),
          "Format last modified time of a file.");
    // With both arguments left at None, every agent in the default auth directory is reported.
    m.def("get_status", &get_status, common::arg("agents") = nb::none(),
          common::arg("auth_dir") = nb::none(),
          "Return structured status of all managed auth files.");
    m.def(
        "get_docker_flags", &get_docker_flags, common::arg("auth_dir") = nb::none(),
        "Docker -v flags that mount the auth directory and its bind-mounted credential files, quoted for a "
        "POSIX shell.");
    m.def("status", &status, common::arg("agents") = nb::none(),
          common::arg("auth_dir") = nb::none(), "Show status of all managed auth files.");
    common::finish_module(
        m, "Status table of the staged credential files and the container bind-mount flags.");
}
