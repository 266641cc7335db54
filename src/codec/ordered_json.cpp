/*
 * Instantiates the insertion-ordered JSON class that its header declares extern.
 */
#include "codec/ordered_json.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
