/*
 * Runs a module body and turns import failures into C++ exceptions whose text names the cause;
 * other Python errors pass through unchanged.
 */
#include "common/module_init.hpp"

#include <stdexcept>
#include <string>

namespace common {

void init_module(nb::module_ m, void (*body)(nb::module_ &)) {
    try {
        body(m);
    } catch (nb::python_error &e) {
        // Matches subclasses too, so ModuleNotFoundError gets past this line.
        if (!e.matches(PyExc_ImportError)) throw;
        // nanobind turns a C++ exception leaving the init into ImportError(what()).
        if (!e.matches(PyExc_ModuleNotFoundError) || e.value().attr("name").is_none())
            throw std::runtime_error(py_str(e.value()));  // e.g. a module this one imports said it
        std::string module = py_str(m.attr("__name__"));
        std::string missing = py_str(e.value().attr("name"));
        // The top-level package decides the wording: "orv.a.b" gives "orv", and a name without a
        // dot is kept whole, since find then returns npos.
        std::string top = missing.substr(0, missing.find('.'));
        bool host = top == "orv" || top == "tarnwell";
        throw std::runtime_error(
            module + " needs the " + (host ? "host application's " : "") + "module " + missing +
            ", which is not installed (" + py_str(e.value()) + ")" +
            (host ? "; the compiled modules come without the host's Python modules "
                    "(the stand-ins are the distribution orv-tarnwell-host-stand-ins)"
                  : ""));
    }
}

}  // namespace common
