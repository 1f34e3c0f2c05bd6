/*
 * Turns the keyword arguments of two Python calls into the fields of a `ReadRequest`. Each binder
 * sets local slots to their defaults, lets `bind_keywords` overwrite the ones given, then passes
 * the slots to small converters that check type and range. The first converter to fail sets a
 * Python exception and returns false, and the binder stops there, so the request may be partly
 * filled after a failure. The callables are stored as borrowed pointers, so the caller's arguments
 * must outlive their use.
 */
#include "bindings/arrays/call_arguments.hpp"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <utility>

namespace lumdex::arrays {

namespace {

// The slot's starting value tells the kind of keyword: null marks a required one, and an object
// such as Py_None is the default.
struct Keyword {
    const char* name;
    PyObject** slot; // keeps its default unless the keyword is given
};

// Keywords only; none given twice, which the interpreter refuses before the call.
bool bind_keywords(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   std::initializer_list<Keyword> keywords) noexcept {
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", function);
        return false;
    }
    // In the vectorcall convention keyword values follow the positional ones in `args`. With no
    // positional arguments allowed, `args[i]` is the value of the name at `i`; a null `kwnames`
    // means no keywords at all.
    const Py_ssize_t given = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < given; ++i) {
        PyObject* const name = PyTuple_GET_ITEM(kwnames, i);
        const auto found = std::find_if(keywords.begin(), keywords.end(), [&](const Keyword& k) {
            return PyUnicode_EqualToUTF8(name, k.name) != 0;
        });
        if (found == keywords.end()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", function,
                         name);
            return false;
        }
        *found->slot = args[i];
    }
    // Runs after the given values are stored, so a slot still null was required and left out. The
    // first one in list order is reported.
    for (const Keyword& keyword : keywords) {
        if (*keyword.slot == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required keyword argument '%s'", function,
                         keyword.name);
            return false;
        }
    }
    return true;
}

// None, or an int from 0 to `high`.
bool optional_number(PyObject* value, const char* what, std::uint64_t high,
                     std::optional<std::uint64_t>& out) noexcept {
    if (value == Py_None) {
        out.reset();
        return true;
    }
    // A bool is an int to Python, so True passes here as 1.
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None", what);
        return false;
    }
    const unsigned long long number = PyLong_AsUnsignedLongLong(value);
    // The largest 64-bit value equals the error marker, so only a pending exception tells them
    // apart: 2**64 - 1 goes on to the range test, while -1 and 2**64 raise OverflowError, replaced
    // here by a ValueError.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s is out of range", what);
        return false;
    }
    if (number > high) {
        PyErr_Format(PyExc_ValueError, "%s is out of range", what);
        return false;
    }
    out = number;
    return true;
}

// None, or an int of 64 bits.
bool optional_bound(PyObject* value, std::optional<std::int64_t>& out) noexcept {
    if (value == Py_None) {
        out.reset();
        return true;
    }
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "window bounds must be ints or None");
        return false;
    }
    const long long number = PyLong_AsLongLong(value);
    // -1 is a valid bound as well as the error marker, hence the second test.
    if (number == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "a window bound is out of range");
        return false;
    }
    out = number;
    return true;
}

// None, or a `(start, stop)` tuple of bounds.
bool window_of(PyObject* value, ReadRequest& request) noexcept {
    if (value == Py_None) {
        return true;
    }
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
        PyErr_SetString(PyExc_TypeError, "window must be a (start, stop) tuple or None");
        return false;
    }
    // Set before the bounds are converted, so (None, None) still counts as a window, with both
    // bounds empty. A None window leaves the request's fields as they were.
    request.window = true;
    return optional_bound(PyTuple_GET_ITEM(value, 0), request.window_start) &&
           optional_bound(PyTuple_GET_ITEM(value, 1), request.window_stop);
}

// None, or an int of at least 1; one beyond 64 bits counts as the largest.
bool optional_count(PyObject* value, const char* what, std::optional<std::uint64_t>& out) noexcept {
    if (value == Py_None) {
        out.reset();
        return true;
    }
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None", what);
        return false;
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    // On overflow the call returns -1 without an exception and puts the sign in `overflow`. So
    // -2**70 is refused by its sign, 0 by the second test, and 2**70 passes on to become
    // UINT64_MAX.
    if (overflow < 0 || (overflow == 0 && number < 1)) {
        PyErr_Format(PyExc_ValueError, "%s must be at least 1", what);
        return false;
    }
    out = overflow > 0 ? UINT64_MAX : static_cast<std::uint64_t>(number);
    return true;
}

// Null in `out` stands for None. No reference is taken.
bool optional_callable(PyObject* value, const char* what, PyObject*& out) noexcept {
    if (value == Py_None) {
        out = nullptr;
        return true;
    }
    if (!PyCallable_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be callable or None", what);
        return false;
    }
    out = value;
    return true;
}

// None is refused too, as it is not callable.
bool required_callable(PyObject* value, const char* what, PyObject*& out) noexcept {
    if (!PyCallable_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be callable", what);
        return false;
    }
    out = value;
    return true;
}

// The limit of UINT32_MAX makes the narrowing cast lossless: 4294967295 is kept and 4294967296
// refused. A width of 0 passes.
bool width_of(PyObject* value, std::optional<std::uint32_t>& out) noexcept {
    std::optional<std::uint64_t> width;
    if (!optional_number(value, "width", UINT32_MAX, width)) {
        return false;
    }
    out = width ? std::optional(static_cast<std::uint32_t>(*width)) : std::nullopt;
    return true;
}

// None, or (labels, selection): a list of str and what `select` returned for it.
bool known_labels_of(PyObject* value, std::optional<KnownLabels>& out) {
    if (value == Py_None) {
        out.reset();
        return true;
    }
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2 ||
        !PyList_Check(PyTuple_GET_ITEM(value, 0))) {
        PyErr_SetString(PyExc_TypeError, "known must be None or a tuple (labels, selection)");
        return false;
    }
    PyObject* const list = PyTuple_GET_ITEM(value, 0);
    KnownLabels known;
    known.list = list;
    const Py_ssize_t size = PyList_GET_SIZE(list);
    known.labels.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* const item = PyList_GET_ITEM(list, i);
        Py_ssize_t length = 0;
        const char* const utf8 =
            PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &length) : nullptr;
        if (utf8 == nullptr) {
            // A non-str item gives null with no exception set, so one is raised here. A str that
            // cannot be encoded, such as one with a lone surrogate, already has its own exception,
            // which is kept.
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "known labels must be str");
            }
            return false;
        }
        // The explicit length keeps a label whole even if it contains a NUL character.
        known.labels.emplace_back(utf8, static_cast<std::size_t>(length));
    }
    // The indices are checked against this list's own size: with three labels, 0 to 2 are
    // accepted.
    if (!selection_of(PyTuple_GET_ITEM(value, 1), static_cast<std::uint32_t>(size),
                      known.selection)) {
        return false;
    }
    // Assigned last, so a failure above leaves `out` untouched.
    out = std::move(known);
    return true;
}

} // namespace

// Keeps the tuple's order. With a `count` of 4, (2, 0) gives {2, 0}, while (2, 2) fails at the
// second item and (4,) at the first. An empty tuple gives an empty vector, which is distinct from
// None. The vectors may throw std::bad_alloc, which the caller has to catch.
bool selection_of(PyObject* value, std::uint32_t count,
                  std::optional<std::vector<std::uint32_t>>& out) {
    if (value == Py_None) {
        out.reset();
        return true;
    }
    if (!PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "select must return a tuple of indices or None");
        return false;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(value);
    std::vector<std::uint32_t> selected;
    selected.reserve(static_cast<std::size_t>(size));
    std::vector<bool> seen(count, false);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* const item = PyTuple_GET_ITEM(value, i);
        // A non-int and an int beyond 64 bits both end up as -1, so the one test below refuses
        // them along with negative indices. The overflow also leaves an exception, cleared before
        // the ValueError is set.
        const long long index = PyLong_Check(item) ? PyLong_AsLongLong(item) : -1;
        // The range tests must come first, since `seen` has just `count` entries.
        if (index < 0 || index >= count || seen[static_cast<std::size_t>(index)]) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "select must return distinct indices in range");
            return false;
        }
        seen[static_cast<std::size_t>(index)] = true;
        selected.push_back(static_cast<std::uint32_t>(index));
    }
    out = std::move(selected);
    return true;
}

// The two slots that start as null are the required keywords; the others start as the default used
// when the caller leaves them out.
bool bind_read(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* stop_flag_type,
               ReadRequest& request) noexcept {
    PyObject* source = nullptr;
    PyObject* make_error = nullptr;
    PyObject* width = Py_None;
    PyObject* select = Py_None;
    PyObject* progress = Py_None;
    PyObject* total = Py_None;
    PyObject* threads = Py_None;
    PyObject* cpus = Py_None;
    PyObject* stop = Py_None;
    PyObject* known = Py_None;
    PyObject* partial = Py_False;
    PyObject* window = Py_None;
    PyObject* resume = Py_None;
    if (!bind_keywords("read", args, nargs, kwnames,
                       {{"source", &source},
                        {"make_error", &make_error},
                        {"width", &width},
                        {"select", &select},
                        {"progress", &progress},
                        {"total", &total},
                        {"threads", &threads},
                        {"cpus", &cpus},
                        {"stop", &stop},
                        {"known", &known},
                        {"partial", &partial},
                        {"window", &window},
                        {"resume", &resume}})) {
        return false;
    }
    // A path is bytes; anything else is taken for a file object.
    request.source = source;
    std::optional<std::uint64_t> asked;
    std::optional<std::uint64_t> cores;
    if (!required_callable(make_error, "make_error", request.make_error) ||
        !width_of(width, request.width) || !optional_callable(select, "select", request.select) ||
        !optional_callable(progress, "progress", request.progress) ||
        !optional_number(total, "total", UINT64_MAX, request.total) ||
        !optional_count(threads, "threads", asked) || !optional_count(cpus, "cpus", cores)) {
        return false;
    }
    // `asked` is passed on still optional, so the choice can tell None from a number; `cpus` left
    // as None counts as 1.
    request.threads = reader::choose_threads(asked, cores.value_or(1));
    // The cast is unchecked, so `stop_flag_type` must be a type object. Instances of subclasses
    // are accepted.
    if (stop != Py_None &&
        !PyObject_TypeCheck(stop, reinterpret_cast<PyTypeObject*>(stop_flag_type))) {
        PyErr_SetString(PyExc_TypeError, "stop must be a StopFlag or None");
        return false;
    }
    request.stop = stop == Py_None ? nullptr : stop;
    // Ints such as 0 and 1 are refused, so the comparison with Py_True below decides between
    // exactly two objects.
    if (!PyBool_Check(partial)) {
        PyErr_SetString(PyExc_TypeError, "partial must be a bool");
        return false;
    }
    request.partial = partial == Py_True;
    if (!window_of(window, request) ||
        !optional_number(resume, "resume", UINT64_MAX, request.resume)) {
        return false;
    }
    // `bind_info` does not touch this field.
    request.values = true;
    // This function is noexcept, so a std::bad_alloc from building the labels or the selection
    // would end the process if it left here; it becomes a MemoryError instead.
    try {
        return known_labels_of(known, request.known);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

// Sets just the source, the error callable and the width; the request's other fields keep what
// they held.
bool bind_info(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               ReadRequest& request) noexcept {
    PyObject* source = nullptr;
    PyObject* make_error = nullptr;
    PyObject* width = Py_None;
    if (!bind_keywords("info", args, nargs, kwnames,
                       {{"source", &source}, {"make_error", &make_error}, {"width", &width}})) {
        return false;
    }
    request.source = source;
    return required_callable(make_error, "make_error", request.make_error) &&
           width_of(width, request.width);
}

} // namespace lumdex::arrays
