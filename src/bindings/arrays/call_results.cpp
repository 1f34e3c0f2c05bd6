/*
 * Builds the Python objects that two calls return. Two field tables describe struct sequence
 * types, and `read_result` and `info_result` make one object per field and hand them to
 * `result_of`, which fills the fields by position. The order of each list must therefore match its
 * table. A field that could not be made stays null, and the whole result is then null.
 */
#include "bindings/arrays/call_results.hpp"

#include <initializer_list>
#include <iterator>

namespace lumdex::arrays {

namespace {

// The position here is the field's index, so a new field needs its object at the same place in
// `read_result`. The null entry ends the table.
PyStructSequence_Field read_fields[] = {
    {"header", "the header line"},
    {"labels", "every parameter line (list of str)"},
    {"width", "the field width read at; None: the file has no timestep"},
    {"timesteps", "the number of timesteps"},
    {"columns", "the kept parameters' Values, in the selection's order"},
    {"names", "every parameter's name, unique (list of str)"},
    {"units", "every parameter's unit (list of str)"},
    {"threads", "the threads started to read the values (1: the calling thread read them)"},
    {"chunks", "the chunks the values' bytes were cut into for threads (0: none)"},
    {"failure", "what ended a partial read (an exception), or None"},
    {"first_timestep", "the file's index of the first timestep read"},
    {"next_offset", "for a window of a regular file, where the block after it starts, or None"},
    {nullptr, nullptr},
};

// The last number is how many fields show when the result is used as a tuple: 13 entries less the
// end marker give 12, all of them.
PyStructSequence_Desc read_description = {
    "lumdex_arrays._native.ReadResult",
    "What read gives; read its fields by name.",
    read_fields,
    static_cast<int>(std::size(read_fields) - 1),
};

// The order differs from the read table: `timesteps` comes last here.
PyStructSequence_Field info_fields[] = {
    {"header", "the header line"},
    {"labels", "every parameter line (list of str)"},
    {"width", "the width given or told by the first value line, or None"},
    {"names", "every parameter's name, unique (list of str)"},
    {"units", "every parameter's unit (list of str)"},
    {"timesteps", "the timesteps the line feeds tell, no value parsed"},
    {nullptr, nullptr},
};

PyStructSequence_Desc info_description = {
    "lumdex_arrays._native.InfoResult",
    "What info gives; read its fields by name.",
    info_fields,
    static_cast<int>(std::size(info_fields) - 1),
};

// Both branches give a new reference, which the PyRef then owns.
PyRef number_or_none(const std::optional<std::uint32_t>& number) {
    return PyRef(number ? PyLong_FromUnsignedLong(*number) : Py_NewRef(Py_None));
}

// The result of `type` holding `items` in field order (all made, or null with an exception set).
PyObject* result_of(PyObject* type, std::initializer_list<PyRef*> items) {
    // Checked before anything is released, so a failure leaves the items with their owners.
    for (PyRef* item : items) {
        if (!*item) {
            return nullptr;
        }
    }
    PyRef result(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type)));
    if (!result) {
        return nullptr;
    }
    Py_ssize_t index = 0;
    for (PyRef* item : items) {
        // SetItem steals the reference, hence the release. The items, the caller's texts among
        // them, are empty afterwards and cannot serve a second result.
        PyStructSequence_SetItem(result.get(), index++, item->release());
    }
    return result.release();
}

} // namespace

PyObject* make_read_result_type() noexcept {
    return reinterpret_cast<PyObject*>(PyStructSequence_NewType(&read_description));
}

PyObject* make_info_result_type() noexcept {
    return reinterpret_cast<PyObject*>(PyStructSequence_NewType(&info_description));
}

PyObject* read_result(PyObject* type, PyObject* values_type, HeadTexts& texts, Reading& reading) {
    PyRef width = number_or_none(reading.read_width());
    PyRef timesteps(PyLong_FromUnsignedLongLong(reading.timesteps()));
    // Skipped if an earlier object failed, so that it does not run with an exception pending; the
    // null it leaves makes `result_of` fail.
    PyRef columns = width && timesteps ? reading.columns(values_type) : nullptr;
    PyRef threads(PyLong_FromUnsignedLong(reading.threads()));
    PyRef chunks(PyLong_FromUnsignedLongLong(reading.chunks()));
    // Has to be None, not null, when nothing failed, as `result_of` takes null for an error.
    PyRef failure = chunks ? reading.failure() : nullptr;
    PyRef first(PyLong_FromUnsignedLongLong(reading.first_timestep()));
    const std::optional<std::uint64_t> next = reading.next_offset();
    PyRef next_offset(next ? PyLong_FromUnsignedLongLong(*next) : Py_NewRef(Py_None));
    return result_of(type,
                     {&texts.header, &texts.labels, &width, &timesteps, &columns, &texts.names,
                      &texts.units, &threads, &chunks, &failure, &first, &next_offset});
}

PyObject* info_result(PyObject* type, HeadTexts& texts, std::optional<std::uint32_t> width,
                      std::uint64_t timesteps) {
    PyRef width_object = number_or_none(width);
    PyRef count(PyLong_FromUnsignedLongLong(timesteps));
    return result_of(
        type, {&texts.header, &texts.labels, &width_object, &texts.names, &texts.units, &count});
}

} // namespace lumdex::arrays
