// UTF-8 validation for text arriving from outside (HTTP parameters,
// MessagePack texts from peers). Every text the daemon keeps is valid
// UTF-8: JSON output, the configuration log and the log file all depend on
// it, so invalid bytes are refused where they enter, never repaired later.
#pragma once

#include <string_view>

namespace veyra::util {

// True when `text` is well-formed UTF-8 as RFC 3629 defines it: shortest
// forms only, no UTF-16 surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. The same rule as the JSON lexer's, so a text accepted here
// always survives a JSON round trip. Pure; safe from any thread.
bool isValidUtf8(std::string_view text);

}  // namespace veyra::util
