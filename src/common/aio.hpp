// Bridge between C++20 coroutines and asyncio.
//
// An `Async` coroutine runs on the event loop of whoever awaits it: Python
// awaits the object `to_python` returns (it is a collections.abc.Coroutine,
// so asyncio.run, create_task and run_coroutine_threadsafe accept it), and
// inside the body `co_await some_python_awaitable` suspends until that
// awaitable is done, giving its result or raising its error as
// nb::python_error (CancelledError included, so `catch` blocks are the
// `finally` clauses). The body runs with the GIL held, like any coroutine.
//
// The SDKs we serve decide whether to await a callable by asking
// inspect.iscoroutinefunction, and read its signature, name and docs from
// attributes; `function` builds such callables from C++ lambdas.
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace common::aio {

namespace nb = nanobind;

class Async {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<>;

    // Awaiting a Python awaitable from the coroutine body.
    struct PyAwaiter {
        promise_type *promise;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        nb::object await_resume() const;
    };

    // The Python objects a suspended coroutine holds where the cycle collector
    // can see them: what it awaits, its result, and the parameters it took by
    // value as nb::object (or a subclass). Locals of the body are not seen.
    struct promise_type {
        nb::object result;                          // co_return value
        std::exception_ptr error;                   // what escaped the body
        nb::object delegate;                        // iterator of the awaitable being awaited
        nb::object resume_value;                    // its result, handed to await_resume
        nb::object resume_error;                    // or its exception object
        const nb::object *const *params = nullptr;  // the frame's copies of those parameters
        size_t param_count = 0;

        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object value) { result = std::move(value); }
        void unhandled_exception() noexcept { error = std::current_exception(); }
        // `co_await obj` on any Python awaitable, or on another Async.
        PyAwaiter await_transform(nb::handle awaitable);
        // A temporary awaitable is taken over, so that while suspended the
        // frame holds it only as `delegate`, where the collector sees it.
        PyAwaiter await_transform(nb::object &&awaitable);
        PyAwaiter await_transform(Async &&inner);
        // Visits every Python reference listed above (tp_traverse).
        int traverse(visitproc visit, void *arg) const;
    };

    // The promise of a coroutine declared with parameters `Params...`; it
    // records where the frame keeps its by-value Python parameters (a
    // reference parameter is owned elsewhere and is not recorded).
    template <typename... Params>
    struct typed_promise : promise_type {
        template <typename... A>
        explicit typed_promise(A &...a) : seen{watch<Params>(a)...} {
            params = seen;
            param_count = sizeof...(Params);
        }
        typed_promise() { params = seen; }
        Async get_return_object();

    private:
        template <typename P, typename A>
        static const nb::object *watch(A &a) {
            if constexpr (!std::is_reference_v<P> &&
                          std::is_base_of_v<nb::object, std::remove_cv_t<P>>)
                return &a;
            else
                return nullptr;
        }
        const nb::object *seen[sizeof...(Params) + 1] = {};
    };

    Async(Async &&other) noexcept : h_(other.h_), p_(other.p_) {
        other.h_ = nullptr;
        other.p_ = nullptr;
    }
    Async &operator=(Async &&) = delete;
    Async(const Async &) = delete;
    ~Async();

    // Hands the frame over; the caller destroys it.
    std::pair<handle_type, promise_type *> release() noexcept {
        auto r = std::make_pair(h_, p_);
        h_ = nullptr;
        p_ = nullptr;
        return r;
    }

private:
    Async(handle_type h, promise_type *p) : h_(h), p_(p) {}
    handle_type h_;
    promise_type *p_;
};

template <typename... Params>
Async Async::typed_promise<Params...>::get_return_object() {
    return Async(std::coroutine_handle<typed_promise>::from_promise(*this), this);
}

}  // namespace common::aio

// Every coroutine returning Async gets a promise that knows its parameters.
template <typename... Params>
struct std::coroutine_traits<common::aio::Async, Params...> {
    using promise_type = common::aio::Async::typed_promise<Params...>;
};

namespace common::aio {

// The Python awaitable that drives `coro`.
nb::object to_python(Async coro);

using Call = std::function<nb::object(nb::args, nb::kwargs)>;
using AsyncCall = std::function<Async(nb::args, nb::kwargs)>;

// A plain callable object with a __dict__ (so __signature__, __doc__,
// __name__ and other attributes can be set on it).
nb::object function(Call body, const std::string &name);

// The same, but each call returns a fresh coroutine of `body`, and
// inspect.iscoroutinefunction says so.
nb::object coroutine_function(AsyncCall body, const std::string &name);

// An object for `async with`: entering awaits `enter()` and gives its result,
// leaving awaits `exit(exc_type, exc, tb)`; a true result suppresses the
// error, as in Python.
nb::object async_context_manager(std::function<Async()> enter,
                                 std::function<Async(nb::object, nb::object, nb::object)> exit);

// Awaitable helpers used often enough to name.
// Raises `exc` (an exception instance) as nb::python_error, keeping its
// traceback, cause and context: re-raising an error caught earlier.
[[noreturn]] void raise_object(nb::handle exc);

nb::object sleep(double seconds);  // asyncio.sleep(seconds)
nb::object running_loop();         // asyncio.get_running_loop()
bool is_cancelled_error(const nb::python_error &e);

}  // namespace common::aio
