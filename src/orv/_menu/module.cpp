// Python binding of the arrow-key selection menu.
#include "common/module_init.hpp"
#include "common/args.hpp"
#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/pycompat.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"

#include <system_error>

#include <termios.h>

#include "menu.hpp"

namespace nb = nanobind;

namespace {

// Python may have None for a standard stream, which has no isatty to call, so that is tested
// first.
bool is_tty(nb::handle stream) {
    return !stream.is_none() && common::truthy(stream.attr("isatty")());
}

nb::object select_from_menu(nb::object title, nb::object options, nb::object default_) {
    common::check_str(title, "title");
    nb::list opts = common::arg_list(options, "options");
    if (!PyLong_Check(default_.ptr())) common::raise_arg_type("default", "int", default_);

    std::size_t n = opts.size();
    // A non-empty list also keeps the modulo by n in the key loop defined.
    if (n == 0) common::raise(PyExc_ValueError, "select_from_menu requires at least one option");
    nb::object in = common::import_attr("sys", "stdin");
    if (!is_tty(in) || !is_tty(common::import_attr("sys", "stdout")))
        common::raise(PyExc_RuntimeError,
                      "select_from_menu requires an interactive terminal (tty).");

    int fd = nb::cast<int>(in.attr("fileno")());
    nb::object out = common::import_attr("sys", "stdout");
    std::string head = common::utf8(title);
    std::vector<std::string> texts;
    // The labels are made before the terminal modes change, so an exception from an option's
    // conversion leaves nothing to restore.
    for (nb::handle o : opts) texts.push_back(common::py_str(o));
    int overflow = 0;
    long long requested = PyLong_AsLongLongAndOverflow(default_.ptr(), &overflow);
    if (overflow) requested = overflow > 0 ? static_cast<long long>(n) : -1;
    std::size_t idx = orv::menu::start_index(requested, n);

    auto draw = [&](bool first) {
        out.attr("write")(common::to_py(orv::menu::render(head, texts, idx, first)));
        out.attr("flush")();
    };

    termios old_attrs{};
    // Read outside with_finally: the cleanup writes old_attrs back, so it must not run before they
    // are filled in.
    if (tcgetattr(fd, &old_attrs) < 0)
        common::raise_system_error(errno, "cannot read the terminal modes");

    return common::with_finally(
        [&]() -> nb::object {
            termios raw = old_attrs;
            cfmakeraw(&raw);
            // Raw mode delivers keys at once and unechoed, and Ctrl-C as a byte instead of a
            // signal. TCSAFLUSH drops unread input, so keys typed earlier cannot choose an option.
            if (tcsetattr(fd, TCSAFLUSH, &raw) < 0)
                common::raise_system_error(errno, "cannot switch the terminal to raw mode");
            draw(true);
            for (;;) {
                orv::menu::Action action;
                try {
                    action = orv::menu::read_action(fd, common::poll_fds);
                } catch (const std::system_error &e) {
                    common::raise_system_error(e.code().value(), "cannot read standard input");
                }
                using A = orv::menu::Action;
                switch (action) {
                case A::Choose:
                    return nb::int_(idx);
                case A::Cancel:
                    return nb::none();
                case A::Interrupt:
                    // In raw mode the key raises no SIGINT, so the exception is set here by hand;
                    // python_error picks it up, and the cleanup still runs as it propagates.
                    PyErr_SetNone(PyExc_KeyboardInterrupt);
                    throw nb::python_error();
                case A::Up:
                    // idx is unsigned, so n is added before subtracting: with 3 options, 0 goes to
                    // (0 + 3 - 1) % 3 = 2.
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
        },
        [&] {
            // TCSADRAIN lets written output finish and keeps unread keystrokes for whatever reads
            // next. The modes come back before the newline, which then gets the terminal's usual
            // output processing and moves the cursor off the last option's row.
            if (tcsetattr(fd, TCSADRAIN, &old_attrs) < 0)
                common::raise_system_error(errno, "cannot restore the terminal modes");
            out.attr("write")("\n");
            out.attr("flush")();
        });
}

}  // namespace

ORV_MODULE(_menu, m) {
    m.def("select_from_menu", &select_from_menu, common::arg("title"), common::arg("options"),
          nb::kw_only(), common::arg("default") = nb::int_(0),
          "Let the user pick one of options with the arrow keys (or j/k) and Enter.\n"
          "Returns the chosen index, or None when the user cancels (q, Esc, end of input).");
    // Must follow the def above, since it works on the functions the module already holds.
    common::finish_module(m, "A minimal up/down selection menu on the user's terminal.");
}
