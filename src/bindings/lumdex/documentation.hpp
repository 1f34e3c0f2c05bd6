#pragma once

namespace lumdex::binding {

// The first three lines are the signature block the interpreter turns into
// __text_signature__; the first line must repeat the registered name exactly.
inline constexpr const char native_read_zandro_doc[] =
    "native_read_zandro(file_path, n_digits)\n"
    "--\n"
    "\n"
    "# Reads in the zandro file.\n"
    "\n"
    "1. First opens the\n"
    "1. Gets the number of parameters\n"
    "1. Gets the parameter names\n"
    "1. Loops over the rest of the file\n"
    "\n"
    "## ZANDRO plot file shape\n"
    "The ZANDRO data is stored in blocks per timestep with a max width of 10 columns.\n"
    "There are 2 versions of the ZANDRO plot file:\n"
    "1. 6 digits of percision, n_digits=12\n"
    "1. 9 digits of precision, n_digits=15\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "file_path: str\n"
    "    the file path\n"
    "n_digits: int (unsigned size)\n"
    "    the width of a datafield\n"
    "\n"
    "Returns\n"
    "-------\n"
    "all_data: Sequence[Sequence[float32]]\n"
    "    the data stored in a vector of columns/vectors.\n";

} // namespace lumdex::binding
