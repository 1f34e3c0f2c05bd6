#include "reader/threaded_read.hpp"

#include "failure/read_failure.hpp"
#include "platform/platform.hpp"
#include "reader/line_feeds.hpp"
#include "reader/read_plot_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

namespace lumdex::reader {

namespace {

// The count reads a chunk this much at a time.
constexpr std::size_t count_bytes = std::size_t{1} << 20;
// More chunks than threads, and none large, so that a thread held back by the machine, or one
// that takes the last chunk, holds the others back little.
constexpr std::uint64_t chunks_a_thread = 4;
constexpr std::uint64_t largest_chunk = std::uint64_t{2} << 20;
// A thread's own columns between drains: small enough to stay in its cache.
constexpr std::size_t local_bytes = std::size_t{256} << 10;

constexpr std::size_t no_chunk = SIZE_MAX;

// What one thread of the team reads in, made before the team starts, so that the thread
// allocates nothing on the way of a read that goes well: the allocator would reserve an arena
// of address space for each thread that does (64 MiB with glibc), and a process under a limit
// on it would then have its read refused at some thread counts and not at others.
struct Workspace {
    std::unique_ptr<char[]> bytes; // the count's reads and the chunks' pieces, `count_bytes`
    RunStorage run;
    PlotData local; // a block of every parameter, `local_bytes` in all, between drains

    /** For `count` parameters; throws what a refused allocation throws. */
    explicit Workspace(std::uint32_t count)
        : bytes(new char[count_bytes]), run(count), local(local_columns(count)) {}

private:
    static PlotData local_columns(std::uint32_t count) {
        const std::size_t drain_at = blocks_within(count, local_bytes);
        PlotData local;
        local.other_columns = ColumnTable(count - 1);
        local.first_column.allocate_exactly(drain_at);
        for (Column& column : local.other_columns) {
            column.allocate_exactly(drain_at);
        }
        return local;
    }
};

[[noreturn]] void interrupted() {
    failure::fail("Failed to read line!", platform::IoError::os(EINTR));
}

// A run of the team that did not finish: the watch ended it, or the process is a forked child.
[[noreturn]] void run_ended(const ThreadTeam& team) {
    if (team.lost()) {
        throw ThreadsLost{};
    }
    interrupted();
}

// Both passes go over the blocks' bytes, so the team's count of bytes done is twice the
// progress, which starts where the blocks do.
class BlockBytesWatch final : public ReadWatch {
public:
    BlockBytesWatch(ReadWatch& inner, std::uint64_t start) noexcept
        : inner_(inner), start_(start) {}

    bool check(std::uint64_t done) noexcept override { return inner_.check(start_ + done / 2); }

    [[nodiscard]] std::uint64_t report_due() const noexcept override {
        const std::uint64_t due = inner_.report_due();
        if (due <= start_) {
            return 0;
        }
        return due - start_ > UINT64_MAX / 2 ? UINT64_MAX : 2 * (due - start_);
    }

private:
    ReadWatch& inner_;
    std::uint64_t start_;
};

struct Chunk {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    // What the count saw.
    std::uint64_t line_feeds = 0;
    std::uint64_t end = 0; // where its reads ended: `to`, or the file's end, or a failed read
    int error = 0;         // the code of the read that failed at `end`, or 0
    bool ends_line = true; // its last byte read is a line feed (or it read none)
    // Its blocks, as the count says: those whose head line follows one of its line feeds (or
    // starts the blocks, for the first chunk).
    std::uint64_t first_block = 0;
    std::uint64_t blocks = 0;
    std::uint64_t skip = 0; // line ends from `from` to the first block's head line
    // How reading them ended, when not with all of them.
    std::exception_ptr failure;
    std::optional<std::uint64_t> short_at; // the file ended where this block would start
};

// A chunk's bytes for the line reader, from `from` to `end`, where the count found the file's
// end (or a read that failed: it fails there again), read at their offsets a piece at a time:
// the line reader asks for 8 KiB, and a system call for each would cost a tenth of the read.
// A read that the team ends, or that a failure earlier in the file has made moot, fails at
// once.
class ChunkSource final : public ByteSource {
public:
    static constexpr std::size_t largest_piece = std::size_t{128} << 10;

    /** Pieces of `piece_bytes` (at most `largest_piece`) read into `piece`. */
    ChunkSource(PositionalSource& source, std::uint64_t from, std::uint64_t end, int end_error,
                ThreadTeam& team, const std::atomic<std::size_t>& first_ended, std::size_t index,
                char* piece, std::size_t piece_bytes) noexcept
        : source_(source), at_(from), end_(end), end_error_(end_error), team_(team),
          first_ended_(first_ended), index_(index), piece_bytes_(piece_bytes), piece_(piece) {}

    Result<std::size_t, int> read(char* buffer, std::size_t size) noexcept override {
        if (taken_ == held_) {
            if (team_.stopping() || index_ > first_ended_.load(std::memory_order_relaxed)) {
                return failed(EINTR);
            }
            if (at_ >= end_) {
                if (end_error_ != 0) {
                    return failed(end_error_);
                }
                return std::size_t{0};
            }
            const auto asked =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes_, end_ - at_));
            const auto got = source_.read_at(piece_, asked, at_);
            if (!got) {
                return got;
            }
            at_ += got.value();
            team_.advance(got.value());
            held_ = got.value();
            taken_ = 0;
        }
        const std::size_t n = std::min(size, held_ - taken_);
        std::memcpy(buffer, piece_ + taken_, n);
        taken_ += n;
        return n;
    }

private:
    PositionalSource& source_;
    std::uint64_t at_;
    std::uint64_t end_;
    int end_error_;
    ThreadTeam& team_;
    const std::atomic<std::size_t>& first_ended_;
    std::size_t index_;
    std::size_t piece_bytes_;
    char* piece_;
    std::size_t held_ = 0;  // bytes in the piece
    std::size_t taken_ = 0; // of them, handed out
};

// Empties a thread's own columns into the final ones, from the chunk's first block on.
class ChunkDrain final : public BlockDrain {
public:
    ChunkDrain(const std::vector<float*>& targets, const std::vector<std::uint32_t>* selected,
               std::uint64_t first, std::size_t at) noexcept
        : BlockDrain(at), targets_(targets), selected_(selected),
          first_(static_cast<std::size_t>(first)) {}

    void drain(PlotData& data) override {
        const std::size_t size = data.first_column.size();
        if (size == 0) {
            return;
        }
        for (std::size_t j = 0; j < targets_.size(); ++j) {
            const Column& from = data.column(selected_ != nullptr ? (*selected_)[j] : j);
            std::memcpy(targets_[j] + first_ + written_, from.data(), size * sizeof(float));
        }
        written_ += size;
        data.first_column.resize_in_room(0);
        for (Column& column : data.other_columns) {
            column.resize_in_room(0);
        }
    }

private:
    const std::vector<float*>& targets_;
    const std::vector<std::uint32_t>* selected_;
    std::size_t first_;
    std::size_t written_ = 0;
};

class ThreadedBlocks {
public:
    ThreadedBlocks(const ThreadedRead& read, PlotData& data, KeptColumns* kept, ThreadTeam& team,
                   std::vector<Workspace>& workspaces, ReadWatch& watch)
        : read_(read), data_(data), kept_(kept), team_(team), workspaces_(workspaces),
          watch_(watch), per_block_(lines_per_block(read.count)) {}

    std::uint64_t run(std::uint64_t chunk_bytes) {
        const std::uint64_t body = read_.end - read_.start;
        try {
            chunks_.resize(static_cast<std::size_t>((body + chunk_bytes - 1) / chunk_bytes));
        } catch (const std::bad_alloc&) {
            return read_in_one_run();
        }
        for (std::size_t i = 0; i < chunks_.size(); ++i) {
            chunks_[i].from = read_.start + i * chunk_bytes;
            chunks_[i].to = std::min(read_.end, chunks_[i].from + chunk_bytes);
        }
        auto count = [this](std::size_t i, std::size_t thread) noexcept {
            count_chunk(chunks_[i], workspaces_[thread].bytes.get());
        };
        if (!team_.run(chunks_.size(), count, watch_)) {
            run_ended(team_);
        }
        const std::uint64_t blocks = plan();
        if (!allocate(blocks)) {
            return read_in_one_run();
        }
        auto populate = [this, blocks](std::size_t i, std::size_t /*thread*/) noexcept {
            populate_share(i, blocks);
        };
        if (!team_.run(team_.size(), populate, watch_)) {
            interrupted();
        }
        auto read_chunk = [this](std::size_t i, std::size_t thread) noexcept {
            read_blocks_of(i, workspaces_[thread]);
        };
        if (!team_.run(last_ + 1, read_chunk, watch_)) {
            run_ended(team_);
        }
        return finish(blocks);
    }

private:
    void count_chunk(Chunk& chunk, char* buffer) noexcept {
        chunk.end = chunk.from;
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(count_bytes, chunk.to - chunk.from));
        std::uint64_t line_feeds = 0;
        while (chunk.end < chunk.to && !team_.stopping()) {
            const auto asked =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.to - chunk.end));
            const auto got = read_.source->read_at(buffer, asked, chunk.end);
            if (!got) {
                chunk.error = got.error();
                break;
            }
            if (got.value() == 0) {
                break;
            }
            line_feeds += reader::count_line_feeds(buffer, got.value());
            chunk.ends_line = buffer[got.value() - 1] == '\n';
            chunk.end += got.value();
            team_.advance(got.value());
        }
        chunk.line_feeds = line_feeds;
    }

    // The blocks of each chunk, from the line feeds counted up to the file's end, where the
    // first chunk that read less than its bytes stopped: the chunks after it hold nothing.
    // Line n after the first starts behind the n-th line feed, so it is the line of the chunk
    // that holds that line feed; a line without a line feed at the end, or the one a failed
    // read cuts, counts too. The number of blocks: those whose head line is there.
    std::uint64_t plan() {
        last_ = 0;
        while (last_ + 1 < chunks_.size() && chunks_[last_].end == chunks_[last_].to &&
               chunks_[last_].error == 0) {
            ++last_;
        }
        const Chunk& ending = chunks_[last_];
        end_ = ending.end;
        end_error_ = ending.error;
        std::uint64_t line_feeds = 0;
        bool ends_line = true;
        for (std::size_t i = 0; i <= last_; ++i) {
            line_feeds += chunks_[i].line_feeds;
            if (chunks_[i].end > chunks_[i].from) {
                ends_line = chunks_[i].ends_line;
            }
        }
        const std::uint64_t lines = line_feeds + (!ends_line || end_error_ != 0 ? 1 : 0);
        std::uint64_t before = 0; // line feeds before the chunk
        for (std::size_t i = 0; i <= last_; ++i) {
            Chunk& chunk = chunks_[i];
            const std::uint64_t low = i == 0 ? 0 : before + 1;
            const std::uint64_t high = std::min(before + chunk.line_feeds, lines - 1);
            const std::uint64_t head = (low + per_block_ - 1) / per_block_ * per_block_;
            if (lines != 0 && head <= high) {
                chunk.first_block = head / per_block_;
                chunk.blocks = (high - head) / per_block_ + 1;
                chunk.skip = head - before;
                if (i == 0) {
                    chunk.skip = 0;
                }
            }
            before += chunk.line_feeds;
        }
        return (lines + per_block_ - 1) / per_block_;
    }

    // The final columns, each of `blocks` values; false when memory for them was refused.
    bool allocate(std::uint64_t blocks) {
        if (blocks > SIZE_MAX) {
            return false;
        }
        try {
            if (kept_ != nullptr) {
                targets_.reserve(kept_->columns().size());
                for (Column& column : kept_->columns()) {
                    column.allocate_exactly(static_cast<std::size_t>(blocks));
                    targets_.push_back(column.data());
                }
            } else {
                targets_.reserve(data_.other_columns.size() + 1);
                data_.first_column.allocate_exactly(static_cast<std::size_t>(blocks));
                targets_.push_back(data_.first_column.data());
                for (Column& column : data_.other_columns) {
                    column.allocate_exactly(static_cast<std::size_t>(blocks));
                    targets_.push_back(column.data());
                }
            }
        } catch (const failure::AllocationFailure&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // The final columns' pages, made present by each thread for its share: the columns laid
    // end to end and cut in as many ranges as there are threads. Faulted in by the drains
    // instead, every thread would touch every column's pages at once, all of them waiting for
    // the same page-table locks.
    void populate_share(std::size_t index, std::uint64_t blocks) noexcept {
        const std::uint64_t column_bytes = blocks * sizeof(float);
        const std::uint64_t total = column_bytes * targets_.size();
        const std::uint64_t shares = team_.size();
        std::uint64_t at = total / shares * index + total % shares * index / shares;
        const std::uint64_t to =
            total / shares * (index + 1) + total % shares * (index + 1) / shares;
        while (at < to && !team_.stopping()) {
            const std::uint64_t column = at / column_bytes;
            const std::uint64_t within = at % column_bytes;
            const std::uint64_t bytes = std::min(column_bytes - within, to - at);
            platform::populate_pages(reinterpret_cast<char*>(targets_[column]) + within,
                                     static_cast<std::size_t>(bytes));
            at += bytes;
        }
    }

    void read_blocks_of(std::size_t index, Workspace& workspace) noexcept {
        Chunk& chunk = chunks_[index];
        if (chunk.blocks == 0 || index > first_ended_.load(std::memory_order_relaxed)) {
            return;
        }
        try {
            ChunkSource source(*read_.source, chunk.from, end_, end_error_, team_, first_ended_,
                               index, workspace.bytes.get(),
                               static_cast<std::size_t>(std::min<std::uint64_t>(
                                   ChunkSource::largest_piece, chunk.to - chunk.from)));
            // The thread's own columns, at their full size from the start, emptied of what a
            // chunk that failed left in them.
            PlotData& local = workspace.local;
            local.first_column.resize_in_room(0);
            for (Column& column : local.other_columns) {
                column.resize_in_room(0);
            }
            ChunkDrain drain(targets_, kept_ != nullptr ? &kept_->selected() : nullptr,
                             chunk.first_block, blocks_within(read_.count, local_bytes));
            const std::uint64_t read = read_block_run(source, read_.count, read_.width, chunk.skip,
                                                      {chunk.first_block, chunk.blocks}, local,
                                                      &drain, nullptr, &workspace.run);
            if (read == chunk.blocks) {
                return;
            }
            chunk.short_at = chunk.first_block + read;
        } catch (...) {
            chunk.failure = std::current_exception();
        }
        // Chunks after this one cannot change the outcome any more.
        std::size_t first = first_ended_.load(std::memory_order_relaxed);
        while (index < first && !first_ended_.compare_exchange_weak(first, index)) {
        }
    }

    // The outcome of the first chunk in file order that did not read all its blocks, or all of
    // them.
    std::uint64_t finish(std::uint64_t blocks) {
        for (std::size_t i = 0; i <= last_; ++i) {
            const Chunk& chunk = chunks_[i];
            if (chunk.failure) {
                std::rethrow_exception(chunk.failure);
            }
            if (chunk.short_at.has_value()) {
                blocks = chunk.short_at.value();
                break;
            }
        }
        ColumnTable* const columns = kept_ != nullptr ? &kept_->columns() : &data_.other_columns;
        for (Column& column : *columns) {
            column.resize_in_room(static_cast<std::size_t>(blocks));
        }
        if (kept_ == nullptr) {
            data_.first_column.resize_in_room(static_cast<std::size_t>(blocks));
        }
        return blocks;
    }

    // The blocks read as the one-thread read reads them, by one thread of the team, to the
    // file's end, into columns that grow.
    std::uint64_t read_in_one_run() {
        targets_.clear();
        data_.first_column.release();
        for (Column& column : data_.other_columns) {
            column.release();
        }
        if (kept_ != nullptr) {
            for (Column& column : kept_->columns()) {
                column.release();
            }
        }
        std::uint64_t blocks = 0;
        std::exception_ptr failure;
        const std::atomic<std::size_t> none{no_chunk};
        auto read_all = [&](std::size_t /*index*/, std::size_t thread) noexcept {
            try {
                Workspace& workspace = workspaces_[thread];
                ChunkSource source(*read_.source, read_.start, UINT64_MAX, 0, team_, none, 0,
                                   workspace.bytes.get(), ChunkSource::largest_piece);
                blocks = read_block_run(source, read_.count, read_.width, 0, {}, data_, kept_,
                                        nullptr, &workspace.run);
            } catch (...) {
                failure = std::current_exception();
            }
        };
        if (!team_.run(1, read_all, watch_)) {
            run_ended(team_);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        return blocks;
    }

    const ThreadedRead& read_;
    PlotData& data_;
    KeptColumns* kept_;
    ThreadTeam& team_;
    std::vector<Workspace>& workspaces_; // one for each thread of the team
    ReadWatch& watch_;
    std::uint64_t per_block_;
    std::vector<Chunk> chunks_;
    std::size_t last_ = 0;  // the last chunk with bytes of the file
    std::uint64_t end_ = 0; // where the count found the file's end
    int end_error_ = 0;     // the code of the read that failed there, or 0
    std::vector<float*> targets_;
    std::atomic<std::size_t> first_ended_{no_chunk};
};

} // namespace

std::optional<ThreadedOutcome> read_blocks_in_threads(const ThreadedRead& read, PlotData& data,
                                                      KeptColumns* kept, ReadWatch& watch) {
    if (read.end < read.start || read.count > most_threaded_parameters || read.threads == 0) {
        return std::nullopt;
    }
    const std::uint64_t body = read.end - read.start;
    if (body == 0) {
        return ThreadedOutcome{};
    }
    // Capped before the chunks are sized: a count asked far above the cap would cut the bytes
    // into chunks of one byte, each with its record.
    const unsigned threads = std::min(read.threads, most_threads);
    std::uint64_t chunk_bytes = read.chunk_bytes;
    if (chunk_bytes == 0) {
        const std::uint64_t chunks = std::uint64_t{threads} * chunks_a_thread;
        chunk_bytes = std::clamp<std::uint64_t>((body + chunks - 1) / chunks, 1, largest_chunk);
    }
    const std::uint64_t chunks = (body + chunk_bytes - 1) / chunk_bytes;
    // As many threads as workspaces could be made: with fewer, the same chunks and the same
    // outcome.
    std::vector<Workspace> workspaces =
        made_for_threads<Workspace>(static_cast<unsigned>(std::min<std::uint64_t>(threads, chunks)),
                                    [&read] { return Workspace(read.count); });
    ThreadTeam team(static_cast<unsigned>(workspaces.size()));
    if (team.size() == 0) {
        return std::nullopt;
    }
    BlockBytesWatch block_watch(watch, read.start);
    ThreadedBlocks blocks(read, data, kept, team, workspaces, block_watch);
    const std::uint64_t read_blocks = blocks.run(chunk_bytes);
    return ThreadedOutcome{
        .blocks = read_blocks, .threads = static_cast<unsigned>(team.size()), .chunks = chunks};
}

} // namespace lumdex::reader
