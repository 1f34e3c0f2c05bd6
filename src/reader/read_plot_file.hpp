#pragma once

#include "platform/platform.hpp"
#include "reader/plot_data.hpp"

#include <cstdint>
#include <string_view>

namespace lumdex::reader {

/** Reads a whole plot file with fields `n_digits` bytes wide. Throws `ReadFailure` at the first
 *  problem, having released the file and everything read so far. An open or read that a signal
 *  interrupts is tried again while `retry` says so. */
PlotData read_plot_file(std::string_view file_path, std::uint32_t n_digits,
                        platform::RetryPolicy retry = platform::retry_at_once);

} // namespace lumdex::reader
