#include "common/agent_session.hpp"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace common {

std::string utc_now_iso() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t secs = tv.tv_sec;
    gmtime_r(&secs, &t);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    std::string out(buf, n);
    if (tv.tv_usec) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(tv.tv_usec));
        out += frac;
    }
    return out + "+00:00";
}

long long wall_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string stream_encoding() {
    if (truthy(import("sys").attr("flags").attr("utf8_mode"))) return "utf-8";
    return py_str(import_attr("locale", "getencoding")());
}

nb::str decode_strict(const std::string &bytes, const std::string &encoding) {
    PyObject *s = PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), encoding.c_str(), "strict");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

std::string translate_newlines(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

nb::object or_empty(nb::handle v) { return truthy(v) ? nb::borrow(v) : nb::object(nb::str("")); }

}  // namespace common
