#include "bindings/arrays/reading.hpp"

#include "bindings/arrays/values.hpp"
#include "failure/read_failure.hpp"
#include "reader/block_window.hpp"

#include <algorithm>
#include <utility>

namespace lumdex::arrays {

namespace {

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

} // namespace

void Reading::start() {
    auto head = [&] {
        read_head();
        named_ = names_and_units(labels_);
        const KnownLabels* const known = request_.known ? &*request_.known : nullptr;
        if (known != nullptr && !labels_.empty() && labels_ == known->labels) {
            known_ = known;
            labels_ = {};
        }
        if (request_.values && (request_.select == nullptr || known_ != nullptr)) {
            select_columns(known_ != nullptr ? known_->selection : std::nullopt);
            read_blocks();
            values_read_ = true;
        }
    };
    PyObject* const source = request_.source;
    if (const std::optional<platform::SystemPath> path = system_path_of(source)) {
        session_.without_lock([&] {
            context_.opening = true;
            file_.emplace(reader::FileSource::open(*path, retry_unless_handler_raised));
            context_.opening = false;
            watched_ = std::make_unique<WatchedSource>(*file_, session_, request_.progress,
                                                       request_.stop, request_.total);
            head();
        });
        return;
    }
    stream_.emplace(source, session_);
    context_.stream = &*stream_;
    watched_ = std::make_unique<WatchedSource>(*stream_, session_, request_.progress, request_.stop,
                                               request_.total);
    session_.without_lock(head);
}

bool Reading::take_texts(HeadTexts& texts) {
    texts.header = text_object(header_);
    if (texts.header && known_ != nullptr) {
        texts.labels = PyRef(Py_NewRef(known_->list));
    } else if (texts.header) {
        texts.labels = list_of_texts(labels_);
    }
    labels_ = {};
    texts.names = texts.labels ? list_of_texts(named_.names) : nullptr;
    texts.units = texts.names ? list_of_texts(named_.units) : nullptr;
    named_ = {};
    return texts.units != nullptr;
}

std::optional<std::uint32_t> Reading::width() {
    if (request_.width) {
        return request_.width;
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

std::uint64_t Reading::count_timesteps() {
    return session_.without_lock([&] {
        const std::uint64_t per = reader::lines_per_block(count());
        if (file_) {
            if (const std::optional<std::uint64_t> size = file_->regular_size()) {
                return reader::count_lines(*file_, reader_->blocks_start(), *size,
                                           block_head_place(0)) /
                       per;
            }
        }
        return reader_->count_block_lines() / per;
    });
}

bool Reading::read_values(std::optional<std::vector<std::uint32_t>> selection) {
    select_columns(std::move(selection));
    session_.without_lock([&] { read_blocks(); });
    return report_end();
}

PyRef Reading::columns(PyObject* values_type) {
    const std::size_t size = kept_ ? kept_->columns().size() : order_.size();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < size; ++i) {
        reader::Column& column = kept_ ? kept_->columns()[i] : data_.column(order_[i]);
        PyRef values = make_values(values_type, column);
        if (!values) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), values.release());
    }
    return list;
}

// Without the lock: the header and parameter lines.
void Reading::read_head() {
    reader_ = std::make_unique<reader::PlotReader>(
        *watched_, reader::PlotReader::Options{.print_count_error = false});
    const std::uint32_t count = reader_->read_header(&header_);
    // A count that the capacity check refuses gets no labels: that failure is certain.
    const bool kept = std::uint64_t{count} - 1 <= reader::max_column_table_entries;
    reader_->read_parameter_lines(kept ? &labels_ : nullptr);
    if (request_.values || !kept) {
        data_ = reader_->make_plot_data();
    }
}

void Reading::select_columns(std::optional<std::vector<std::uint32_t>> selection) {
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

// Without the lock: the blocks; for a partial read, those before a failure in one.
void Reading::read_blocks() {
    if (!request_.partial) {
        return read_every_block();
    }
    try {
        read_every_block();
    } catch (const failure::ReadFailure& failure) {
        const std::optional<std::uint64_t> block = failure.place().timestep;
        if (!block || session_.raised()) {
            throw;
        }
        keep_blocks_before(*block > first_timestep_ ? *block - first_timestep_ : 0);
        failure_.emplace(failure);
    }
}

// The values of blocks from `block` (counted from the first read) on dropped: a failed block leaves
// some columns a value longer than the others. Drained blocks all lie before it.
void Reading::keep_blocks_before(std::uint64_t block) {
    std::uint64_t drained = 0;
    if (kept_ && !kept_->columns().empty()) {
        drained = kept_->columns()[0].size();
    }
    const std::size_t left = static_cast<std::size_t>(block - drained);
    for (std::uint32_t p = 0; p < count(); ++p) {
        reader::Column& column = data_.column(p);
        column.resize_in_room(std::min(column.size(), left));
    }
    if (kept_) {
        kept_->drain(data_);
    }
    timesteps_ = block;
}

PyRef Reading::failure() {
    if (!failure_) {
        return PyRef(Py_NewRef(Py_None));
    }
    return read_failure_error(session_, context_, *failure_);
}

// Without the lock: the width, and every block. A width given is checked against the first
// value line's length only when the blocks fail there: a note then names the width it tells.
void Reading::read_every_block() {
    if (!request_.width) {
        return read_blocks_at_width();
    }
    first_length_ = reader_->read_first_value_line();
    try {
        read_blocks_at_width();
    } catch (const failure::ReadFailure& failure) {
        note_width(failure);
        throw;
    }
}

void Reading::note_width(const failure::ReadFailure& failure) {
    const failure::FailurePlace& place = failure.place();
    const std::uint64_t line = block_head_place(0).line.value_or(0) + 1;
    if (!first_length_ || !request_.width || place.timestep != 0 || place.line != line) {
        return;
    }
    const std::uint64_t length = *first_length_;
    const std::uint32_t given = *request_.width;
    const std::uint64_t fields = std::min<std::uint32_t>(count(), 10);
    if (length == 0 || length % fields != 0 || length / fields == given) {
        return;
    }
    context_.note = "line " + std::to_string(line) + " is " + std::to_string(length) +
                    " bytes for " + std::to_string(fields) +
                    " fields, which suggests width=" + std::to_string(length / fields) + ", not " +
                    std::to_string(given);
}

void Reading::read_blocks_at_width() {
    width_ = request_.width ? request_.width : told_width();
    if (width_ && request_.window) {
        return read_window(*width_);
    }
    if (!width_ || read_in_threads(*width_)) {
        return;
    }
    timesteps_ = reader_->read_blocks(*width_, data_, kept_ ? &*kept_ : nullptr);
}

// Without the lock: the blocks of the window asked for. In a regular file the blocks before it
// are found by counting line feeds in large reads; a stream's are passed over line by line.
void Reading::read_window(std::uint32_t width) {
    const reader::BlockRange range = window_range();
    first_timestep_ = range.first;
    reader::BlockDrain* const drain = kept_ ? &*kept_ : nullptr;
    const bool regular = file_ && file_->regular_size();
    if (range.first == 0 || range.most == 0 || !regular) {
        timesteps_ = reader_->read_block_window(width, range, data_, drain);
        if (regular) {
            next_offset_ = reader_->consumed();
        }
        return;
    }
    std::optional<std::uint64_t> offset = request_.resume ? request_.resume : window_offset_;
    if (!offset) {
        offset = reader::offset_after_line_feeds(*file_, reader_->blocks_start(),
                                                 range.first * reader::lines_per_block(count()),
                                                 block_head_place(range.first));
    }
    if (!offset) {
        timesteps_ = reader_->read_block_window(width, {range.first, 0}, data_, drain);
        next_offset_ = file_->regular_size();
        return;
    }
    reader::OffsetSource source(*file_, *offset);
    WatchedSource watched(source, session_, request_.progress, request_.stop, request_.total);
    std::uint64_t consumed = 0;
    timesteps_ = reader::read_block_run(watched, count(), width, 0, range, data_, drain, &consumed);
    next_offset_ = *offset + consumed;
}

// The window as blocks: negative bounds count from the end, which the file's lines tell.
reader::BlockRange Reading::window_range() {
    const std::optional<std::int64_t> start = request_.window_start;
    const std::optional<std::int64_t> stop = request_.window_stop;
    if ((!start || *start >= 0) && (!stop || *stop >= 0)) {
        const std::uint64_t first = start ? static_cast<std::uint64_t>(*start) : 0;
        if (!stop) {
            return {first, UINT64_MAX};
        }
        const auto end = static_cast<std::uint64_t>(*stop);
        return {first, end > first ? end - first : 0};
    }
    // The package lets negative bounds through for regular files alone.
    const std::optional<std::uint64_t> regular = file_ ? file_->regular_size() : std::nullopt;
    if (!regular) {
        return {0, 0};
    }
    const std::uint64_t size = *regular;
    const reader::ThreadChoice& choice = request_.threads;
    const std::uint64_t lines =
        reader::count_lines_in_threads(*file_, reader_->blocks_start(), size,
                                       choice.threads_for(size), *watched_, block_head_place(0));
    const auto n = static_cast<std::int64_t>(lines / reader::lines_per_block(count()));
    const auto bound = [n](std::optional<std::int64_t> given, std::int64_t otherwise) {
        if (!given) {
            return otherwise;
        }
        return *given < 0 ? std::max<std::int64_t>(n + *given, 0) : std::min(*given, n);
    };
    const std::int64_t first = bound(start, 0);
    const std::int64_t end = bound(stop, n);
    // A window near the end is found from the end: the line feeds of its blocks alone. The
    // last line, when it has no line feed, is one line but none of them.
    const std::uint64_t feeds = lines - (last_unterminated(size) ? 1 : 0);
    const std::uint64_t feeds_before =
        static_cast<std::uint64_t>(first) * reader::lines_per_block(count());
    if (first > 0 && first < n && feeds_before <= feeds && feeds - feeds_before < feeds_before) {
        window_offset_ = reader::offset_after_line_feeds_from_end(
            *file_, reader_->blocks_start(), size, feeds, feeds_before, block_head_place(first));
    }
    return {static_cast<std::uint64_t>(first),
            end > first ? static_cast<std::uint64_t>(end - first) : 0};
}

bool Reading::last_unterminated(std::uint64_t size) {
    char last = '\n';
    if (!file_ || size == 0 || size <= reader_->blocks_start()) {
        return false;
    }
    const auto read = file_->read_at(&last, 1, size - 1);
    return read && read.value() == 1 && last != '\n';
}

failure::FailurePlace Reading::block_head_place(std::uint64_t block) const {
    return {std::uint64_t{count()} + 2 + block * reader::lines_per_block(count()), block,
            std::nullopt};
}

// Without the lock: the width the first value line tells, if there is one.
std::optional<std::uint32_t> Reading::told_width() {
    const std::optional<std::uint64_t> length = reader_->read_first_value_line();
    return length ? std::optional(reader::told_width(count(), *length)) : std::nullopt;
}

// The blocks read by threads; false when the file is not one for them: not a regular file (a
// FIFO, a stream), one the choice gives one thread for its size, or a file whose size says less
// than the reader has already read (as some system files do).
bool Reading::read_in_threads(std::uint32_t width) {
    const reader::ThreadChoice& choice = request_.threads;
    // A partial read keeps the blocks before its failure, which one thread reads in order.
    if (choice.threads < 2 || !file_ || reader_->ended() || request_.partial) {
        return false;
    }
    const std::optional<std::uint64_t> size = file_->regular_size();
    if (!size || choice.threads_for(*size) < 2 || *size < reader_->blocks_start()) {
        return false;
    }
    const reader::ThreadedRead read{
        .source = &*file_,
        .start = reader_->blocks_start(),
        .end = *size,
        .count = count(),
        .width = width,
        .threads = choice.threads_for(*size),
    };
    const std::optional<reader::ThreadedOutcome> outcome =
        reader::read_blocks_in_threads(read, data_, kept_ ? &*kept_ : nullptr, *watched_);
    if (!outcome) {
        return false;
    }
    timesteps_ = outcome->blocks;
    threads_ = std::max(outcome->threads, 1U);
    chunks_ = outcome->chunks;
    return true;
}

} // namespace lumdex::arrays
