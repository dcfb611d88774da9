// Python binding of the arrow-key selection menu.
#include <nanobind/nanobind.h>

#include <system_error>

#include <termios.h>

#include "menu.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object raised_now() { return nb::steal(PyErr_GetRaisedException()); }

// Runs pending signal handlers from the GIL-free key wait and keeps the
// exception one of them raised.
struct SignalCheck {
    nb::object exc;
    bool operator()() {
        nb::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return false;
        exc = raised_now();
        return true;
    }
};

[[noreturn]] void raise_os_error(const std::system_error& e) {
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what());
    if (exc) PyErr_SetRaisedException(exc);
    throw nb::python_error();
}

bool is_tty(nb::handle stream) { return !stream.is_none() && nb::cast<bool>(stream.attr("isatty")()); }

std::string text_of(nb::handle obj) {
    nb::str s = nb::str(obj);
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<std::size_t>(n));
}

nb::object select_from_menu(nb::object title, nb::object options, nb::object default_) {
    if (!PyUnicode_Check(title.ptr())) throw nb::type_error("title must be a string");
    if (!PyList_Check(options.ptr())) throw nb::type_error("options must be a list");
    if (!PyLong_Check(default_.ptr())) throw nb::type_error("default must be an integer");

    nb::list opts = nb::borrow<nb::list>(options);
    if (opts.size() == 0) throw nb::value_error("select_from_menu requires at least one option");
    nb::module_ sys = nb::module_::import_("sys");
    nb::object in = sys.attr("stdin");
    if (!is_tty(in) || !is_tty(sys.attr("stdout")))
        throw std::runtime_error("select_from_menu requires an interactive terminal (tty).");

    std::string head = text_of(title);
    std::vector<std::string> texts;
    for (nb::handle o : opts) texts.push_back(text_of(o));
    std::size_t n = texts.size();
    int overflow = 0;
    long long requested = PyLong_AsLongLongAndOverflow(default_.ptr(), &overflow);
    if (overflow) requested = overflow > 0 ? static_cast<long long>(n) : -1;
    std::size_t idx = orv::menu::start_index(requested, n);
    int fd = nb::cast<int>(in.attr("fileno")());
    nb::object out = sys.attr("stdout");

    termios old_attrs{};
    if (tcgetattr(fd, &old_attrs) < 0)
        raise_os_error(std::system_error(errno, std::generic_category(), "cannot read the terminal modes"));

    auto draw = [&](bool first) {
        std::string s = orv::menu::render(head, texts, idx, first);
        out.attr("write")(nb::str(s.data(), s.size()));
        out.attr("flush")();
    };

    // Like a `finally` chain: each later error takes the earlier one as context.
    nb::object error;
    auto guarded = [&](auto&& fn) {
        try {
            fn();
        } catch (nb::python_error& e) {
            e.restore();
            nb::object now = raised_now();
            if (error.is_valid()) PyException_SetContext(now.ptr(), error.release().ptr());
            error = now;
        }
    };

    nb::object result = nb::none();
    guarded([&] {
        termios raw = old_attrs;
        cfmakeraw(&raw);
        if (tcsetattr(fd, TCSAFLUSH, &raw) < 0)
            raise_os_error(std::system_error(errno, std::generic_category(), "cannot switch the terminal to raw mode"));
        draw(true);
        SignalCheck check;
        for (;;) {
            orv::menu::Action a;
            try {
                nb::gil_scoped_release nogil;
                a = orv::menu::read_action(fd, [&check] { return check(); });
            } catch (const std::system_error& e) {
                raise_os_error(e);
            }
            using A = orv::menu::Action;
            switch (a) {
                case A::Choose:
                    result = nb::int_(idx);
                    return;
                case A::Cancel:
                    return;
                case A::Interrupt:
                    PyErr_SetNone(PyExc_KeyboardInterrupt);
                    throw nb::python_error();
                case A::Stopped:
                    PyErr_SetRaisedException(check.exc.release().ptr());
                    throw nb::python_error();
                case A::Up:
                    idx = (idx + n - 1) % n;
                    draw(false);
                    break;
                case A::Down:
                    idx = (idx + 1) % n;
                    draw(false);
                    break;
                case A::Ignore:
                    break;
            }
        }
    });
    guarded([&] {
        if (tcsetattr(fd, TCSADRAIN, &old_attrs) < 0)
            raise_os_error(std::system_error(errno, std::generic_category(), "cannot restore the terminal modes"));
    });
    guarded([&] { out.attr("write")("\n"); });
    guarded([&] { out.attr("flush")(); });
    if (error.is_valid()) {
        PyErr_SetRaisedException(error.release().ptr());
        throw nb::python_error();
    }
    return result;
}

}  // namespace

NB_MODULE(_menu, m) {
    m.doc() = "A minimal up/down selection menu on the user's terminal.";
    m.def("select_from_menu", &select_from_menu, "title"_a, "options"_a, nb::kw_only(), "default"_a = nb::int_(0),
          "Let the user pick one of options with the arrow keys (or j/k) and Enter.\n"
          "Returns the chosen index, or None when the user cancels (q, Esc, end of input).");
}
