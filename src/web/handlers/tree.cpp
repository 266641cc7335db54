#include "web/handlers/tree.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

namespace veyra::web::handlers {
namespace {

// Nodes are shared while the forest is assembled: a placeholder's children
// move to the group that later turns out to be that parent.
struct Node {
  std::string id, pid, label, value;
  std::vector<std::shared_ptr<Node>> children;
  std::vector<TreeOutput> leaves;  // kept apart so sub-groups may follow them
  std::vector<std::pair<bool, std::size_t>> order;  // (is leaf, index) in insertion order
};

void addChild(Node& parent, std::shared_ptr<Node> child) {
  parent.order.emplace_back(false, parent.children.size());
  parent.children.push_back(std::move(child));
}

// `onPath` guards against rows whose parent links form a cycle.
TreeOutput output(const Node& n, std::set<const Node*>& onPath) {
  TreeOutput out{n.id, n.pid, n.label, n.value, {}};
  onPath.insert(&n);
  for (auto [leaf, k] : n.order) {
    if (leaf) {
      out.Children.push_back(n.leaves[k]);
    } else if (!onPath.contains(n.children[k].get())) {
      out.Children.push_back(output(*n.children[k], onPath));
    }
  }
  onPath.erase(&n);
  return out;
}

}  // namespace

std::vector<TreeOutput> tree(const std::vector<GroupOutput>& groups, const TreeLeaves* leaves) {
  std::unordered_map<std::string, std::shared_ptr<Node>> index;
  std::vector<std::string> firstSeen;  // index keys in insertion order
  auto remember = [&](const std::string& id, std::shared_ptr<Node> node) {
    if (index.find(id) == index.end()) firstSeen.push_back(id);
    index[id] = std::move(node);
  };

  for (const auto& g : groups) {
    auto node = std::make_shared<Node>();
    node->id = g.Id;
    node->pid = g.ParentId;
    node->label = g.Name;
    if (auto it = index.find(g.Id); it != index.end()) {
      node->children = it->second->children;
      node->leaves = it->second->leaves;
      node->order = it->second->order;
    }
    remember(g.Id, node);
    if (auto it = index.find(g.ParentId); it != index.end()) {
      addChild(*it->second, node);
    } else {
      auto placeholder = std::make_shared<Node>();
      placeholder->id = g.ParentId;
      placeholder->pid = std::string("0");  // not a literal assignment: g++ 12 warns falsely (-Wrestrict)
      addChild(*placeholder, node);
      remember(g.ParentId, placeholder);
    }
    if (leaves) {
      if (auto it = leaves->find(g.Id); it != leaves->end()) {
        for (const auto& leaf : it->second) {
          node->order.emplace_back(true, node->leaves.size());
          node->leaves.push_back(leaf);
        }
      }
    }
  }

  std::vector<TreeOutput> roots;
  std::set<const Node*> onPath;
  for (const auto& id : firstSeen) {
    const auto& n = index[id];
    if (n->pid == "0" && n->id != "0") roots.push_back(output(*n, onPath));
  }
  std::sort(roots.begin(), roots.end(),
            [](const TreeOutput& a, const TreeOutput& b) { return a.Label < b.Label; });
  return roots;
}

}  // namespace veyra::web::handlers
