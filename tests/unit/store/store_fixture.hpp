// Shared by the store tests: a temporary directory that every fixed path of
// the store is moved into, and a fresh database file inside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "store/dao.hpp"
#include "store/database.hpp"
#include "store/paths.hpp"
#include "store/schema.hpp"
#include "store/sysconf.hpp"

namespace veyra::store::testing {

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "veyra-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setPathRootForTesting(root_.string());
  }
  void TearDown() override {
    setPathRootForTesting("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
};

// A TempRoot with an empty database file opened as `db_`, schema applied
// when `withSchema`.
class TempDatabase : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    dbPath_ = (root_ / "test.db").string();
    std::ofstream(dbPath_).close();
    auto opened = Database::open(dbPath_, options());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    if (withSchema()) {
      auto st = db_->execScript(util::Context::background(), schemaScript());
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  void TearDown() override {
    db_.reset();
    TempRoot::TearDown();
  }
  virtual PoolOptions options() const { return {}; }
  virtual bool withSchema() const { return true; }

  util::Context ctx() const { return util::Context::background(); }

  std::string dbPath_;
  std::unique_ptr<Database> db_;
};

}  // namespace veyra::store::testing
