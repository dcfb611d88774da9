// Reading host objects the way the modules keep doing it: a key of a dict,
// whether a value is a mapping, and whether a member is still the one a
// module defined (so its native form may be used) or has been replaced by a
// subclass, an instance or the host (so the replacement must be called).
#pragma once

#include "common/py.hpp"

#include <optional>

namespace common {

// d[key] of a dict `d` (checked by the caller), or none when the key is
// absent; an error of the key's __hash__ or __eq__ propagates.
std::optional<nb::object> dict_lookup(nb::handle d, nb::handle key);
std::optional<nb::object> dict_lookup(nb::handle d, const char *key);

// d.get(key, fallback) of a dict `d`.
nb::object dict_get(nb::handle d, nb::handle key, nb::handle fallback);
nb::object dict_get(nb::handle d, const char *key, nb::handle fallback);

// isinstance(value, collections.abc.Mapping).
bool is_mapping(nb::handle value);

// True while `owner.<name>` is still `own`, the member as the module defined
// it (a bound method counts by its function). `owner` may be a module, a
// class, or an instance: then a value of that name in the instance's own
// __dict__ is a replacement, and the member is otherwise looked up on its
// class without binding.
bool is_own(nb::handle owner, nb::handle name, nb::handle own);
bool is_own(nb::handle owner, const char *name, nb::handle own);

// cls(**kwargs) for a host record class, `kwnames` a tuple of the keyword
// names (see COMMON_KWNAMES) and `values` their values. A class that type()
// makes the plain way (object.__new__, an __init__ written in Python) is
// made as type.__call__ makes it, minus the argument tuple and dict it would
// build on the way: the instance allocated, then its __init__ called with
// the keywords as they are. Any other class is called.
nb::object new_record(nb::handle cls, nb::handle kwnames, std::initializer_list<nb::handle> values);

}  // namespace common
