#pragma once

#include "common/py.hpp"

#include <string>

namespace orv::codex {

namespace nb = nanobind;

// CodexSession.send.
nb::object send(nb::object self, nb::object message);

// A resume key that begins with '-' would be read by codex as an option.
void check_resume_key(const std::string &key);

}  // namespace orv::codex
