#pragma once
// The name and unit of each parameter, from its parameter line: worked out with the reading,
// without the interpreter lock, as many reads at once on other threads want it taken rarely.

#include <string>
#include <vector>

namespace lumdex::arrays {

struct NamesAndUnits {
    std::vector<std::string> names;
    std::vector<std::string> units;
};

/** Each label split at the reader's white space; a first token that is the parameter's 1-based
 *  number (ASCII digits, leading zeros allowed) dropped; then two or more tokens give the name
 *  (all but the last, joined by single spaces) and the unit (the last), one token the name and
 *  the unit "", none the name "parameter {i}" (0-based). Then a name that an earlier parameter
 *  has gets ".1", ".2", ... in file order, each suffix skipping the names the file already has
 *  (those made so far included). `labels` are well-formed UTF-8. */
NamesAndUnits names_and_units(const std::vector<std::string>& labels);

} // namespace lumdex::arrays
