// Group trees as the console shows them: user groups, asset groups and the
// pickers of the rule editor, with members hung under their groups.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "store/group_path.hpp"
#include "store/model.hpp"

namespace veyra::web::handlers {

// One node: a group, or a member (user, asset, account) under its group.
struct TreeOutput {
  std::string Id;
  std::string Pid;    // the parent group's id, "0" for a root
  std::string Label;
  std::string Value;  // empty for groups, the member's id for leaves
  std::vector<TreeOutput> Children;

  static constexpr auto fields() {
    using codec::field;
    using codec::kJsonOmitEmpty;
    return std::tuple{field("Id", "id", &TreeOutput::Id, kJsonOmitEmpty),
                      field("Pid", "pid", &TreeOutput::Pid, kJsonOmitEmpty),
                      field("Label", "label", &TreeOutput::Label, kJsonOmitEmpty),
                      field("Value", "value", &TreeOutput::Value, kJsonOmitEmpty),
                      field("Children", "children", &TreeOutput::Children, kJsonOmitEmpty)};
  }
  bool operator==(const TreeOutput&) const = default;
};

// A group row as read from `user_group` or `asset_group`.
struct GroupOutput {
  std::string Id;
  std::string Name;
  std::string Level;
  std::string ParentId;

  static constexpr auto fields() { return store::groupFields<GroupOutput>(); }
};

template <store::GroupRow Row>
std::vector<GroupOutput> groupOutputs(const std::vector<Row>& rows) {
  std::vector<GroupOutput> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.Id, r.Name, r.Level, r.ParentId});
  return out;
}

// Group id -> the leaves to hang under that group, in order.
using TreeLeaves = std::map<std::string, std::vector<TreeOutput>>;

// The forest of `groups` (in the order read): each group under its parent,
// children in row order, a group's leaves after the sub-groups that came
// before it and before those that come after. A parent that is not in the
// list becomes a root placeholder (its id, pid "0", no label). Roots are
// sorted by label, byte order. Rows that form a cycle never reach a root.
std::vector<TreeOutput> tree(const std::vector<GroupOutput>& groups, const TreeLeaves* leaves = nullptr);

}  // namespace veyra::web::handlers
