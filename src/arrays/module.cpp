// lumdex_arrays._native: the reader for the lumdex_arrays package. Its functions are private to
// the package, which checks and converts the caller's arguments and makes the exceptions; the
// reading itself runs here, with the interpreter lock released.

#include "arrays/call_session.hpp"
#include "arrays/failure_conversion.hpp"
#include "arrays/sources.hpp"
#include "arrays/values.hpp"
#include "reader/kept_columns.hpp"
#include "reader/read_plot_file.hpp"
#include "reader/threaded_read.hpp"
#include "reader/whitespace.hpp"
#include "report/read_failure.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumdex::arrays {

namespace {

// One per module object: a strong reference to the Values type, set by exec_module and dropped by
// clear. read_entry hands it to Reading::columns, so the type is found through the module and not
// through a global.
struct ModuleState {
    PyObject* values_type;
};

ModuleState& state_of(PyObject* module) noexcept {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// ---------------------------------------------------------------------------------------------
// Arguments

bool check_count(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    // A METH_FASTCALL function gets its arguments as a bare array, so nothing else has compared
    // their number with what the entry reads. Each entry calls this before it touches args.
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
        // None is a valid answer and leaves `out` empty; a caller that needs a number has to test
        // for that itself, as read_entry does for `threads` and `smallest`.
        out.reset();
        return true;
    }
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None", what);
        return false;
    }
    const unsigned long long number = PyLong_AsUnsignedLongLong(value);
    // The conversion returns the largest unsigned value both for a failure and for that very
    // number, so only a pending exception tells them apart. With `high` at UINT64_MAX,
    // 18446744073709551615 is accepted, while -1 and 2**64 fail here.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        // The OverflowError gives way to the same ValueError that a number above `high` gets, so
        // the caller sees one kind of exception for each number that does not fit.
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

// `out` is a borrowed reference, good for as long as the caller's arguments are, which is the
// length of the call. None gives nullptr and counts as success, with no exception set.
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
    // None and a tuple of every index in order lead to the same columns, but only None leaves
    // `out` empty.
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
    // One flag for each parameter finds a repeated index in a single pass, without sorting, since
    // the order of the tuple is the order of the result.
    std::vector<bool> seen(count, false);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* const item = PyTuple_GET_ITEM(value, i);
        // An item that is no int becomes -1, and so does an int too large for long long, so one
        // range test refuses them along with real negatives. With a count of 3, (2, 0) passes,
        // while (3,), (0, 0) and ("a",) are refused.
        const long long index = PyLong_Check(item) ? PyLong_AsLongLong(item) : -1;
        if (index < 0 || index >= count || seen[static_cast<std::size_t>(index)]) {
            // A failed conversion may have left an OverflowError pending; it is dropped so that
            // the ValueError is the one exception raised.
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "select must return distinct indices in range");
            return false;
        }
        seen[static_cast<std::size_t>(index)] = true;
        selected.push_back(static_cast<std::uint32_t>(index));
    }
    // `out` is set only once every item has passed, so a refused tuple leaves it as it was. An
    // empty tuple gives an empty selection, which is not the same as none.
    out = std::move(selected);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Results

PyRef text_object(const std::string& text) {
    // The reader has checked every line as UTF-8.
    return PyRef(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// Builds the list with the lock held. A nullptr result means that an exception is set.
PyRef list_of_texts(const std::vector<std::string>& texts) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyRef text = text_object(texts[i]);
        if (!text) {
            // The list is dropped with some slots still unfilled, which a list from PyList_New
            // allows for.
            return nullptr;
        }
        // The macro steals the reference, so the PyRef has to let go of it here; otherwise the
        // text would be dropped twice.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
    }
    return list;
}

// Both branches give a reference of their own, None included, so the PyRef may drop either. Only
// the number can fail, and then the result is null with an exception set.
PyRef number_or_none(const std::optional<std::uint32_t>& number) {
    return PyRef(number ? PyLong_FromUnsignedLong(*number) : Py_NewRef(Py_None));
}

// ---------------------------------------------------------------------------------------------
// One call: the source, the phases of the reader with the lock released, Python in between

class Reading {
public:
    // Both are kept by reference, so the entries declare the session and the context before the
    // Reading, which is then destroyed first.
    Reading(CallSession& session, FailureContext& context) : session_(session), context_(context) {}

    /** Opens a path, or takes a stream; then the header and parameter lines, and the capacity
     *  check for the count (with the columns made when `columns`). */
    void start(PyObject* source, PyObject* progress, std::optional<std::uint64_t> total,
               bool columns) {
        // A bytes object is a path and anything else is taken as a stream. The path is copied into
        // a std::string, so the code that runs without the lock touches no Python object for it.
        if (PyBytes_Check(source)) {
            const std::string path(PyBytes_AS_STRING(source),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(source)));
            // The flag stands only while the file is being opened. If open throws, the line that
            // resets it is skipped, and the conversion of the failure finds it still set.
            context_.opening = true;
            file_.emplace(session_.without_lock(
                [&] { return reader::FileSource::open(path, retry_unless_handler_raised); }));
            context_.opening = false;
            watched_ = std::make_unique<WatchedSource>(*file_, session_, progress, total);
        } else {
            stream_.emplace(source, session_);
            // The context now points into this object, so the Reading must stay where it is and
            // outlive the conversion. The entries see to that by declaring it outside the body
            // they pass.
            context_.stream = &*stream_;
            watched_ = std::make_unique<WatchedSource>(*stream_, session_, progress, total);
        }
        // The reader draws its bytes through the watched source and not from the file or stream
        // directly, so the same source that was given the progress callable sees the reads.
        reader_ = std::make_unique<reader::PlotReader>(
            *watched_, reader::PlotReader::Options{.print_count_error = false});
        session_.without_lock([&] {
            // The difference is taken in 64 bits: one column is the first and count - 1 are the
            // others, so a count of 5 is tested as 4. A count of 0 would wrap to a huge number and
            // be refused, not slip through.
            const std::uint32_t count = reader_->read_header(&header_);
            // A count that the capacity check refuses gets no labels: that failure is certain.
            const bool kept = std::uint64_t{count} - 1 <= reader::max_column_table_entries;
            reader_->read_parameter_lines(kept ? &labels_ : nullptr);
            // A refused count reaches make_plot_data even when the caller wants no columns,
            // because that call is what raises the failure. Otherwise info would return with the
            // labels missing.
            if (columns || !kept) {
                data_ = reader_->make_plot_data();
            }
        });
    }

    // Meaningful only after start, which creates the reader and reads the header; before that
    // reader_ is null.
    [[nodiscard]] std::uint32_t count() const noexcept { return reader_->count(); }

    /** The header and labels as Python objects, the native copies dropped. */
    bool take_texts(PyRef& header, PyRef& labels) {
        // Called after start and with the lock held, as it makes Python objects. If the header
        // fails, the labels are not tried, so the first exception stays the one that is set.
        header = text_object(header_);
        labels = header ? list_of_texts(labels_) : nullptr;
        // The labels can be many, and the Python list now holds them, so their memory is given
        // back before the values are read.
        labels_ = {};
        return labels != nullptr;
    }

    /** The width given or told by the first value line (none: the file has no timestep);
     *  without `strict`, a first value line that tells none gives none. */
    std::optional<std::uint32_t> width(std::optional<std::uint32_t> given, bool strict) {
        // A given width wins outright, and the first value line is then not looked at here.
        if (given) {
            return given;
        }
        return session_.without_lock([&]() -> std::optional<std::uint32_t> {
            if (strict) {
                // A strict call lets the failure of a bad line out to converting_failures, which
                // ends the call. An empty length means that the file has no value line, hence no
                // width either.
                const std::optional<std::uint64_t> length = reader_->read_first_value_line();
                return length ? std::optional(reader::told_width(count(), *length)) : std::nullopt;
            }
            try {
                const std::optional<std::uint64_t> length = reader_->read_first_value_line();
                return length ? std::optional(reader::told_width(count(), *length)) : std::nullopt;
            } catch (const report::ReadFailure&) {
                // Only what Python raised, or a stream's failure, ends a look at the header.
                if (session_.raised() || (stream_ && stream_->failed())) {
                    // Swallowing this one would return a result while an exception from Python,
                    // such as one from a signal handler, was still kept in the session.
                    throw;
                }
                return std::nullopt;
            }
        });
    }

    /** Every block, the selected parameters' values kept, in up to `threads` threads for a
     *  regular file of at least `smallest` bytes; then the end of the progress. */
    bool read_values(std::optional<std::uint32_t> width,
                     std::optional<std::vector<std::uint32_t>> selection, std::uint64_t threads,
                     std::uint64_t smallest) {
        // The local hides the member function of the same name, hence the this->.
        const std::uint32_t count = this->count();
        if (selection && selection->size() < count) {
            // Fewer indices than parameters: only those columns are kept, and kept_ takes the
            // place of order_ from here on.
            kept_.emplace(std::move(*selection), count);
        } else if (selection) {
            // The indices are distinct and below the count, so as many of them as parameters must
            // be a permutation. Every column is then read as usual and only the order of the
            // output changes: with 3 parameters, (2, 0, 1) gives the third, first and second
            // column.
            order_ = std::move(*selection);
        } else {
            order_.resize(count);
            for (std::uint32_t p = 0; p < count; ++p) {
                order_[p] = p;
            }
        }
        // No width means no timestep, so no block is read and timesteps_ stays 0; columns still
        // returns one entry for each wanted parameter.
        if (width) {
            timesteps_ = session_.without_lock([&] {
                // An empty result says that the file was not one for threads, and the reader then
                // goes on by itself from where it stands. A failure inside the threads is thrown
                // and does not lead to a second try.
                if (const auto read = read_in_threads(*width, threads, smallest)) {
                    return *read;
                }
                return reader_->read_blocks(*width, data_, kept_ ? &*kept_ : nullptr);
            });
        }
        // Runs with the lock held again, after the last block. False ends the call, and the entry
        // then returns nullptr.
        return watched_->report_end();
    }

    // Stays 0 until read_values has run with a width.
    [[nodiscard]] std::uint64_t timesteps() const noexcept { return timesteps_; }

    /** The kept columns, as Values, in the selection's order. */
    PyRef columns(PyObject* values_type) {
        // In kept_ the columns already stand in the selection's order, so index i is used as it
        // is; without it, order_ maps the i-th place of the result to a parameter.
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
    // The blocks read by threads, or nothing when the file is not one for them: not a regular
    // file (a FIFO, a stream), smaller than `smallest`, or a file whose size says less than
    // the reader has already read (as some system files do).
    std::optional<std::uint64_t> read_in_threads(std::uint32_t width, std::uint64_t threads,
                                                 std::uint64_t smallest) {
        // One thread gains nothing over the plain reader, a stream has no file_ to be read at
        // several places at once, and a reader that has ended has no blocks left.
        if (threads < 2 || !file_ || reader_->ended()) {
            return std::nullopt;
        }
        const std::optional<std::uint64_t> size = file_->regular_size();
        // The last test also keeps the range handed to the threads from ending before it starts.
        // With `smallest` at 0, a regular file of any size may be read in threads.
        if (!size || *size < smallest || *size < reader_->blocks_start()) {
            return std::nullopt;
        }
        // The thread count is capped before it is narrowed: 4294967296 would otherwise be cut to
        // 0. The end is the size found just above, so the threads work on a fixed range of bytes.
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

    // Parameter 0 has a column of its own and the others follow one place lower, so parameter 3 is
    // other_columns[2]. Used only when kept_ is empty.
    reader::Column& column_of(std::uint32_t parameter) {
        return parameter == 0 ? data_.first_column : data_.other_columns[parameter - 1];
    }

    CallSession& session_;
    FailureContext& context_;
    // At most one of file_ and stream_ is set. Members are destroyed from the last to the first,
    // so the reader goes before the watched source it reads through, and that one before the file
    // or stream beneath it.
    std::optional<reader::FileSource> file_;
    std::optional<StreamSource> stream_;
    std::unique_ptr<WatchedSource> watched_;
    std::unique_ptr<reader::PlotReader> reader_;
    std::string header_;
    std::vector<std::string> labels_;
    reader::PlotData data_;
    // Set only for a selection smaller than the count; order_ is then left empty. The two are
    // never both in use.
    std::optional<reader::KeptColumns> kept_;
    std::vector<std::uint32_t> order_;
    std::uint64_t timesteps_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Entries

// read(source, width, select, progress, total, make_error, threads, smallest)
//   -> (header, labels, width, timesteps, columns)
PyObject* read_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!check_count("read", nargs, 8)) {
        return nullptr;
    }
    std::optional<std::uint64_t> given_width;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> threads;
    std::optional<std::uint64_t> smallest;
    PyObject* select = nullptr;
    PyObject* progress = nullptr;
    PyObject* make_error = nullptr;
    // The upper bound on the width makes the later cast to 32 bits exact.
    if (!optional_number(args[1], "width", 0xFFFFFFFFULL, given_width) ||
        !optional_callable(args[2], "select", select) ||
        !optional_callable(args[3], "progress", progress) ||
        !optional_number(args[4], "total", UINT64_MAX, total) ||
        !optional_callable(args[5], "make_error", make_error) || make_error == nullptr) {
        // None for make_error passes optional_callable as a null pointer without an exception, so
        // one has to be set here; in the other cases the helper has already set its own.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "make_error must be callable");
        }
        return nullptr;
    }
    if (!optional_number(args[6], "threads", UINT64_MAX, threads) ||
        !optional_number(args[7], "smallest", UINT64_MAX, smallest)) {
        return nullptr;
    }
    // None passes the number check but is no use for either of these. A `smallest` of 0 is
    // allowed.
    if (!threads || *threads == 0 || !smallest) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1, smallest an int");
        return nullptr;
    }
    // Made only after the arguments have passed, and destroyed last, after the reading and the
    // context. While it lives, the retry policy finds it through the thread.
    CallSession session;
    FailureContext context{make_error};
    // Outside the body: the conversion of a failure still looks at the stream it read.
    Reading reading(session, context);
    return converting_failures(session, context, [&]() -> PyObject* {
        // From here the order is fixed, since each step uses what the one before has read: header
        // and labels, selection, width, blocks, then columns.
        reading.start(args[0], progress, total, true);
        PyRef header;
        PyRef labels;
        if (!reading.take_texts(header, labels)) {
            return nullptr;
        }
        std::optional<std::vector<std::uint32_t>> selection;
        if (select != nullptr) {
            // select is called with the lock held, between two phases of the reader. It gets the
            // very list that is returned below, so a change it makes to that list shows in the
            // result.
            PyRef selected(PyObject_CallOneArg(select, labels.get()));
            if (!selected || !selection_of(selected.get(), reading.count(), selection)) {
                return nullptr;
            }
        }
        // Asked for after select, so an exception from select ends the call before the first value
        // line is read.
        const std::optional<std::uint32_t> width = reading.width(
            given_width ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*given_width))
                        : std::nullopt,
            true);
        if (!reading.read_values(width, std::move(selection), *threads, *smallest)) {
            return nullptr;
        }
        // The width is None in the result when the file has no timestep and none was given.
        PyRef width_object = number_or_none(width);
        PyRef timesteps(PyLong_FromUnsignedLongLong(reading.timesteps()));
        PyRef columns = reading.columns(state_of(module).values_type);
        if (!width_object || !timesteps || !columns) {
            return nullptr;
        }
        // PyTuple_Pack takes references of its own, so the PyRefs can drop theirs as usual. If it
        // fails, its nullptr is passed on with the exception set.
        return PyTuple_Pack(5, header.get(), labels.get(), width_object.get(), timesteps.get(),
                            columns.get());
    });
}

// info(source, width, make_error) -> (header, labels, width)
PyObject* info_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!check_count("info", nargs, 3)) {
        return nullptr;
    }
    std::optional<std::uint64_t> given_width;
    PyObject* make_error = nullptr;
    if (!optional_number(args[1], "width", 0xFFFFFFFFULL, given_width) ||
        !optional_callable(args[2], "make_error", make_error) || make_error == nullptr) {
        // As in read_entry, a None for make_error has passed the helper without setting an
        // exception.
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
        // No progress, no total and no columns: only the header part of the source is wanted.
        reading.start(args[0], nullptr, std::nullopt, false);
        PyRef header;
        PyRef labels;
        if (!reading.take_texts(header, labels)) {
            return nullptr;
        }
        // Not strict, so a first value line that cannot be read costs only the width, and the
        // header and labels are still returned.
        const std::optional<std::uint32_t> width = reading.width(
            given_width ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*given_width))
                        : std::nullopt,
            false);
        PyRef width_object = number_or_none(width);
        if (!width_object) {
            return nullptr;
        }
        return PyTuple_Pack(3, header.get(), labels.get(), width_object.get());
    });
}

// tokens(text) -> list of the text's words, split at the reader's white space
PyObject* tokens_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!check_count("tokens", nargs, 1)) {
        return nullptr;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "tokens() takes a str");
        return nullptr;
    }
    Py_ssize_t size = 0;
    // The bytes belong to the str object, which the caller keeps alive for the whole call, so they
    // are not copied. A str with a lone surrogate has no UTF-8 form and fails here with an
    // exception set.
    const char* utf8 = PyUnicode_AsUTF8AndSize(args[0], &size);
    if (utf8 == nullptr) {
        return nullptr;
    }
    CallSession session;
    FailureContext context;
    return converting_failures(session, context, [&]() -> PyObject* {
        const reader::TokenList tokens =
            reader::split_tokens(std::string_view(utf8, static_cast<std::size_t>(size)));
        PyRef list(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
        if (!list) {
            return nullptr;
        }
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            PyObject* token = PyUnicode_DecodeUTF8(
                tokens[i].data(), static_cast<Py_ssize_t>(tokens[i].size()), nullptr);
            if (token == nullptr) {
                // The list is dropped by its PyRef together with the tokens already in it.
                return nullptr;
            }
            // Steals the new reference, so the plain pointer needs no PyRef.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), token);
        }
        return list.release();
    });
}

// ---------------------------------------------------------------------------------------------
// Definitions

PyMethodDef methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_entry)), METH_FASTCALL,
     "read(source, width, select, progress, total, make_error, threads, smallest) -> "
     "(header, labels, width, timesteps, columns)"},
    {"info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(info_entry)), METH_FASTCALL,
     "info(source, width, make_error) -> (header, labels, width)"},
    {"tokens", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tokens_entry)),
     METH_FASTCALL, "tokens(text) -> the words of text, split at the reader's white space"},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object that is made. A result other than 0 makes the import fail with
// the exception that is set.
int exec_module(PyObject* module) noexcept {
    PyObject* type = make_values_type(module);
    if (type == nullptr) {
        return -1;
    }
    // Stored before the type is added to the module: the state then owns the reference from
    // make_values_type, and clear drops it even if the next call fails. PyModule_AddObjectRef
    // takes its own reference.
    state_of(module).values_type = type;
    return PyModule_AddObjectRef(module, "Values", type);
}

// Shows the garbage collector the reference kept in the state, which it could not find by itself,
// so a cycle through the type can be collected.
int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    Py_VISIT(state_of(module).values_type);
    return 0;
}

// Py_CLEAR sets the pointer to null, so it does no harm when the collector calls this first and
// free_module calls it again.
int clear(PyObject* module) noexcept {
    Py_CLEAR(state_of(module).values_type);
    return 0;
}

// Covers a module that goes away without the collector having cleared it.
void free_module(void* module) noexcept { clear(static_cast<PyObject*>(module)); }

// The second slot says that the module does not rely on the interpreter lock to guard its own
// data; a free-threaded interpreter would otherwise turn the lock on at import. New global state
// that can change would have to keep that true.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size asks the interpreter for a ModuleState in each module object, which state_of reads. The
// definition itself is shared and holds nothing that belongs to one module.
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
