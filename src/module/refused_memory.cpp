/*
 * Reports a refused memory request on standard error and raises it as a MemoryError, using one
 * text for both.
 */
#include "module/refused_memory.hpp"

#include "module/failure_report.hpp"
#include "module/py_ref.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace lumdex::binding {

void convert_refused_memory(std::optional<std::size_t> bytes, const platform::StackTrace& trace) {
    // Composed without the heap: memory may still be short.
    char text[64] = "memory allocation failed";
    if (bytes) {
        constexpr std::string_view before = "memory allocation of ";
        constexpr std::string_view after = " bytes failed";
        char* end = std::copy(before.begin(), before.end(), text);
        // The limit reserves room for the 13-character ending and the terminator. That leaves 29
        // places after the 21-character start, while a 64-bit size needs at most 20.
        end = std::to_chars(end, text + sizeof text - after.size() - 1, *bytes).ptr;
        end = std::copy(after.begin(), after.end(), end);
        *end = '\0';
    }
    write_refused_memory_report(text, trace);
    PyErr_SetString(PyExc_MemoryError, text);
}

} // namespace lumdex::binding
