// Logging through the standard `logging` module. Records carry the %-style
// format and its arguments untouched, so handlers and tests see exactly what
// was logged; nothing is formatted unless a handler asks for it.
#pragma once

#include "common/py.hpp"

namespace common {

class Logger {
public:
    // logging.getLogger(name); call from module init. The logger object is
    // kept for the life of the process (loggers are never destroyed anyway).
    explicit Logger(const char *name);

    nb::handle object() const { return logger_; }

    template <typename... Args>
    void debug(const char *fmt, Args &&...args) const {
        log(10, "debug", fmt, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(const char *fmt, Args &&...args) const {
        log(20, "info", fmt, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(const char *fmt, Args &&...args) const {
        log(30, "warning", fmt, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(const char *fmt, Args &&...args) const {
        log(40, "error", fmt, std::forward<Args>(args)...);
    }

private:
    bool enabled(int level) const;

    template <typename... Args>
    void log(int level, const char *method, const char *fmt, Args &&...args) const {
        if (!enabled(level)) return;
        logger_.attr(method)(to_py(fmt), std::forward<Args>(args)...);
    }

    nb::handle logger_;
};

}  // namespace common
