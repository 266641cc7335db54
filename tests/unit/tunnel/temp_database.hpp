// A real SQLite database with the full schema in a private temporary
// directory, removed again when the fixture ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "store/database.hpp"
#include "store/schema.hpp"
#include "util/context.hpp"

namespace veyra::tunnel::test_support {

class TempDatabase {
 public:
  // ASSERT macros cannot be used in a constructor, so each step records its failure and gives up.
  // If the database was not opened, `db_` stays null.
  TempDatabase() {
    // mkdtemp writes the final name over the X characters, so it needs this writable buffer.
    std::string pattern = ::testing::TempDir() + "veyra-tunnel-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    auto path = (dir_ / "test.db").string();
    std::ofstream(path).flush();  // open() expects an existing file
    auto opened = store::Database::open(path);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    db_ = std::move(*opened);
    auto st = db_->execScript(util::Context::background(), store::schemaScript());
    if (!st) ADD_FAILURE() << st.error().message();
  }
  ~TempDatabase() {
    // Closes the database before its directory is deleted.
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  // Check this before `db()`, which dereferences the pointer unconditionally. It tells only that
  // the database opened: a failed schema script still gives true.
  bool ready() const { return db_ != nullptr; }
  store::Database& db() { return *db_; }
  std::string path() const { return (dir_ / "test.db").string(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::Database> db_;
};

}  // namespace veyra::tunnel::test_support
