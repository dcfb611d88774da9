// orv.quicktally: cost and token totals of stored trajectories, read from
// the head and tail of each file instead of parsing it whole.
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "common/module_init.hpp"
#include "common/host_objects.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"
#include "directory_scan.hpp"
#include "orv/quicktally/scanners.hpp"
#include "orv/quicktally/trajectory_file.hpp"

namespace nb = nanobind;

namespace orv::quicktally {
namespace {

nb::handle this_module;
nb::handle path_type;         // pathlib.Path
nb::handle own_from_path;     // our functions, to skip Python dispatch when
nb::handle own_fast_extract;  // a subclass has not overridden them
nb::handle own_from_trajectory;
nb::handle own_iter_directory;
nb::handle name_from_path, name_fast_extract, name_from_trajectory;  // interned, asked for per file

const char *const kFields[] = {"path",
                               "agent",
                               "model",
                               "session_id",
                               "created_at",
                               "completed_at",
                               "usage_limited",
                               "duration_ms",
                               "cost_usd",
                               "input_tokens",
                               "output_tokens",
                               "cache_read_tokens",
                               "cache_write_tokens"};

// Text as UTF-8 bytes, lone surrogates kept, so scanning never fails on
// what Python can hold in a str.
std::string text_bytes(nb::handle value, const char *name) {
    common::check_str(value, name);
    PyObject *b = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

nb::str text_object(std::string_view s) {
    PyObject *o =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// File-system bytes of a path object (os.fsencode of its text).
std::string fs_bytes(nb::handle path) {
    PyObject *s = PyOS_FSPath(path.ptr());
    if (!s) throw nb::python_error();
    nb::object text = nb::steal(s);
    if (PyBytes_Check(s))
        return std::string(PyBytes_AS_STRING(s), static_cast<std::size_t>(PyBytes_GET_SIZE(s)));
    PyObject *b = PyUnicode_EncodeFSDefault(s);
    if (!b) throw nb::python_error();
    std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

nb::object fs_text(const std::string &bytes) {
    PyObject *o =
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

nb::object as_path(nb::handle value) {
    const int is_path = PyObject_IsInstance(value.ptr(), path_type.ptr());
    if (is_path < 0) throw nb::python_error();
    if (is_path) return nb::borrow(value);
    return path_type(value);
}

// Path objects for the files a scan finds. pathlib makes a path in Python
// code (a __new__ and two levels of __init__), which costs a scan about as
// much as reading the file. Path(text) with one text argument leaves one
// slot set, `_raw_paths` = [text], and everything else is derived from it
// on demand. Whether the host's pathlib works that way is checked once,
// against its own constructor, slot by slot and by the derived values;
// when it does, a path is made by setting that slot, otherwise by calling
// Path.
class PathMaker {
public:
    nb::object operator()(nb::handle text) {
        if (state_ == State::kUnknown) state_ = probe() ? State::kDirect : State::kCall;
        if (state_ == State::kCall) return path_type(text);
        return direct(text);
    }

private:
    enum class State { kUnknown, kDirect, kCall };
    State state_ = State::kUnknown;
    nb::handle type_, slot_;  // held for the life of the process

    nb::object direct(nb::handle text) {
        auto *type = reinterpret_cast<PyTypeObject *>(type_.ptr());
        nb::object self = nb::steal(type->tp_alloc(type, 0));
        if (!self.is_valid()) throw nb::python_error();
        nb::object raw = nb::steal(PyList_New(1));
        if (!raw.is_valid()) throw nb::python_error();
        PyList_SET_ITEM(raw.ptr(), 0, nb::borrow(text).release().ptr());
        if (PyObject_SetAttr(self.ptr(), slot_.ptr(), raw.ptr()) < 0) throw nb::python_error();
        return self;
    }

    // Every slot name declared along the class's MRO.
    static std::vector<nb::object> slot_names(nb::handle type) {
        std::vector<nb::object> names;
        for (nb::handle klass : nb::borrow<nb::tuple>(type.attr("__mro__"))) {
            nb::object declared = klass.attr("__dict__").attr("get")("__slots__");
            if (declared.is_none()) continue;
            if (PyUnicode_Check(declared.ptr())) declared = nb::make_tuple(declared);
            for (nb::handle name : declared) names.push_back(nb::borrow(name));
        }
        return names;
    }

    // The slot `name` of `obj`, or a null object when it is not set.
    static nb::object slot_value(nb::handle obj, nb::handle name) {
        PyObject *value = nullptr;
        if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) < 0) throw nb::python_error();
        return nb::steal(value);
    }

    bool probe() {
        try {
            nb::object ref0 = path_type(".");
            auto *type = Py_TYPE(ref0.ptr());
            if (type->tp_dictoffset != 0 || type->tp_alloc != PyType_GenericAlloc) return false;
            type_ = nb::handle(reinterpret_cast<PyObject *>(type)).inc_ref();
            slot_ = PyUnicode_InternFromString("_raw_paths");
            if (!slot_.ptr()) throw nb::python_error();
            const std::vector<nb::object> slots = slot_names(type_);
            for (const char *sample :
                 {"/srv/a b/../trajectory.json", "sessions/x/./run.traj.json", ""}) {
                nb::object ref = path_type(sample);
                nb::object fast = direct(nb::str(sample));
                if (Py_TYPE(ref.ptr()) != type) return false;
                // The same slots set, to equal values, before anything is
                // derived...
                for (const nb::object &name : slots) {
                    if (nb::str("__weakref__").equal(name) || nb::str("__dict__").equal(name))
                        continue;
                    nb::object a = slot_value(ref, name), b = slot_value(fast, name);
                    if (a.is_valid() != b.is_valid()) return false;
                    if (a.is_valid() && !a.equal(b)) return false;
                }
                // ...and the same values derived from them.
                if (!ref.equal(fast) || nb::hash(ref) != nb::hash(fast)) return false;
                for (const char *attr : {"parts", "name", "parent", "anchor", "suffix"})
                    if (!ref.attr(attr).equal(fast.attr(attr))) return false;
                if (!nb::str(ref).equal(nb::str(fast)) || !nb::repr(ref).equal(nb::repr(fast)))
                    return false;
            }
            return true;
        } catch (nb::python_error &) {
            return false;
        }
    }
};

PathMaker make_path;  // only used with the GIL held

using common::is_own;

nb::handle own_init;  // the dataclass __init__ of QuickTally
nb::handle field_names[13];

// cls(**fields). When the class keeps the dataclass __init__, which only
// stores its arguments, the instance is filled directly: a scan makes one
// record per file and the Python-level __init__ would be most of its cost.
nb::object construct(nb::handle cls, nb::handle *values) {
    static nb::handle init_name = PyUnicode_InternFromString("__init__");
    if (!init_name.ptr()) throw nb::python_error();
    nb::object init = nb::getattr(cls, init_name);
    auto *type = PyType_Check(cls.ptr()) ? reinterpret_cast<PyTypeObject *>(cls.ptr()) : nullptr;
    if (init.ptr() == own_init.ptr() && type && type->tp_new == PyBaseObject_Type.tp_new) {
        nb::object self = nb::steal(type->tp_alloc(type, 0));
        if (!self.is_valid()) throw nb::python_error();
        nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!dict.is_valid()) throw nb::python_error();
        for (int i = 0; i < 13; ++i)
            if (PyDict_SetItem(dict.ptr(), field_names[i].ptr(), values[i].ptr()) < 0)
                throw nb::python_error();
        return self;
    }
    nb::dict kw;
    for (int i = 0; i < 13; ++i) kw[field_names[i]] = values[i];
    return common::call(cls, nb::tuple(), kw);
}

// The record of a fast-path hit, or a null object when its duration has
// more digits than the host converts to an integer: such a file is not one
// json.loads accepts either, so the fast path counts it as a miss.
nb::object make_record(nb::handle cls, nb::handle path, const FastRecord &r) {
    nb::object duration = nb::int_(0);
    if (!r.duration_digits.empty()) {
        const std::string digits(r.duration_digits);
        PyObject *d = PyLong_FromString(digits.c_str(), nullptr, 10);
        if (!d) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
            return nb::object();
        }
        duration = nb::steal(d);
    }
    auto count = [](double v) {
        PyObject *o = PyLong_FromDouble(v);
        if (!o) throw nb::python_error();
        return nb::steal(o);
    };
    nb::object values[13] = {nb::borrow(path),           text_object(r.agent),
                             text_object(r.model),       text_object(r.session_id),
                             text_object(r.created_at),  text_object(r.completed_at),
                             nb::bool_(r.usage_limited), duration,
                             nb::float_(r.cost_usd),     count(r.input_tokens),
                             count(r.output_tokens),     count(r.cache_read_tokens),
                             count(r.cache_write_tokens)};
    nb::handle handles[13];
    for (int i = 0; i < 13; ++i) handles[i] = values[i];
    return construct(cls, handles);
}

// --- module-private scanners -------------------------------------------

nb::str str_field_py(nb::object blob, nb::object key) {
    return text_object(str_field(text_bytes(blob, "blob"), text_bytes(key, "key")));
}

nb::object num_field_py(nb::object blob, nb::object key, nb::object fallback) {
    const std::string text = text_bytes(blob, "blob");  // r.text views it
    NumResult r = num_field(text, text_bytes(key, "key"));
    switch (r.status) {
    case NumStatus::kMissing:
        return fallback;
    case NumStatus::kOk:
        return nb::float_(r.value);
    case NumStatus::kMalformed:
        break;
    }
    common::raise(PyExc_ValueError,
                  "could not convert string to float: " + common::py_repr(text_object(r.text)));
}

bool bool_field_py(nb::object blob, nb::object key) {
    return bool_field(text_bytes(blob, "blob"), text_bytes(key, "key"));
}

// --- QuickTally ----------------------------------------------------------

nb::object fast_extract_py(nb::object cls, nb::object head, nb::object tail, nb::object path) {
    std::string h = text_bytes(head, "head"), t = text_bytes(tail, "tail");
    FastRecord r;
    if (!fast_extract(h, t, r)) return nb::none();
    nb::object rec = make_record(cls, path, r);
    return rec.is_valid() ? rec : nb::none();
}

nb::object from_trajectory(nb::object cls, nb::object trajectory, nb::object path) {
    nb::object total = trajectory.attr("total_usage");
    nb::object values[13];
    values[0] = path.is_none() ? path : as_path(path);
    for (int i = 1; i < 8; ++i) values[i] = trajectory.attr(field_names[i]);
    for (int i = 8; i < 13; ++i) values[i] = total.attr(field_names[i]);
    nb::handle handles[13];
    for (int i = 0; i < 13; ++i) handles[i] = values[i];
    return construct(cls, handles);
}

// The fallback for files the fast path cannot read: parse the whole file.
nb::object full_parse(nb::handle cls, nb::handle path, const std::string &fspath) {
    std::optional<std::string> data;
    {
        nb::gil_scoped_release unlocked;
        data = read_whole_file(fspath);
    }
    if (!data) return nb::none();
    PyObject *text =
        PyUnicode_DecodeUTF8(data->data(), static_cast<Py_ssize_t>(data->size()), nullptr);
    if (!text) {
        PyErr_Clear();
        return nb::none();
    }
    nb::object parsed;
    try {
        parsed = common::import_attr("json", "loads")(nb::steal(text));
    } catch (nb::python_error &e) {
        // Nesting too deep for the decoder is refused text like any other.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) return nb::none();
        throw;
    }
    if (!PyDict_Check(parsed.ptr())) return nb::none();
    PyObject *model = PyDict_GetItemWithError(parsed.ptr(), nb::str("model").ptr());
    if (!model) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    if (!common::truthy(model)) return nb::none();
    nb::object trajectory;
    try {
        trajectory = this_module.attr("Trajectory").attr("from_dict")(parsed);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError))
            return nb::none();
        throw;
    }
    if (is_own(cls, name_from_trajectory, own_from_trajectory))
        return from_trajectory(nb::borrow(cls), trajectory, nb::borrow(path));
    return cls.attr("from_trajectory")(trajectory, nb::arg("path") = path);
}

// What reading one file without the GIL found: whether its head and tail
// could be read and, when the class keeps our fast path, that path's values.
struct FileRead {
    HeadTail ht;
    FastRecord rec;
    bool read = false, hit = false;

    void run(const std::string &fspath, bool native_fast) {
        hit = false;
        read = read_head_tail(fspath, ht);
        if (read && native_fast) hit = fast_extract(ht.head, ht.tail, rec);
    }
};

// The record for a file once `file.run` has been done (with the GIL held).
nb::object finish_record(nb::handle cls, nb::handle path, const std::string &fspath,
                         const FileRead &file, bool native_fast) {
    if (!file.read) return nb::none();
    if (native_fast) {
        if (file.hit) {
            nb::object r = make_record(cls, path, file.rec);
            if (r.is_valid()) return r;
        }
    } else {
        nb::object r =
            cls.attr("_fast_extract")(text_object(file.ht.head), text_object(file.ht.tail), path);
        if (!r.is_none()) return r;
    }
    return full_parse(cls, path, fspath);
}

nb::object read_record(nb::handle cls, nb::handle path, const std::string &fspath) {
    const bool native_fast = is_own(cls, name_fast_extract, own_fast_extract);
    auto file = std::make_unique<FileRead>();
    {
        nb::gil_scoped_release unlocked;
        file->run(fspath, native_fast);
    }
    return finish_record(cls, path, fspath, *file, native_fast);
}

nb::object from_path(nb::object cls, nb::object path_arg) {
    nb::object path = as_path(path_arg);
    return read_record(cls, path, fs_bytes(path));
}

nb::object to_dict(nb::object self) {
    nb::dict out;
    for (const char *f : kFields) out[f] = self.attr(f);
    nb::object path = out["path"];
    if (!path.is_none()) out["path"] = nb::str(path);
    return out;
}

nb::object total_tokens(nb::object self) {
    PyObject *sum = PyNumber_Add(self.attr("input_tokens").ptr(), self.attr("output_tokens").ptr());
    if (!sum) throw nb::python_error();
    return nb::steal(sum);
}

// --- directory scans -----------------------------------------------------

// The lazy sequence iter_directory returns. It keeps the arguments as given
// until the first record is asked for, as a generator would.
struct Scan {
    nb::object cls, directory, patterns, skip_parts;
    std::unique_ptr<DirectoryScan> scan;
    std::unique_ptr<FileRead> file;  // reused from file to file
    std::vector<nb::object> pattern_objects;
    bool finished = false;
    bool running = false;  // the walk runs without the GIL: no second caller meanwhile

    void start() {
        nb::object root_path = as_path(directory);
        const std::string root = fs_bytes(root_path);
        std::vector<std::string> pats, skips;
        for (nb::handle p : patterns) {
            nb::object text = nb::borrow(p);
            if (!PyUnicode_Check(p.ptr())) text = nb::str(as_path(p));
            pattern_objects.push_back(nb::borrow(p));
            pats.push_back(fs_bytes(text));
        }
        // Only text names can equal a path component.
        for (nb::handle s : skip_parts)
            if (PyUnicode_Check(s.ptr())) skips.push_back(fs_bytes(s));
        scan = std::make_unique<DirectoryScan>(root, std::move(pats), std::move(skips));
    }

    nb::object next() {
        if (running) common::raise(PyExc_ValueError, "generator already executing");
        if (finished) throw nb::stop_iteration();
        running = true;
        struct Done {
            bool &flag;
            ~Done() { flag = false; }
        } done{running};
        try {
            if (!scan) start();
            const bool native = is_own(cls, name_from_path, own_from_path);
            const bool native_fast = native && is_own(cls, name_fast_extract, own_fast_extract);
            if (native && !file) file = std::make_unique<FileRead>();
            while (true) {
                std::string found;
                std::size_t index = 0;
                DirectoryScan::Step step;
                {
                    // With our own from_path, the file found is read in the
                    // same stretch without the GIL.
                    nb::gil_scoped_release unlocked;
                    step = scan->next(4096, found, index);
                    if (native && step == DirectoryScan::Step::kFound)
                        file->run(found, native_fast);
                }
                switch (step) {
                case DirectoryScan::Step::kPending:
                    if (PyErr_CheckSignals() < 0) throw nb::python_error();
                    continue;
                case DirectoryScan::Step::kDone:
                    finish();
                    throw nb::stop_iteration();
                case DirectoryScan::Step::kEmptyPattern:
                    common::raise(PyExc_ValueError, "Unacceptable pattern: " +
                                                        common::py_repr(pattern_objects[index]));
                case DirectoryScan::Step::kAbsolutePattern:
                    common::raise(PyExc_NotImplementedError,
                                  "Non-relative patterns are unsupported");
                case DirectoryScan::Step::kFound:
                    break;
                }
                nb::object path = make_path(fs_text(found));
                // The walk already holds the file-system bytes of the path.
                nb::object rec = native ? finish_record(cls, path, found, *file, native_fast)
                                        : cls.attr("from_path")(path);
                if (!rec.is_none()) return rec;
            }
        } catch (nb::builtin_exception &) {  // StopIteration
            throw;
        } catch (...) {
            // An error ends the sequence, as it ends a generator.
            finish();
            throw;
        }
    }

    void finish() {
        finished = true;
        scan.reset();
        file.reset();
    }
};

nb::object iter_directory(nb::object cls, nb::object directory, nb::object patterns,
                          nb::object skip_parts) {
    auto scan = std::make_unique<Scan>();
    scan->cls = cls;
    scan->directory = directory;
    scan->patterns = patterns;
    scan->skip_parts = skip_parts;
    return nb::cast(scan.release(), nb::rv_policy::take_ownership);
}

nb::object directory_total_cost(nb::object cls, nb::object directory, nb::kwargs kwargs) {
    nb::object scan = common::call(cls.attr("iter_directory"), nb::make_tuple(directory), kwargs);
    nb::object total = nb::float_(0.0);
    for (nb::handle rec : scan) {
        PyObject *sum = PyNumber_Add(total.ptr(), rec.attr("cost_usd").ptr());
        if (!sum) throw nb::python_error();
        total = nb::steal(sum);
    }
    return total;
}

nb::object make_class() {
    nb::object dataclasses = common::import("dataclasses");
    nb::object field = dataclasses.attr("field");
    nb::object optional_path = common::import_attr("typing", "Optional")[path_type];
    nb::handle str_t = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    nb::handle int_t = reinterpret_cast<PyObject *>(&PyLong_Type);
    nb::list fields;
    auto add = [&](const char *name, nb::handle type, nb::object def) {
        fields.append(nb::make_tuple(name, type, field(nb::arg("default") = def)));
    };
    add("path", optional_path, nb::none());
    for (const char *f : {"agent", "model", "session_id", "created_at", "completed_at"})
        add(f, str_t, nb::str(""));
    add("usage_limited", reinterpret_cast<PyObject *>(&PyBool_Type), nb::bool_(false));
    add("duration_ms", int_t, nb::int_(0));
    add("cost_usd", reinterpret_cast<PyObject *>(&PyFloat_Type), nb::float_(0.0));
    for (const char *f :
         {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"})
        add(f, int_t, nb::int_(0));

    using common::ClassBuilder;
    nb::object from_path_fn = ClassBuilder::function("from_path", &from_path, common::arg("path"));
    nb::object fast_fn =
        ClassBuilder::function("_fast_extract", &fast_extract_py, common::arg("head"),
                               common::arg("tail"), common::arg("path"));
    nb::object from_traj_fn =
        ClassBuilder::function("from_trajectory", &from_trajectory, common::arg("trajectory"),
                               nb::kw_only(), common::arg("path") = nb::none());
    nb::tuple default_patterns = nb::make_tuple("**/trajectory.json", "**/*.traj.json");
    nb::object iter_fn = ClassBuilder::function(
        "iter_directory", &iter_directory, common::arg("directory"), nb::kw_only(),
        common::arg("patterns") = default_patterns, common::arg("skip_parts") = nb::tuple());
    nb::object total_fn = ClassBuilder::function("directory_total_cost", &directory_total_cost,
                                                 common::arg("directory"), nb::arg("kwargs"));
    name_from_path = PyUnicode_InternFromString("from_path");
    name_fast_extract = PyUnicode_InternFromString("_fast_extract");
    name_from_trajectory = PyUnicode_InternFromString("from_trajectory");
    if (!name_from_path.ptr() || !name_fast_extract.ptr() || !name_from_trajectory.ptr())
        throw nb::python_error();
    own_from_path = from_path_fn.inc_ref();
    own_fast_extract = fast_fn.inc_ref();
    own_from_trajectory = from_traj_fn.inc_ref();
    own_iter_directory = iter_fn.inc_ref();

    nb::handle classmethod = reinterpret_cast<PyObject *>(&PyClassMethod_Type);
    nb::handle property = reinterpret_cast<PyObject *>(&PyProperty_Type);
    nb::dict ns;
    ns["total_tokens"] = property(ClassBuilder::function("total_tokens", &total_tokens));
    ns["to_dict"] = ClassBuilder::function("to_dict", &to_dict);
    ns["from_path"] = classmethod(from_path_fn);
    ns["from_trajectory"] = classmethod(from_traj_fn);
    ns["_fast_extract"] = classmethod(fast_fn);
    ns["iter_directory"] = classmethod(iter_fn);
    ns["directory_total_cost"] = classmethod(total_fn);
    ns["__doc__"] = "Quick statistics of one stored trajectory.";
    nb::object cls =
        dataclasses.attr("make_dataclass")("QuickTally", fields, nb::arg("namespace") = ns);
    cls.attr("__module__") = "orv.quicktally";
    own_init = nb::object(cls.attr("__init__")).release();
    for (int i = 0; i < 13; ++i) {
        field_names[i] = PyUnicode_InternFromString(kFields[i]);
        if (!field_names[i].ptr()) throw nb::python_error();
    }
    return cls;
}

}  // namespace
}  // namespace orv::quicktally

ORV_MODULE(quicktally, m) {
    using namespace orv::quicktally;
    this_module = m;
    path_type = common::import_attr("pathlib", "Path").release();
    m.attr("Trajectory") = common::import_attr("orv.models", "Trajectory");

    nb::class_<Scan>(m, "_DirectoryScan")
        .def("__iter__", [](nb::object self) { return self; })
        .def("__next__", &Scan::next);

    m.attr("_HEAD_BYTES") = kHeadBytes;
    m.attr("_TAIL_BYTES") = kTailBytes;
    m.def("_str_field", &str_field_py, common::arg("blob"), common::arg("key"));
    m.def("_num_field", &num_field_py, common::arg("blob"), common::arg("key"), nb::kw_only(),
          common::arg("default") = 0.0);
    m.def("_bool_field", &bool_field_py, common::arg("blob"), common::arg("key"));
    m.attr("QuickTally") = make_class();
    m.attr("__all__") = nb::make_tuple("QuickTally");
    common::finish_module(
        m, "Fast cost and token totals read from the head and tail of stored trajectory files.");
}
