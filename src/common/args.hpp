// Argument checks for functions that take Python objects. Parameters are
// taken as nb::object and checked here, so a wrong kind is a TypeError that
// names the argument, raised before the operation does anything (a
// std::string parameter would silently accept bytes).
#pragma once

#include "common/py.hpp"

#include <optional>

namespace common {

// str -> its UTF-8 text; anything else is a TypeError naming `name`.
std::string arg_str(nb::handle value, const char *name);

// None -> nullopt; str -> its text; anything else is a TypeError.
std::optional<std::string> arg_opt_str(nb::handle value, const char *name);

// Checks that `value` is a str (or None when `allow_none`) without converting.
void check_str(nb::handle value, const char *name, bool allow_none = false);

// list (subclasses included) or TypeError.
nb::list arg_list(nb::handle value, const char *name);

// dict (subclasses included) or TypeError.
nb::dict arg_dict(nb::handle value, const char *name);

// An int (bool included, as Python's int() would accept it) or TypeError.
long long arg_int(nb::handle value, const char *name);

// Python's int(value) (accepts numbers and numeric strings, like int()).
long long to_int(nb::handle value);

}  // namespace common
