// The tree's one JSON type. Its members are compiled once, in
// ordered_json.cpp, instead of in each of the sixty-odd files that use it:
// every such file otherwise generates the parser, the serialiser and the
// number formatting again, about a tenth of its compile time.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
