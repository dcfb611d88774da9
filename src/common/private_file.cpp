#include "common/private_file.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

nb::str write_private_temp(const std::string &text, const char *prefix, const char *suffix) {
    nb::object made =
        import_attr("tempfile", "mkstemp")(nb::arg("prefix") = prefix, nb::arg("suffix") = suffix);
    int fd = nb::cast<int>(made[0]);
    nb::str path = nb::borrow<nb::str>(made[1]);
    std::size_t off = 0;
    int err = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (err) {
        std::string p = fs_path(path);
        ::unlink(p.c_str());
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, p.c_str());
        throw nb::python_error();
    }
    return path;
}

bool is_private_file(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void remove_file(const std::string &path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw nb::python_error();
    }
}

namespace {

// Removes `path` if the module still lists it (its owner has not) and it is
// still our private file; forgets it either way.
void remove_listed(nb::handle module, nb::handle path) {
    nb::object files = module.attr("_config_files");
    int listed = PySet_Contains(files.ptr(), path.ptr());
    if (listed < 0) throw nb::python_error();
    if (!listed) return;
    std::string p = fs_path(path);
    if (is_private_file(p)) ::unlink(p.c_str());  // a failure is left to the next exit
    files.attr("discard")(path);
}

}  // namespace

void install_private_file_registry(nb::module_ &m) {
    m.attr("_config_files") = nb::steal(PySet_New(nullptr));
    nb::handle mod = m;
    m.def(
        "_remove_config_files",
        [mod]() {
            for (nb::handle path : list_of(mod.attr("_config_files"))) remove_listed(mod, path);
        },
        "Remove the configuration files of sessions that were not ended.");
    import_attr("atexit", "register")(m.attr("_remove_config_files"));
}

void hold_private_file(nb::handle module, nb::handle owner, nb::handle path) {
    module.attr("_config_files").attr("add")(path);
    nb::handle mod = module;
    nb::object remove = nb::cpp_function([mod](nb::object p) { remove_listed(mod, p); });
    nb::object finalizer = import_attr("weakref", "finalize")(owner, remove, path);
    // The module's own exit hook removes what is left at exit.
    finalizer.attr("atexit") = false;
}

void release_private_file(nb::handle module, nb::handle path) {
    module.attr("_config_files").attr("discard")(path);
}

}  // namespace common
