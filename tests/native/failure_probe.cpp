// Drives the binding's failure paths that Python code cannot reach, one case per run:
//
//   failure_probe describe            descriptions of Python exceptions, one per line
//   failure_probe type-retry          the exception type refused once, then created
//   failure_probe take                taking the current exception when there is none, a failed
//                                     object creation with an exception pending, a bad_alloc
//   failure_probe ffi-boundary        a failure thrown while converting a failure (aborts)
//   failure_probe cannot-unwind       a failure in a function that cannot unwind (aborts)
//   failure_probe foreign             a foreign exception at a boundary (aborts)
//   failure_probe concurrent-reports  reports from many threads without the interpreter lock
//
// What each case shows on stdout and stderr is checked by tests/test_native_failures.py.

#include "bindings/lumdex/boundary.hpp"
#include "bindings/lumdex/native_panic.hpp"
#include "bindings/lumdex/python_cause.hpp"
#include "failure/failure_message.hpp"
#include "failure/failure_report.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace lumdex;

// ---------------------------------------------------------------------------------------------
// An interpreter allocator that can be told to refuse every request.

std::atomic<bool> refusing{false};
PyMemAllocatorEx original_mem;
PyMemAllocatorEx original_obj;

void* refusing_malloc(void* ctx, std::size_t size) {
    auto* original = static_cast<PyMemAllocatorEx*>(ctx);
    return refusing ? nullptr : original->malloc(original->ctx, size);
}
void* refusing_calloc(void* ctx, std::size_t count, std::size_t size) {
    auto* original = static_cast<PyMemAllocatorEx*>(ctx);
    return refusing ? nullptr : original->calloc(original->ctx, count, size);
}
void* refusing_realloc(void* ctx, void* block, std::size_t size) {
    auto* original = static_cast<PyMemAllocatorEx*>(ctx);
    return refusing ? nullptr : original->realloc(original->ctx, block, size);
}
void refusing_free(void* ctx, void* block) {
    auto* original = static_cast<PyMemAllocatorEx*>(ctx);
    original->free(original->ctx, block);
}

void install_refusing_allocator() {
    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &original_mem);
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &original_obj);
    PyMemAllocatorEx mem{&original_mem, refusing_malloc, refusing_calloc, refusing_realloc,
                         refusing_free};
    PyMemAllocatorEx obj{&original_obj, refusing_malloc, refusing_calloc, refusing_realloc,
                         refusing_free};
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &mem);
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &obj);
}

[[noreturn]] void fail_probe(const char* what) {
    std::fprintf(stdout, "probe failed: %s\n", what);
    if (PyErr_Occurred() != nullptr) {
        PyErr_Print();
    }
    std::fflush(stdout);
    std::exit(2);
}

void print_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

failure::ReadFailure long_failure() {
    std::string text = "the failure being converted: ";
    text.append(300, 'x');
    return failure::ReadFailure(failure::ReadFailure::CompleteText{std::move(text)},
                                std::source_location::current());
}

// ---------------------------------------------------------------------------------------------
// Cases

// Python code that makes the exceptions to describe; `cases` lists (label, exception).
constexpr const char* describe_code = R"(
import io, sys
hooked = []
sys.unraisablehook = lambda u: hooked.append((type(u.exc_value).__name__, u.object))

def raiser():
    raise ValueError('bad\tvalue "q"')
try:
    raiser()
except ValueError as e:
    raised = e

class BadRepr(Exception):
    def __repr__(self):
        raise RuntimeError("no repr")

class Meta(type):
    def __repr__(cls):
        raise RuntimeError("no type repr")
class OddType(Exception, metaclass=Meta):
    pass

class SurrogateRepr(Exception):
    def __repr__(self):
        return "odd \udcff repr"

try:
    raiser()
except ValueError as e:
    unformattable = e
class Broken:
    def __init__(self):
        raise OSError("no buffer")

cases = [
    ("traceback", raised),
    ("none", KeyError("k")),
    ("bad-repr", BadRepr()),
    ("odd-type", OddType()),
    ("surrogate-repr", SurrogateRepr()),
]
)";

void describe() {
    const PyRef main_module(PyImport_AddModuleRef("__main__"));
    PyObject* main_dict = PyModule_GetDict(main_module.get());
    PyRef ran(PyRun_String(describe_code, Py_file_input, main_dict, main_dict));
    if (!ran) {
        fail_probe("describe code");
    }
    auto describe_object = [](PyObject* exception) {
        return binding::PythonExceptionCause(PyRef(Py_NewRef(exception))).describe();
    };
    PyRef cases(PyMapping_GetItemString(main_dict, "cases"));
    for (Py_ssize_t i = 0; cases && i < PyList_GET_SIZE(cases.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(cases.get(), i);
        print_line(std::string(PyUnicode_AsUTF8(PyTuple_GET_ITEM(item, 0))) + " " +
                   describe_object(PyTuple_GET_ITEM(item, 1)));
    }
    // A traceback that cannot be printed: the text buffer cannot be made.
    PyRef patched(PyRun_String("io.StringIO = Broken", Py_single_input, main_dict, main_dict));
    PyRef unformattable(PyMapping_GetItemString(main_dict, "unformattable"));
    if (!patched || !unformattable) {
        fail_probe("patching io");
    }
    print_line("unformattable " + describe_object(unformattable.get()));
    PyRef hooked(PyRun_String("repr([(n, type(o).__name__) for n, o in hooked])", Py_eval_input,
                              main_dict, main_dict));
    if (!hooked) {
        fail_probe("hook record");
    }
    print_line(std::string("hooked ") + PyUnicode_AsUTF8(hooked.get()));
}

void type_retry() {
    install_refusing_allocator();
    refusing = true;
    try {
        (void)binding::failure_exception_type();
        refusing = false;
        fail_probe("the type was created while memory was refused");
    } catch (const failure::ReadFailure& failure) {
        refusing = false;
        print_line("refused " + failure::failure_message(failure));
    }
    PyObject* type = binding::failure_exception_type();
    {
        const PyRef text(PyObject_Repr(type));
        print_line(std::string("created ") + PyUnicode_AsUTF8(text.get()));
    }
    print_line(binding::failure_exception_type() == type ? "same" : "different");
}

void take() {
    const PyRef missing = binding::take_current_exception();
    const PyRef missing_text(PyObject_Repr(missing.get()));
    print_line(std::string("none pending: ") + PyUnicode_AsUTF8(missing_text.get()));

    const PyRef main_module(PyImport_AddModuleRef("__main__"));
    PyObject* main_dict = PyModule_GetDict(main_module.get());
    const PyRef hook(PyRun_String(
        "import sys\nhooked = []\nsys.unraisablehook = lambda u: hooked.append(repr(u.exc_value))",
        Py_file_input, main_dict, main_dict));
    PyObject* result = binding::object_boundary([]() -> PyObject* {
        PyErr_SetString(PyExc_ValueError, "pending");
        binding::fail_null_object();
    });
    const PyRef raised(PyErr_GetRaisedException());
    const PyRef raised_text(raised ? PyObject_Repr(raised.get()) : nullptr);
    const PyRef hooked(PyRun_String("repr(hooked)", Py_eval_input, main_dict, main_dict));
    if (!hook || result != nullptr || !raised_text || !hooked) {
        fail_probe("null object case");
    }
    print_line(std::string("raised: ") + PyUnicode_AsUTF8(raised_text.get()));
    print_line(std::string("hooked: ") + PyUnicode_AsUTF8(hooked.get()));

    // A refusal that no allocator of ours saw: its size is not known.
    result = binding::object_boundary([]() -> PyObject* { throw std::bad_alloc(); });
    const PyRef refused(PyErr_GetRaisedException());
    const PyRef refused_text(refused ? PyObject_Repr(refused.get()) : nullptr);
    if (result != nullptr || !refused_text) {
        fail_probe("unsized refusal");
    }
    print_line(std::string("refused: ") + PyUnicode_AsUTF8(refused_text.get()));
}

// Runs cases that release every reference they take before the interpreter finalizes.
int in_interpreter(void (*cases)()) {
    Py_Initialize();
    cases();
    return Py_FinalizeEx() < 0 ? 1 : 0;
}

// A message that is not UTF-8 cannot become a str, for a reason other than memory.
int ffi_boundary() {
    Py_Initialize();
    (void)binding::failure_exception_type();
    PyRun_SimpleString("import sys\nsys.unraisablehook = lambda u: None");
    PyObject* result = binding::object_boundary([]() -> PyObject* {
        std::string text = "the failure being converted: ";
        text.append(300, 'x');
        text.push_back('\xff');
        throw failure::ReadFailure(failure::ReadFailure::CompleteText{std::move(text)},
                                   std::source_location::current());
    });
    print_line(result == nullptr ? "returned" : "returned a result");
    return 1;
}

// Memory refused by the interpreter while a failure is converted: the report is written, and
// the call ends in the interpreter's own MemoryError, as not even its text can be made.
int refused_conversion() {
    Py_Initialize();
    (void)binding::failure_exception_type();
    install_refusing_allocator();
    PyObject* result = binding::object_boundary([]() -> PyObject* {
        refusing = true;
        throw long_failure();
    });
    refusing = false;
    const PyRef raised(PyErr_GetRaisedException());
    const PyRef raised_text(raised ? PyObject_Repr(raised.get()) : nullptr);
    if (result != nullptr || !raised_text) {
        fail_probe("refused conversion");
    }
    print_line(std::string("raised: ") + PyUnicode_AsUTF8(raised_text.get()));
    return 0;
}

int cannot_unwind() {
    (void)binding::nounwind_boundary([]() -> int { throw long_failure(); });
    print_line("returned");
    return 1;
}

int foreign() {
    Py_Initialize();
    PyObject* result =
        binding::object_boundary([]() -> PyObject* { throw std::runtime_error("not ours"); });
    print_line(result == nullptr ? "returned" : "returned a result");
    return 1;
}

// Without the interpreter lock the report lock is all that keeps reports apart.
int concurrent_reports() {
    constexpr int threads = 8;
    constexpr int reports = 400;
    const std::string long_message(700, 'L');
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go) {
            }
            for (int i = 0; i < reports; ++i) {
                const bool long_one = (i + t) % 2 == 0;
                const failure::ReadFailure failure(
                    failure::ReadFailure::CompleteText{long_one ? long_message : "short\nmessage"},
                    std::source_location::current());
                failure::write_failure_report(failure::failure_message(failure), failure.where(),
                                              failure.trace());
            }
        });
    }
    go = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view name = argc > 1 ? argv[1] : "";
    if (name == "describe") {
        return in_interpreter(describe);
    }
    if (name == "type-retry") {
        return in_interpreter(type_retry);
    }
    if (name == "take") {
        return in_interpreter(take);
    }
    if (name == "ffi-boundary") {
        return ffi_boundary();
    }
    if (name == "refused-conversion") {
        return refused_conversion();
    }
    if (name == "cannot-unwind") {
        return cannot_unwind();
    }
    if (name == "foreign") {
        return foreign();
    }
    if (name == "concurrent-reports") {
        return concurrent_reports();
    }
    std::fprintf(stderr, "unknown case '%s'\n", argv[argc > 1 ? 1 : 0]);
    return 2;
}
