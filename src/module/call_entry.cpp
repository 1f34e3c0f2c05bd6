/*
 * Joins the steps of one call: bind the arguments, convert them, read the file and convert the
 * result. Both arguments are converted before the read starts, so a bad width raises without the
 * file being touched. Failures come in two forms: a null return with a Python exception set, or a
 * C++ exception that object_boundary handles.
 */
#include "module/call_entry.hpp"

#include "module/argument_binding.hpp"
#include "module/boundary.hpp"
#include "module/result_conversion.hpp"
#include "reader/read_plot_file.hpp"

namespace lumdex::binding {

namespace {

PyObject* read_zandro(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::optional<BoundArguments> bound = bind_arguments(args, nargs, kwnames);
    if (!bound) {
        return nullptr;
    }
    const std::optional<std::string_view> path = convert_file_path(bound->file_path);
    if (!path) {
        return nullptr;
    }
    const std::optional<std::uint32_t> width = convert_n_digits(bound->n_digits);
    if (!width) {
        return nullptr;
    }
    // The path view borrows the bytes of the caller's string, which the arguments keep alive
    // during the call.
    reader::PlotData data = reader::read_plot_file(*path, *width);
    return convert_plot_data(data).release();
}

} // namespace

PyObject* native_read_zandro(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    return object_boundary([&] { return read_zandro(args, nargs, kwnames); });
}

} // namespace lumdex::binding
