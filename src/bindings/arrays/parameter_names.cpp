/*
 * Splits each parameter label into a name and a unit, then makes repeated names unique in a second
 * pass. That pass has to come last, because a suffix must avoid names from anywhere in the file,
 * later ones included.
 */
#include "bindings/arrays/parameter_names.hpp"

#include "reader/whitespace.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace lumdex::arrays {

namespace {

// Whether `token` is the decimal `number`, leading zeros allowed.
bool is_number(std::string_view token, std::size_t number) {
    // `all_of` accepts an empty range, hence the separate test.
    if (token.empty() ||
        !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // Compared as text, so a long run of digits cannot overflow: "007" matches 7, while "000" has
    // no digit left and matches nothing.
    const std::size_t first = token.find_first_not_of('0');
    return first != std::string_view::npos && token.substr(first) == std::to_string(number);
}

// A repeated name made unique, the suffixes counted for each name apart.
void make_unique(std::vector<std::string>& names) {
    std::unordered_set<std::string> taken(names.begin(), names.end());
    if (taken.size() == names.size()) {
        return;
    }
    std::unordered_set<std::string> seen;
    std::unordered_map<std::string, std::size_t> repeats;
    // The names x, x, x.1 become x, x.2, x.1: the second x skips ".1" because a later parameter
    // has it.
    for (std::string& name : names) {
        if (seen.insert(name).second) {
            continue;
        }
        std::size_t& suffix = repeats[name];
        std::string candidate;
        do {
            candidate = name + "." + std::to_string(++suffix);
        } while (taken.contains(candidate));
        taken.insert(candidate);
        name = std::move(candidate);
    }
}

} // namespace

NamesAndUnits names_and_units(const std::vector<std::string>& labels) {
    NamesAndUnits out;
    out.names.reserve(labels.size());
    out.units.reserve(labels.size());
    for (std::size_t index = 0; index < labels.size(); ++index) {
        const reader::TokenList tokens = reader::split_tokens(labels[index]);
        std::size_t first = 0;
        // At index 2, "3 Dose Gy" gives Dose and Gy, but "3" alone gives "parameter 2".
        if (!tokens.empty() && is_number(tokens[0], index + 1)) {
            first = 1;
        }
        const std::size_t count = tokens.size() - first;
        if (count == 0) {
            out.names.push_back("parameter " + std::to_string(index));
            out.units.emplace_back();
            continue;
        }
        if (count == 1) {
            out.names.emplace_back(tokens[first]);
            out.units.emplace_back();
            continue;
        }
        std::string name(tokens[first]);
        // Stops before the last token, the unit.
        for (std::size_t i = first + 1; i + 1 < tokens.size(); ++i) {
            name.append(" ").append(tokens[i]);
        }
        out.names.push_back(std::move(name));
        out.units.emplace_back(tokens.back());
    }
    make_unique(out.names);
    return out;
}

} // namespace lumdex::arrays
