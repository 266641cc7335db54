// Console pages: packed HTML files with named slots, "{{name}}", each
// replaced by the JSON text of one value. The JSON text is made safe for an
// HTML script element ("<", ">", "&", U+2028 and U+2029 as \u escapes), so a
// slot belongs inside <script> and nowhere else. "{{> path}}" includes
// another file of the same tree as it stands (the shared parts of the
// pages; not scanned for slots). No other syntax: logic lives in the
// page's script, which reads the values.
#pragma once

#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "util/error.hpp"
#include "web/http.hpp"
#include "web/static_files.hpp"

namespace veyra::web {

// The console's page templates (generated from src/console/template).
PackedTree templateTree();

// `value` as JSON text that cannot end or open an HTML element.
std::string scriptSafeJson(const codec::Json& value);

// The page `name` of `pages` with every slot filled from the object
// `values` and every include in place. Fails with "template %s not
// found", "template %s: no value for %s" (a slot the values do not name),
// "template %s: no part %s" or "template %s: unclosed include".
util::Result<std::string> renderPage(PackedTree pages, std::string_view name, const codec::Json& values);

// Answers `x` with the rendered page (text/html) or, when rendering fails,
// with the error (the envelope then reports it).
void replyPage(Exchange& x, PackedTree pages, std::string_view name, const codec::Json& values);

}  // namespace veyra::web
