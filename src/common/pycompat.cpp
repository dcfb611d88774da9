#include "common/pycompat.hpp"

namespace common {

namespace nb = nanobind;

void mark_coroutine_function(nb::handle f) {
#if PY_VERSION_HEX >= 0x030C0000
    nb::module_::import_("inspect").attr("markcoroutinefunction")(f);
#else
    // 3.11's inspect asks function-like objects (a code object in __code__,
    // __defaults__, __kwdefaults__) for the coroutine flag of their code.
    // The signature stays what __signature__ says: inspect reads that first.
    PyCodeObject *empty = PyCode_NewEmpty("<native>", "<native>", 0);
    if (!empty) throw nb::python_error();
    nb::object code = nb::steal((PyObject *)empty);
    nb::object flags = code.attr("co_flags") | nb::int_(CO_COROUTINE);
    nb::dict change;
    change["co_flags"] = flags;
    change["co_name"] = f.attr("__name__");
    f.attr("__code__") = code.attr("replace")(**change);
    f.attr("__defaults__") = nb::none();
    f.attr("__kwdefaults__") = nb::none();
#endif
}

}  // namespace common
