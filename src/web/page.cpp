/*
 * Renders page templates in one left-to-right pass, copying plain text and replacing slots and
 * includes on the way. replyPage calls renderPage, which finds the template and its parts with
 * findFile in the same tree and passes slot values through scriptSafeJson. Text already written to
 * the output is not scanned again.
 */
#include "web/page.hpp"

namespace veyra::web {
namespace {

bool slotNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const PackedFile* findFile(PackedTree pages, std::string_view path) {
  for (const auto& f : pages) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace

std::string scriptSafeJson(const codec::Json& value) {
  std::string text = value.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 is the bytes E2 80 A8: the loop steps over the first, this over the other two.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

util::Result<std::string> renderPage(PackedTree pages, std::string_view name, const codec::Json& values) {
  const PackedFile* page = findFile(pages, name);
  if (!page) return util::fail("template " + std::string(name) + " not found");
  std::string_view text = page->bytes;
  std::string out;
  out.reserve(text.size() + 256);
  // Text before pos has been dealt with; a branch that continues first copies what lies between
  // pos and its braces.
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    if (text.substr(open + 2, 1) == ">") {
      // An include: the named file of the same tree, as it stands.
      std::size_t close = text.find("}}", open + 3);
      if (close == std::string_view::npos) return util::fail("template " + std::string(name) + ": unclosed include");
      std::string_view path = text.substr(open + 3, close - open - 3);
      while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
      while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
      const PackedFile* part = findFile(pages, path);
      if (!part) return util::fail("template " + std::string(name) + ": no part " + std::string(path));
      out.append(text.substr(pos, open - pos));
      out.append(part->bytes);
      pos = close + 2;
      continue;
    }
    std::size_t end = open + 2;
    while (end < text.size() && slotNameChar(text[end])) ++end;
    if (end == open + 2 || text.substr(end, 2) != "}}") {
      // Not a slot: the braces stand as written.
      out.append(text.substr(pos, open + 2 - pos));
      // Only the braces are skipped, so in "{{{{a}}" the first pair is copied and the second still
      // opens slot a.
      pos = open + 2;
      continue;
    }
    std::string slot(text.substr(open + 2, end - open - 2));
    // operator[] on a const Json needs an existing key, so this check must precede values[slot].
    if (!values.is_object() || !values.contains(slot)) {
      return util::fail("template " + std::string(name) + ": no value for " + slot);
    }
    out.append(text.substr(pos, open - pos));
    out += scriptSafeJson(values[slot]);
    pos = end + 2;
  }
  out.append(text.substr(pos));
  return out;
}

void replyPage(Exchange& x, PackedTree pages, std::string_view name, const codec::Json& values) {
  auto page = renderPage(pages, name, values);
  if (!page) {
    // Headers and body stay unset, because the envelope leaves a reply with bytes of its own
    // alone.
    x.reply.error = page.error();
    return;
  }
  x.reply.headers["Content-Type"] = "text/html; charset=utf-8";
  x.reply.body = std::move(*page);
}

}  // namespace veyra::web
