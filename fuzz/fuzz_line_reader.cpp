// Lines read through the reader's buffer, over a source that delivers the bytes in arbitrary
// pieces with interrupted and failed reads among them, against a plain model of the same rules.
// Input: one byte n, n script bytes (see scripted_source.hpp), then the file's bytes.

#include "reader/line_reader.hpp"
#include "reference_text.hpp"
#include "scripted_source.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using lumdex_check::ScriptedSource;
using Result = lumdex::reader::LineResult;

// The rules of a line read, step by step: gather to a line feed across refills of the whole
// buffer, then check UTF-8, then drop the line end.
class ModelLines {
public:
    explicit ModelLines(ScriptedSource source) : source_(source) {}

    Result next() {
        std::string gathered;
        std::size_t taken = 0;
        for (;;) {
            if (position_ >= filled_) {
                const lumdex_check::ScriptedRead read =
                    source_.read(buffer_.data(), buffer_.size());
                if (!read) {
                    return {Result::Status::error, {}, lumdex::platform::IoError::os(read.error())};
                }
                position_ = 0;
                filled_ = read.value();
            }
            std::size_t feed = position_;
            while (feed < filled_ && buffer_[feed] != '\n') {
                ++feed;
            }
            if (feed < filled_) {
                gathered.append(buffer_.data() + position_, feed + 1 - position_);
                taken += feed + 1 - position_;
                position_ = feed + 1;
                break;
            }
            const std::size_t available = filled_ - position_;
            gathered.append(buffer_.data() + position_, available);
            taken += available;
            position_ = filled_;
            if (available == 0) {
                break;
            }
        }
        if (!lumdex_check::ref_valid_utf8(gathered)) {
            return {Result::Status::error, {}, lumdex::platform::invalid_utf8_error};
        }
        if (taken == 0) {
            return {Result::Status::end_of_file, {}, lumdex::platform::IoError::os(0)};
        }
        if (gathered.back() == '\n') {
            gathered.pop_back();
            if (!gathered.empty() && gathered.back() == '\r') {
                gathered.pop_back();
            }
        }
        line_ = std::move(gathered);
        return {Result::Status::line, line_, lumdex::platform::IoError::os(0)};
    }

private:
    ScriptedSource source_;
    std::vector<char> buffer_ = std::vector<char>(lumdex::reader::line_buffer_size);
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    std::string line_;
};

bool same(const Result& a, const Result& b) {
    if (a.status != b.status) {
        return false;
    }
    switch (a.status) {
    case Result::Status::line: return a.text == b.text;
    case Result::Status::end_of_file: return true;
    case Result::Status::error:
        return a.error.is_os() == b.error.is_os() && a.error.code() == b.error.code() &&
               a.error.message_kind() == b.error.message_kind() && a.error.text() == b.error.text();
    }
    return false;
}

[[noreturn]] void mismatch(std::size_t call, const Result& got, const Result& want) {
    std::fprintf(stderr, "line %zu differs: status %d vs %d, %zu vs %zu bytes\n", call,
                 static_cast<int>(got.status), static_cast<int>(want.status), got.text.size(),
                 want.text.size());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t script_size = std::min<std::size_t>(data[0], size - 1);
    const std::string_view script = input.substr(1, script_size);
    const std::string_view bytes = input.substr(1 + script_size);

    lumdex::reader::LineReader<ScriptedSource> reader(ScriptedSource(script, bytes));
    ModelLines model(ScriptedSource(script, bytes));
    // Every call takes a byte or meets a scripted step, so this many calls reach the end; two
    // more show that the end of the file stays the end.
    const std::size_t calls = bytes.size() + script.size() + 3;
    int ends = 0;
    for (std::size_t call = 0; call < calls && ends < 2; ++call) {
        const Result got = reader.next_line();
        const Result want = model.next();
        if (!same(got, want)) {
            mismatch(call, got, want);
        }
        ends += got.status == Result::Status::end_of_file ? 1 : 0;
    }
    if (ends < 2) {
        std::fprintf(stderr, "no end of file after %zu calls\n", calls);
        std::abort();
    }
    return 0;
}
