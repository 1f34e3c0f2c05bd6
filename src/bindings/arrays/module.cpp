// lumdex_arrays._native: the reader for the lumdex_arrays package. Its functions are private to
// the package, which checks and converts the caller's arguments and makes the exceptions; the
// reading itself runs here, with the interpreter lock released.

#include "bindings/arrays/call_session.hpp"
#include "bindings/arrays/failure_conversion.hpp"
#include "bindings/arrays/parameter_names.hpp"
#include "bindings/arrays/sources.hpp"
#include "bindings/arrays/stop_flag.hpp"
#include "bindings/arrays/values.hpp"
#include "bindings/arrays/workers.hpp"
#include "failure/read_failure.hpp"
#include "reader/kept_columns.hpp"
#include "reader/read_plot_file.hpp"
#include "reader/threaded_read.hpp"
#include "reader/whitespace.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace lumdex::arrays {

namespace {

struct ModuleState {
    PyObject* values_type;
    PyObject* stop_flag_type;
};

ModuleState& state_of(PyObject* module) noexcept {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// ---------------------------------------------------------------------------------------------
// Arguments

bool check_count(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, expected, nargs);
    return false;
}

// None, or an int from `low` to `high`.
bool optional_number(PyObject* value, const char* what, std::uint64_t high,
                     std::optional<std::uint64_t>& out) noexcept {
    if (value == Py_None) {
        out.reset();
        return true;
    }
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None", what);
        return false;
    }
    const unsigned long long number = PyLong_AsUnsignedLongLong(value);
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

// The selection `select` returned: None for every parameter in order, or a tuple of distinct
// indices below `count`.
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
        const long long index = PyLong_Check(item) ? PyLong_AsLongLong(item) : -1;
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

// ---------------------------------------------------------------------------------------------
// Results

PyRef text_object(const std::string& text) {
    // The reader has checked every line as UTF-8.
    return PyRef(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

PyRef list_of_texts(const std::vector<std::string>& texts) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyRef text = text_object(texts[i]);
        if (!text) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
    }
    return list;
}

PyRef number_or_none(const std::optional<std::uint32_t>& number) {
    return PyRef(number ? PyLong_FromUnsignedLong(*number) : Py_NewRef(Py_None));
}

// ---------------------------------------------------------------------------------------------
// One call: the source, the phases of the reader with the lock released, Python in between

// What `read` is to do with the values once the head is read.
struct ValuesRequest {
    std::optional<std::uint32_t> width; // given, or none to be told by the first value line
    std::uint64_t threads = 1;
    std::uint64_t smallest = 0;
};

// Parameter lines a caller has read before, in other files, and the selection it made for
// them: a file with the same lines takes that selection without a call into Python, so that its
// head and values are read with the lock released once.
struct KnownLabels {
    std::vector<std::string> labels;
    PyObject* list = nullptr; // the same lines as Python has them (borrowed)
    std::optional<std::vector<std::uint32_t>> selection;
};

class Reading {
public:
    Reading(CallSession& session, FailureContext& context) : session_(session), context_(context) {}

    /** Opens a path, or takes a stream; then the header and parameter lines, their names and
     *  units, and the capacity check for the count (with the columns made when `columns`).
     *  With `request`, the values are read too when no selection is to be made (`select`
     *  false: every column) or `known` lines equal the file's (their selection); then
     *  `values_read`. All of it runs with the lock released once: a read among many in other
     *  threads waits for the lock as rarely as it can. */
    void start(PyObject* source, PyObject* progress, PyObject* stop,
               std::optional<std::uint64_t> total, bool columns,
               const ValuesRequest* request = nullptr, bool select = true,
               const KnownLabels* known = nullptr) {
        auto head = [&] {
            read_head(columns);
            named_ = names_and_units(labels_);
            if (known != nullptr && !labels_.empty() && labels_ == known->labels) {
                known_ = known;
                labels_ = {};
            }
            if (request != nullptr && (!select || known_ != nullptr)) {
                select_columns(known_ != nullptr ? known_->selection : std::nullopt);
                read_blocks(*request);
                values_read_ = true;
            }
        };
        if (PyBytes_Check(source)) {
            const std::string path(PyBytes_AS_STRING(source),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(source)));
            session_.without_lock([&] {
                context_.opening = true;
                file_.emplace(reader::FileSource::open(path, retry_unless_handler_raised));
                context_.opening = false;
                watched_ = std::make_unique<WatchedSource>(*file_, session_, progress, stop, total);
                head();
            });
            return;
        }
        stream_.emplace(source, session_);
        context_.stream = &*stream_;
        watched_ = std::make_unique<WatchedSource>(*stream_, session_, progress, stop, total);
        session_.without_lock(head);
    }

    /** Whether `start` has read the values. */
    [[nodiscard]] bool values_read() const noexcept { return values_read_; }

    [[nodiscard]] std::uint32_t count() const noexcept { return reader_->count(); }

    /** The header, labels, names (not yet unique) and units as Python objects, the native
     *  copies dropped. */
    bool take_texts(PyRef& header, PyRef& labels, PyRef& names, PyRef& units) {
        header = text_object(header_);
        if (header && known_ != nullptr) {
            labels = PyRef(Py_NewRef(known_->list));
        } else {
            labels = header ? list_of_texts(labels_) : nullptr;
        }
        labels_ = {};
        names = labels ? list_of_texts(named_.names) : nullptr;
        units = names ? list_of_texts(named_.units) : nullptr;
        named_ = {};
        return units != nullptr;
    }

    /** The width given or told by the first value line (none: the file has no timestep); a
     *  first value line that tells none gives none. */
    std::optional<std::uint32_t> width(std::optional<std::uint32_t> given) {
        if (given) {
            return given;
        }
        return session_.without_lock([&]() -> std::optional<std::uint32_t> {
            try {
                return told_width();
            } catch (const failure::ReadFailure&) {
                // Only what Python raised, or a stream's failure, ends a look at the header.
                if (session_.raised() || (stream_ && stream_->failed())) {
                    throw;
                }
                return std::nullopt;
            }
        });
    }

    /** The width given, or else told by the first value line, which must tell one when there
     *  is one; then every block, the selected parameters' values kept, in up to `threads`
     *  threads for a regular file of at least `smallest` bytes; then the end of the
     *  progress. */
    bool read_values(std::optional<std::vector<std::uint32_t>> selection,
                     const ValuesRequest& request) {
        select_columns(std::move(selection));
        session_.without_lock([&] { read_blocks(request); });
        return report_end();
    }

    /** With the lock held, once the values are read: the end of the progress. */
    bool report_end() { return watched_->report_end(); }

    /** The width the values were read at (none: the file has no timestep). */
    [[nodiscard]] std::optional<std::uint32_t> read_width() const noexcept { return width_; }
    [[nodiscard]] std::uint64_t timesteps() const noexcept { return timesteps_; }

    /** The kept columns, as Values, in the selection's order. */
    PyRef columns(PyObject* values_type) {
        const std::size_t size = kept_ ? kept_->columns().size() : order_.size();
        PyRef list(PyList_New(static_cast<Py_ssize_t>(size)));
        if (!list) {
            return nullptr;
        }
        for (std::size_t i = 0; i < size; ++i) {
            reader::Column& column = kept_ ? kept_->columns()[i] : column_of(order_[i]);
            PyRef values = make_values(values_type, column);
            if (!values) {
                return nullptr;
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), values.release());
        }
        return list;
    }

private:
    // Without the lock: the header and parameter lines.
    void read_head(bool columns) {
        reader_ = std::make_unique<reader::PlotReader>(
            *watched_, reader::PlotReader::Options{.print_count_error = false});
        const std::uint32_t count = reader_->read_header(&header_);
        // A count that the capacity check refuses gets no labels: that failure is certain.
        const bool kept = std::uint64_t{count} - 1 <= reader::max_column_table_entries;
        reader_->read_parameter_lines(kept ? &labels_ : nullptr);
        if (columns || !kept) {
            data_ = reader_->make_plot_data();
        }
    }

    void select_columns(std::optional<std::vector<std::uint32_t>> selection) {
        const std::uint32_t count = this->count();
        if (selection && selection->size() < count) {
            kept_.emplace(std::move(*selection), count);
        } else if (selection) {
            order_ = std::move(*selection);
        } else {
            order_.resize(count);
            for (std::uint32_t p = 0; p < count; ++p) {
                order_[p] = p;
            }
        }
    }

    // Without the lock: the width, and every block.
    void read_blocks(const ValuesRequest& request) {
        width_ = request.width ? request.width : told_width();
        if (!width_) {
            return;
        }
        if (const auto read = read_in_threads(*width_, request.threads, request.smallest)) {
            timesteps_ = *read;
            return;
        }
        timesteps_ = reader_->read_blocks(*width_, data_, kept_ ? &*kept_ : nullptr);
    }

    // Without the lock: the width the first value line tells, if there is one.
    std::optional<std::uint32_t> told_width() {
        const std::optional<std::uint64_t> length = reader_->read_first_value_line();
        return length ? std::optional(reader::told_width(count(), *length)) : std::nullopt;
    }

    // The blocks read by threads, or nothing when the file is not one for them: not a regular
    // file (a FIFO, a stream), smaller than `smallest`, or a file whose size says less than
    // the reader has already read (as some system files do).
    std::optional<std::uint64_t> read_in_threads(std::uint32_t width, std::uint64_t threads,
                                                 std::uint64_t smallest) {
        if (threads < 2 || !file_ || reader_->ended()) {
            return std::nullopt;
        }
        const std::optional<std::uint64_t> size = file_->regular_size();
        if (!size || *size < smallest || *size < reader_->blocks_start()) {
            return std::nullopt;
        }
        const reader::ThreadedRead read{
            .source = &*file_,
            .start = reader_->blocks_start(),
            .end = *size,
            .count = count(),
            .width = width,
            .threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, UINT32_MAX)),
        };
        return reader::read_blocks_in_threads(read, data_, kept_ ? &*kept_ : nullptr, *watched_);
    }

    reader::Column& column_of(std::uint32_t parameter) {
        return parameter == 0 ? data_.first_column : data_.other_columns[parameter - 1];
    }

    CallSession& session_;
    FailureContext& context_;
    std::optional<reader::FileSource> file_;
    std::optional<StreamSource> stream_;
    std::unique_ptr<WatchedSource> watched_;
    std::unique_ptr<reader::PlotReader> reader_;
    std::string header_;
    std::vector<std::string> labels_;
    NamesAndUnits named_; // of the labels, names not yet unique
    reader::PlotData data_;
    std::optional<reader::KeptColumns> kept_;
    std::vector<std::uint32_t> order_;
    std::optional<std::uint32_t> width_;
    std::uint64_t timesteps_ = 0;
    const KnownLabels* known_ = nullptr; // the file's lines were these
    bool values_read_ = false;
};

// ---------------------------------------------------------------------------------------------
// Entries

// None, or (labels, selection): a list of str and what `select` returned for it.
bool known_labels_of(PyObject* value, std::optional<KnownLabels>& out) {
    if (value == Py_None) {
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
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "known labels must be str");
            }
            return false;
        }
        known.labels.emplace_back(utf8, static_cast<std::size_t>(length));
    }
    if (!selection_of(PyTuple_GET_ITEM(value, 1), static_cast<std::uint32_t>(size),
                      known.selection)) {
        return false;
    }
    out = std::move(known);
    return true;
}

// read(source, width, select, progress, total, make_error, threads, smallest, stop, known)
//   -> (header, labels, width, timesteps, columns, names, units)
// `select(labels, names, units)` gives the columns to keep; names are not yet unique.
PyObject* read_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!check_count("read", nargs, 10)) {
        return nullptr;
    }
    std::optional<std::uint64_t> given_width;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> threads;
    std::optional<std::uint64_t> smallest;
    PyObject* select = nullptr;
    PyObject* progress = nullptr;
    PyObject* make_error = nullptr;
    if (!optional_number(args[1], "width", 0xFFFFFFFFULL, given_width) ||
        !optional_callable(args[2], "select", select) ||
        !optional_callable(args[3], "progress", progress) ||
        !optional_number(args[4], "total", UINT64_MAX, total) ||
        !optional_callable(args[5], "make_error", make_error) || make_error == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "make_error must be callable");
        }
        return nullptr;
    }
    if (!optional_number(args[6], "threads", UINT64_MAX, threads) ||
        !optional_number(args[7], "smallest", UINT64_MAX, smallest)) {
        return nullptr;
    }
    if (!threads || *threads == 0 || !smallest) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1, smallest an int");
        return nullptr;
    }
    PyObject* const stop = args[8] == Py_None ? nullptr : args[8];
    if (stop != nullptr && !PyObject_TypeCheck(stop, reinterpret_cast<PyTypeObject*>(
                                                         state_of(module).stop_flag_type))) {
        PyErr_SetString(PyExc_TypeError, "stop must be a StopFlag or None");
        return nullptr;
    }
    std::optional<KnownLabels> known;
    try {
        if (!known_labels_of(args[9], known)) {
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    const ValuesRequest request{
        .width = given_width
                     ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*given_width))
                     : std::nullopt,
        .threads = *threads,
        .smallest = *smallest,
    };
    CallSession session;
    FailureContext context{make_error};
    // Outside the body: the conversion of a failure still looks at the stream it read.
    Reading reading(session, context);
    return converting_failures(session, context, [&]() -> PyObject* {
        reading.start(args[0], progress, stop, total, true, &request, select != nullptr,
                      known ? &*known : nullptr);
        PyRef header;
        PyRef labels;
        PyRef names;
        PyRef units;
        if (!reading.take_texts(header, labels, names, units)) {
            return nullptr;
        }
        if (reading.values_read()) {
            if (!reading.report_end()) {
                return nullptr;
            }
        } else {
            std::optional<std::vector<std::uint32_t>> selection;
            if (select != nullptr) {
                PyObject* const arguments[] = {labels.get(), names.get(), units.get()};
                PyRef selected(python_code(
                    [&] { return PyObject_Vectorcall(select, arguments, 3, nullptr); }));
                if (!selected || !selection_of(selected.get(), reading.count(), selection)) {
                    return nullptr;
                }
            }
            if (!reading.read_values(std::move(selection), request)) {
                return nullptr;
            }
        }
        PyRef width_object = number_or_none(reading.read_width());
        PyRef timesteps(PyLong_FromUnsignedLongLong(reading.timesteps()));
        PyRef columns = reading.columns(state_of(module).values_type);
        if (!width_object || !timesteps || !columns) {
            return nullptr;
        }
        return PyTuple_Pack(7, header.get(), labels.get(), width_object.get(), timesteps.get(),
                            columns.get(), names.get(), units.get());
    });
}

// info(source, width, make_error) -> (header, labels, width, names, units)
PyObject* info_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!check_count("info", nargs, 3)) {
        return nullptr;
    }
    std::optional<std::uint64_t> given_width;
    PyObject* make_error = nullptr;
    if (!optional_number(args[1], "width", 0xFFFFFFFFULL, given_width) ||
        !optional_callable(args[2], "make_error", make_error) || make_error == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "make_error must be callable");
        }
        return nullptr;
    }
    CallSession session;
    FailureContext context{make_error};
    // Outside the body: the conversion of a failure still looks at the stream it read.
    Reading reading(session, context);
    return converting_failures(session, context, [&]() -> PyObject* {
        reading.start(args[0], nullptr, nullptr, std::nullopt, false);
        PyRef header;
        PyRef labels;
        PyRef names;
        PyRef units;
        if (!reading.take_texts(header, labels, names, units)) {
            return nullptr;
        }
        const std::optional<std::uint32_t> width = reading.width(
            given_width ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*given_width))
                        : std::nullopt);
        PyRef width_object = number_or_none(width);
        if (!width_object) {
            return nullptr;
        }
        return PyTuple_Pack(5, header.get(), labels.get(), width_object.get(), names.get(),
                            units.get());
    });
}

// ---------------------------------------------------------------------------------------------
// Definitions

PyMethodDef methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_entry)), METH_FASTCALL,
     "read(source, width, select, progress, total, make_error, threads, smallest, stop, known) "
     "-> (header, labels, width, timesteps, columns, names, units)"},
    {"info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(info_entry)), METH_FASTCALL,
     "info(source, width, make_error) -> (header, labels, width, names, units)"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) noexcept {
    PyObject* type = make_values_type(module);
    if (type == nullptr) {
        return -1;
    }
    state_of(module).values_type = type;
    if (PyModule_AddObjectRef(module, "Values", type) != 0) {
        return -1;
    }
    type = make_stop_flag_type(module);
    if (type == nullptr) {
        return -1;
    }
    state_of(module).stop_flag_type = type;
    if (PyModule_AddObjectRef(module, "StopFlag", type) != 0) {
        return -1;
    }
    const PyRef workers(make_workers_type(module));
    return workers ? PyModule_AddObjectRef(module, "Workers", workers.get()) : -1;
}

int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    Py_VISIT(state_of(module).values_type);
    Py_VISIT(state_of(module).stop_flag_type);
    return 0;
}

int clear(PyObject* module) noexcept {
    Py_CLEAR(state_of(module).values_type);
    Py_CLEAR(state_of(module).stop_flag_type);
    return 0;
}

void free_module(void* module) noexcept { clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "lumdex_arrays._native",
    "The reader of lumdex_arrays; private to the package.",
    sizeof(ModuleState),
    methods,
    slots,
    traverse,
    clear,
    free_module,
};

} // namespace

} // namespace lumdex::arrays

// NOLINTNEXTLINE(bugprone-reserved-identifier): the interpreter looks for this name.
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&lumdex::arrays::definition); }
