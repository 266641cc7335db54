/*
 * Builds group paths and the SQL conditions that search them. Both condition builders let
 * isGeneratedId choose between searching for the bare id inside a text and a stricter match, and
 * they pass ids as bound parameters, not as SQL text.
 */
#include "store/group_path.hpp"

namespace veyra::store {

bool isRootGroupId(std::string_view id) { return id.empty() || id == "0"; }

bool isGeneratedId(std::string_view id) {
  if (id.size() != kGeneratedIdLength) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::string childLevel(std::string_view parentLevel, std::string_view parentId) {
  std::string level(parentLevel);
  level += ',';
  level += parentId;
  return level;
}

SqlCondition groupAndDescendants(std::string_view id) {
  std::string text(id);
  if (!isGeneratedId(id)) return {"\"id\" = ?", {text}};
  return {"\"id\" = ? OR instr(\"level\", ?) > 0", {text, text}};
}

SqlCondition idListNames(std::string_view column, std::string_view id) {
  std::string quoted = "\"" + std::string(column) + "\"";
  // The added quotes keep a short id from matching inside a longer one: "1" with its quotes does
  // not occur in ["12"].
  if (!isGeneratedId(id)) {
    // The id as one whole JSON string of the list.
    return {"instr(" + quoted + ", ?) > 0", {"\"" + std::string(id) + "\""}};
  }
  return {"instr(" + quoted + ", ?) > 0", {std::string(id)}};
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

}  // namespace veyra::store
