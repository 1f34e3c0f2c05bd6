#pragma once
// One reading of a file by `read` or `info`: the source, the phases of the reader with the lock
// released, Python in between.

#include "bindings/arrays/call_session.hpp"
#include "bindings/arrays/failure_conversion.hpp"
#include "bindings/arrays/parameter_names.hpp"
#include "bindings/arrays/sources.hpp"
#include "bindings/py_ref.hpp"
#include "reader/kept_columns.hpp"
#include "reader/read_plot_file.hpp"
#include "reader/threaded_read.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumdex::arrays {

/** Parameter lines a caller has read before, in other files, and the selection it made for
 *  them: a file with the same lines takes that selection without a call into Python, so that
 *  its head and values are read with the lock released once. */
struct KnownLabels {
    std::vector<std::string> labels;
    PyObject* list = nullptr; // the same lines as Python has them (borrowed)
    std::optional<std::vector<std::uint32_t>> selection;
};

/** What a call asks of its reading; the objects are borrowed from the call's arguments. */
struct ReadRequest {
    PyObject* source = nullptr;         // bytes (a path) or a file object
    PyObject* make_error = nullptr;     // see `FailureContext`
    std::optional<std::uint32_t> width; // given, or none to be told by the first value line
    // `read` alone: the values read, and how.
    bool values = false;
    PyObject* select = nullptr; // null: every column, with no call into Python
    PyObject* progress = nullptr;
    std::optional<std::uint64_t> total;
    reader::ThreadChoice threads;
    PyObject* stop = nullptr; // a StopFlag, or null
    std::optional<KnownLabels> known;
    // A failure inside a timestep block keeps the blocks before it, the failure returned.
    bool partial = false;
    // The timesteps kept, as a slice's bounds (negative from the end), when not all of them.
    bool window = false;
    std::optional<std::int64_t> window_start;
    std::optional<std::int64_t> window_stop;
    // Where block `window_start` starts in a regular file, as a read before found it.
    std::optional<std::uint64_t> resume;
};

/** The header, labels, names and units as Python objects. */
struct HeadTexts {
    PyRef header;
    PyRef labels;
    PyRef names;
    PyRef units;
};

class Reading {
public:
    Reading(CallSession& session, FailureContext& context, const ReadRequest& request) noexcept
        : session_(session), context_(context), request_(request) {}

    /** Opens a path, or takes a stream; then the header and parameter lines, their names and
     *  units, and the capacity check for the count (with the columns made when the values are
     *  asked for). The values are read too when no selection is to be made or the known lines
     *  equal the file's (their selection); then `values_read`. All of it runs with the lock
     *  released once: a read among many in other threads waits for the lock as rarely as it
     *  can. */
    void start();

    /** Whether `start` has read the values. */
    [[nodiscard]] bool values_read() const noexcept { return values_read_; }

    [[nodiscard]] std::uint32_t count() const noexcept { return reader_->count(); }

    /** The head's texts, the native copies dropped; false with an exception set. */
    bool take_texts(HeadTexts& texts);

    /** The timesteps the file's line ends tell, no value looked at: its lines after the
     *  parameter lines over the lines of a block. */
    std::uint64_t count_timesteps();

    /** The width given or told by the first value line (none: the file has no timestep); a
     *  first value line that tells none gives none. */
    std::optional<std::uint32_t> width();

    /** The width given, or else told by the first value line, which must tell one when there
     *  is one; then every block, the selected parameters' values kept, in threads as the
     *  request's choice says; then the end of the progress. */
    bool read_values(std::optional<std::vector<std::uint32_t>> selection);

    /** With the lock held, once the values are read: the end of the progress. */
    bool report_end() { return watched_->report_end(); }

    /** The width the values were read at (none: the file has no timestep). */
    [[nodiscard]] std::optional<std::uint32_t> read_width() const noexcept { return width_; }
    [[nodiscard]] std::uint64_t timesteps() const noexcept { return timesteps_; }
    /** The file's index of the first timestep read (0 unless a window was asked for). */
    [[nodiscard]] std::uint64_t first_timestep() const noexcept { return first_timestep_; }
    /** For a window of a regular file, where the block after it starts (none otherwise). */
    [[nodiscard]] std::optional<std::uint64_t> next_offset() const noexcept { return next_offset_; }
    /** The threads started to read the values (1: the calling thread read them), and the chunks
     *  their bytes were cut into (0: none). */
    [[nodiscard]] unsigned threads() const noexcept { return threads_; }
    [[nodiscard]] std::uint64_t chunks() const noexcept { return chunks_; }

    /** For a partial read, the failure that ended the blocks as the package's exception, or
     *  None for a whole file; null with an exception set. */
    PyRef failure();

    /** The kept columns, as Values, in the selection's order. */
    PyRef columns(PyObject* values_type);

private:
    void read_head();
    void select_columns(std::optional<std::vector<std::uint32_t>> selection);
    void read_blocks();
    void read_every_block();
    void read_blocks_at_width();
    void note_width(const failure::ReadFailure& failure);
    void keep_blocks_before(std::uint64_t block);
    void read_window(std::uint32_t width);
    reader::BlockRange window_range();
    std::optional<std::uint64_t> window_offset_; // of the window's first block, when found
    [[nodiscard]] failure::FailurePlace block_head_place(std::uint64_t block) const;
    bool last_unterminated(std::uint64_t size);
    std::optional<std::uint32_t> told_width();
    bool read_in_threads(std::uint32_t width);

    CallSession& session_;
    FailureContext& context_;
    const ReadRequest& request_;
    std::optional<reader::FileSource> file_;
    std::optional<StreamSource> stream_;
    std::unique_ptr<WatchedSource> watched_;
    std::unique_ptr<reader::PlotReader> reader_;
    std::string header_;
    std::vector<std::string> labels_;
    NamesAndUnits named_;
    reader::PlotData data_;
    std::optional<reader::KeptColumns> kept_;
    std::vector<std::uint32_t> order_;
    std::optional<std::uint32_t> width_;
    std::optional<std::uint64_t> first_length_; // of block 0's first value line, when read
    std::uint64_t timesteps_ = 0;
    std::uint64_t first_timestep_ = 0;
    std::optional<std::uint64_t> next_offset_;
    unsigned threads_ = 1;
    std::uint64_t chunks_ = 0;
    const KnownLabels* known_ = nullptr; // the file's lines were these
    bool values_read_ = false;
    std::optional<failure::ReadFailure> failure_; // what ended a partial read
};

/** Runs `body(reading, texts)` on a reading of `request` once its head is read, and turns the
 *  failures into exceptions; `body` returns a new reference or null with an exception set. */
template <class Body>
PyObject* with_reading(const ReadRequest& request, Body&& body) noexcept {
    CallSession session;
    FailureContext context;
    context.make_error = request.make_error;
    // Outside the body: the conversion of a failure still looks at the stream it read.
    Reading reading(session, context, request);
    return converting_failures(session, context, [&]() -> PyObject* {
        reading.start();
        HeadTexts texts;
        if (!reading.take_texts(texts)) {
            return nullptr;
        }
        return body(reading, texts);
    });
}

} // namespace lumdex::arrays
