/*
 * Checks how flat group rows become the nested forest shown by the console. Rows built by g go
 * through tree, and shape flattens the result into one string, so nesting and sibling order are
 * compared together. Leaves come in a separate map keyed by parent id. Further checks read the
 * fields of a made-up root and the JSON text directly.
 */
#include "web/handlers/tree.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"

namespace veyra::web::handlers {
namespace {

GroupOutput g(std::string id, std::string name, std::string parent) { return {id, name, "", parent}; }

std::string shape(const std::vector<TreeOutput>& forest) {
  // "id(child child)" with leaves as "=value".
  std::string out;
  for (const auto& n : forest) {
    if (!out.empty()) out += ' ';
    out += n.Value.empty() ? n.Id : "=" + n.Value;
    if (!n.Children.empty()) out += "(" + shape(n.Children) + ")";
  }
  return out;
}

TEST(Tree, BuildsTheForestAsTheConsoleExpects) {
  struct Case {
    const char* name;
    std::vector<GroupOutput> rows;
    std::string want;
  };
  const Case cases[] = {
      {"no rows", {}, ""},
      {"roots sorted by label, children in row order",
       {g("b", "B", "0"), g("b2", "z", "b"), g("b1", "a", "b"), g("a", "A", "0")},
       "a b(b2 b1)"},
      {"child before its parent", {g("c", "C", "p"), g("p", "P", "0")}, "p(c)"},
      {"three levels", {g("t", "T", "0"), g("m", "M", "t"), g("l", "L", "m")}, "t(m(l))"},
      {"missing parent becomes an unlabelled root", {g("x", "X", "gone"), g("a", "A", "0")}, "gone(x) a"},
      {"rows in a cycle never reach a root", {g("a", "A", "b"), g("b", "B", "a"), g("r", "R", "0")}, "r"},
      {"a row that is its own parent", {g("s", "S", "s"), g("r", "R", "0")}, "r"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(tree(c.rows)), c.want) << c.name;
  // The string form shows ids only, so the made-up root's parent and label are checked here. Its
  // empty label is also why "gone" sorts ahead of "A" in the table above.
  auto missing = tree({g("x", "X", "gone")});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Pid, "0");
  EXPECT_EQ(missing[0].Label, "");
}

TEST(Tree, LeavesFollowEarlierSubGroupsAndPrecedeLaterOnes) {
  TreeLeaves leaves;
  leaves["p"] = {TreeOutput{"u1", "p", "用户(a 昵称:无)", "u1", {}}, TreeOutput{"u2", "p", "l", "u2", {}}};
  leaves["gone"] = {TreeOutput{"u3", "gone", "l", "u3", {}}};
  // P's own row stands between its children's rows, and its leaves land at that point: c1, then u1
  // and u2, then c2. The leaf under "gone" is dropped, because no row names that group.
  auto forest = tree({g("c1", "C1", "p"), g("p", "P", "0"), g("c2", "C2", "p")}, &leaves);
  EXPECT_EQ(shape(forest), "p(c1 =u1 =u2 c2)");
}

TEST(Tree, EmptyFieldsStayOutOfTheJson) {
  auto forest = tree({g("p", "P", "0"), g("c", "C", "p")});
  EXPECT_EQ(codec::toJson(forest[0]).dump(),
            R"({"id":"p","pid":"0","label":"P","children":[{"id":"c","pid":"p","label":"C"}]})");
}

}  // namespace
}  // namespace veyra::web::handlers
