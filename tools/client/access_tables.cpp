/*
 * Builds text tables by turning JSON into rows of strings, header row first, and passing them to
 * alignedTable. The table functions share one course: objects() rejects data of the wrong shape,
 * then each list entry becomes a row, with groups going through a recursive walk instead. A
 * missing field never fails a table; it shows as an empty cell or "-". Reading a secret is
 * separate from this and shares no state with the tables.
 */
#include "access_tables.hpp"

#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <vector>

#include "status_table.hpp"

namespace veyra::client {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A missing key, a null, a boolean or a nested value gives "", the same as an empty string.
// Numbers come out in their JSON form, so a port stored as 22 and one stored as "22" print alike.
std::string text(const codec::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// Walks the tree parent first, so a group's row stands directly above those of its children. The
// caller has checked the top level only: deeper down, a "children" that is not a list adds
// nothing, and an entry that is not an object is skipped.
void addGroups(const codec::Json& nodes, int depth, Rows& rows) {
  if (!nodes.is_array()) return;
  for (const auto& n : nodes) {
    if (!n.is_object()) continue;
    std::string label = text(n, "label");
    // The indent is part of the cell, so "db" at depth 1 becomes "  db" and an unlabelled group
    // there "  -".
    rows.push_back({text(n, "id"), std::string(static_cast<std::size_t>(depth) * 2, ' ') + (label.empty() ? "-" : label)});
    if (auto c = n.find("children"); c != n.end()) addGroups(*c, depth + 1, rows);
  }
}

// The entries of the list `key` of `object` joined by ", ": for objects
// their `field`, otherwise the entry itself.
std::string joined(const codec::Json& object, const char* key, const char* field) {
  std::string out;
  auto list = object.find(key);
  if (list == object.end() || !list->is_array()) return out;
  for (const auto& e : *list) {
    std::string item;
    if (e.is_object()) {
      item = text(e, field);
    } else if (e.is_string()) {
      item = e.get<std::string>();
    } else if (e.is_number()) {
      item = e.dump();
    }
    // Testing `out` instead of a position keeps a separator from the front: ["a", 7] gives "a, 7".
    out += (out.empty() ? "" : ", ") + item;
  }
  return out;
}

// A table cell that is never empty, so that columns stay countable.
std::string cell(std::string value) { return value.empty() ? "-" : value; }

// Every entry an object; `name` prefixes the error.
util::Status objects(const codec::Json& data, const char* name) {
  // The whole list is checked before a row is built, so one bad entry fails the table instead of
  // leaving a gap in it. An empty list passes and gives a table with just its header.
  if (!data.is_array()) return util::fail(std::string(name) + ": data is not a list");
  for (const auto& e : data) {
    if (!e.is_object()) return util::fail(std::string(name) + ": an entry is not an object");
  }
  return util::ok();
}

}  // namespace

util::Result<std::string> groupsTable(const codec::Json& data) {
  if (auto st = objects(data, "groups"); !st) return util::fail(st.error());
  Rows rows{{"ID", "NAME"}};
  addGroups(data, 0, rows);
  return alignedTable(rows);
}

util::Result<std::string> accountsTable(const codec::Json& data) {
  if (auto st = objects(data, "accounts"); !st) return util::fail(st.error());
  Rows rows{{"ID", "USERNAME", "ASSET", "ADDRESS", "APP", "PORT"}};
  for (const auto& a : data) {
    rows.push_back({text(a, "id"), text(a, "username"), text(a, "assetName"), text(a, "assetAddress"),
                    text(a, "assetApp"), text(a, "assetPort")});
  }
  return alignedTable(rows);
}

util::Result<std::string> safeTable(const codec::Json& data) {
  if (auto st = objects(data, "safe"); !st) return util::fail(st.error());
  Rows rows{{"ID", "NAME", "ADDRESS", "ACCOUNTS"}};
  for (const auto& s : data) {
    rows.push_back({text(s, "id"), text(s, "name"), text(s, "address"), joined(s, "accounts", "username")});
  }
  return alignedTable(rows);
}

util::Result<std::string> userReachTable(const codec::Json& data) {
  if (auto st = objects(data, "reach"); !st) return util::fail(st.error());
  Rows rows{{"ID", "NAME", "ADDRESS", "APP", "PORT", "ACCOUNTS", "RULES"}};
  for (const auto& a : data) {
    // Rule ids that are numbers or strings are joined as they stand; the last argument of joined()
    // matters only for entries that are objects.
    rows.push_back({text(a, "id"), cell(text(a, "name")), cell(text(a, "address")), cell(text(a, "app")),
                    text(a, "port"), cell(joined(a, "accounts", "username")), cell(joined(a, "ruleIds", ""))});
  }
  return alignedTable(rows);
}

util::Result<std::string> assetReachTable(const codec::Json& data) {
  if (auto st = objects(data, "reach"); !st) return util::fail(st.error());
  Rows rows{{"ID", "USERNAME", "NICKNAME", "TUNNEL ADDRESS", "ACCOUNTS", "RULES"}};
  for (const auto& u : data) {
    rows.push_back({text(u, "id"), cell(text(u, "username")), cell(text(u, "nickname")), text(u, "tunnelAddress"),
                    cell(joined(u, "accounts", "username")), cell(joined(u, "ruleIds", ""))});
  }
  return alignedTable(rows);
}

// A named file wins over the terminal, even in an interactive session. The prompt goes to standard
// error, so it does not mix with output a caller may be piping elsewhere.
util::Result<std::string> readSecret(const std::string& file, const std::string& prompt, const std::string& what) {
  std::string line;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) return util::fail("cannot read " + file);
    // The read itself is not tested: an empty file leaves `line` empty, and the check at the end
    // reports it.
    std::getline(in, line);
  } else if (::isatty(STDIN_FILENO)) {
    std::cerr << prompt << std::flush;
    termios saved{};
    // Remembers whether `saved` holds real settings, since restoring it after a failed tcgetattr
    // would write zeroes to the terminal.
    bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      // Only echo is cleared, so erasing characters and ending the line with Enter work as usual.
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::getline(std::cin, line);
    // Terminal settings outlive the process, so they are put back before any check can return. The
    // newline after it stands in for the Enter that was not echoed.
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  } else {
    std::getline(std::cin, line);
  }
  // getline removes "\n" but leaves the "\r" of a "\r\n" ending. One is dropped; other white space
  // stays part of the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return util::fail("no " + what);
  return line;
}

}  // namespace veyra::client
