/*
 * Exercises Init, which opens or creates the database, seeds the administrator and the
 * configuration records, and loads stored records into memory, together with the password
 * generator and its policy. The fixture moves the store's paths under a temporary root, puts a
 * password in the environment and registers three records. Its init helper leaves the opened
 * database in db_ for the queries that follow. A restart is played by changing the records in
 * memory, dropping db_ and calling init again. Stdout is captured around these calls because Init
 * reports the chosen path there.
 */
#include "store/init.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "codec/crypto.hpp"
#include "store/server_config.hpp"
#include "store_fixture.hpp"

namespace veyra::store {
namespace {

using testing::TempRoot;

// The tunnel subsystem's record, standing in for cWGConfig.
struct DummyWg {
  std::string PrivateKey;
  static constexpr bool kOmitEmpty = true;
  static constexpr auto fields() { return std::tuple{codec::field("PrivateKey", "privateKey", &DummyWg::PrivateKey)}; }
};

constexpr char kPassword[] = "Adm1n!pass.word";

class InitTest : public TempRoot {
 protected:
  // The base SetUp has to run first: it redirects the store's paths, so that Init works inside the
  // temporary root.
  void SetUp() override {
    TempRoot::SetUp();
    ::setenv(kAdminPasswordEnv, kPassword, 1);
    // The registry works on these very objects, so values loaded by Init show up in server_, node_
    // and wg_.
    records_.add(server_);
    records_.add(node_);
    records_.add(wg_);
  }
  void TearDown() override {
    // The database is closed before the base class deletes the directory that holds its file.
    db_.reset();
    ::unsetenv(kAdminPasswordEnv);
    TempRoot::TearDown();
  }

  std::string dbPath() const { return (root_ / "var/lib/Veyra/db/veyra.db").string(); }

  // Returns the first column of each row as text. A failed query is recorded as a test failure and
  // yields an empty list, so the caller goes on without touching missing rows.
  std::vector<std::string> strings(std::string_view sql) {
    auto rows = (*db_).query(util::Context::background(), sql);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(sqlText(r.at(0)));
    }
    return out;
  }

  // Every path under the temporary root, relative to it, sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      out.push_back(std::filesystem::relative(e.path(), root_).string());
    }
    // Directory iteration has no defined order, so sorting is what makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
    // plain private file compares equal to 0600.
    return st.st_mode & 07777;
  }

  // Init, keeping the database it opened as this process's in db_.
  util::Status init(bool create) {
    // Closing the old database first means that two are never open at once through db_, and that
    // db_ stays null when Init fails.
    db_.reset();
    auto opened = Init(create, records_);
    if (!opened) return util::fail(opened.error());
    db_ = std::move(*opened);
    return util::ok();
  }

  // The records a process keeps, as the program's entry lists them.
  ServerConfigRecord server_;
  NodeConfigRecord node_;
  ConfigRecord<DummyWg> wg_{"wgConfig", DummyWg{"k"}};
  RecordRegistry records_;
  std::unique_ptr<Database> db_;
};

TEST_F(InitTest, FreshDatabaseHoldsSchemaAdministratorAndRecords) {
  ::testing::internal::CaptureStdout();
  auto st = init(true);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "Database path: " + dbPath() + "\n");

  auto tablesFound = strings("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  // Ordering by rowid gives the order of creation, so this compares the sequence of tables as well
  // as their names.
  EXPECT_EQ(tablesFound, std::vector<std::string>(kSchemaTables.begin(), kSchemaTables.end()));

  // Declared outside the callback because the selected rows live only until it returns; the row is
  // copied out for the checks below.
  User admin;
  auto st2 = (*db_).withConnection(util::Context::background(), [&](Connection& c) -> util::Status {
    auto rows = select(c, tables::user);
    if (!rows) return util::fail(rows.error());
    EXPECT_EQ(rows->size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty result must be kept away from front().
    if (!rows->empty()) admin = rows->front();
    return util::ok();
  });
  ASSERT_TRUE(st2);
  EXPECT_EQ(admin.Id, "01772724543978831448818781367981");
  EXPECT_EQ(admin.Username, "superman");
  EXPECT_EQ(admin.Password, codec::sm3Hex(kPassword));
  EXPECT_EQ(admin.NickName, "管理员");
  EXPECT_EQ(admin.TunnelAddress, "100.100.100.99/32");
  EXPECT_TRUE(admin.IsAdmin);
  EXPECT_TRUE(admin.CreateAt.has_value());
  EXPECT_EQ(admin.CreateAt, admin.UpdateAt);
  // The unset column must hold a real NULL, not an empty string, which IS NULL would report as 0.
  EXPECT_EQ(strings(R"(SELECT "ding_id" IS NULL FROM "user")"), std::vector<std::string>{"1"});
  EXPECT_EQ(strings(R"(SELECT "is_admin" FROM "user")"), std::vector<std::string>{"1"});

  EXPECT_EQ(strings(R"(SELECT "key" FROM "sysconf" ORDER BY "key")"),
            (std::vector<std::string>{"nodeConfig", "serverConfig", "wgConfig"}));
  EXPECT_EQ(modeOf(dbPath()), 0600u);
  // The password came from the environment: no password file.
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc/veyra/initial-admin-password"));
}

TEST_F(InitTest, WithoutCreateAMissingDatabaseFailsWithTheStatError) {
  ::testing::internal::CaptureStdout();
  auto st = init(false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat " + dbPath() + ": no such file or directory");
  // The data directories are made even when creation is not asked for, but neither a database file
  // nor anything under etc is left behind.
  EXPECT_EQ(tree(), (std::vector<std::string>{"var", "var/lib", "var/lib/Veyra", "var/lib/Veyra/db"}));
  EXPECT_FALSE(db_);
}

TEST_F(InitTest, ExistingDatabaseIsOpenedAndItsRecordsLoaded) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(init(true));
  // update changes the record in memory and stores it, while modify further down touches memory
  // alone. That difference lets the test tell loaded values from leftovers.
  ASSERT_TRUE(server_.update(*db_, [](cServer& s) {
    s.Active = false;  // omitted when stored
    s.ClusterId = 4;
    s.Uuid = "u";
  }));
  ASSERT_TRUE(wg_.update(*db_, [](DummyWg& w) { w.PrivateKey = "stored"; }));

  // A new process: records back at their static initial values.
  server_.modify([](cServer& s) { s = cServer::initial(); });
  wg_.modify([](DummyWg& w) { w.PrivateKey = "initial"; });
  db_.reset();
  auto st = init(false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  cServer s = server_.snapshot();
  EXPECT_EQ(s.ClusterId, 4);
  EXPECT_EQ(s.Uuid, "u");
  // False was left out of the stored bytes, so loading does not touch the field and it keeps its
  // initial true.
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(wg_.snapshot().PrivateKey, "stored");
  // Opening an existing database must not seed a second administrator.
  EXPECT_EQ(strings(R"(SELECT count(*) FROM "user")"), std::vector<std::string>{"1"});
}

TEST_F(InitTest, CreateOnAnExistingDatabaseDoesNotRecreateIt) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(init(true));
  ASSERT_TRUE(node_.update(*db_, [](cNode& n) { n.SecurityCode = "kept"; }));
  // Memory now differs from the stored "kept". If Init created the records afresh it would store
  // "flag value"; because it loads them, the stored text wins.
  node_.modify([](cNode& n) { n.SecurityCode = "flag value"; });
  db_.reset();
  ASSERT_TRUE(init(true));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(node_.snapshot().SecurityCode, "kept");
}

TEST_F(InitTest, GeneratedPasswordIsWrittenOnceWithMode0600) {
  ::unsetenv(kAdminPasswordEnv);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(init(true));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string file = (root_ / "etc/veyra/initial-admin-password").string();
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dbPath()), 0600u);
  std::string password;
  std::getline(std::ifstream(file), password);
  EXPECT_TRUE(isStrongPassword(password)) << "generated password does not meet the policy";
  // This also fails for an empty password, since find("") returns 0 and not npos.
  EXPECT_EQ(out.find(password), std::string::npos);  // never printed
  EXPECT_EQ(strings(R"(SELECT "password" FROM "user")"), std::vector<std::string>{codec::sm3Hex(password)});

  // A second installation keeps the file and its password.
  db_.reset();
  // Only the database goes; the password file stays. The new administrator row must therefore
  // carry the hash of the password already in that file.
  std::filesystem::remove(dbPath());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(init(true));
  ::testing::internal::GetCapturedStdout();
  std::string again;
  std::getline(std::ifstream(file), again);
  EXPECT_EQ(again, password);
  EXPECT_EQ(strings(R"(SELECT "password" FROM "user")"), std::vector<std::string>{codec::sm3Hex(password)});
}

TEST_F(InitTest, DataDirectoryThatCannotBeMadeFallsBackToTheWorkingDirectory) {
  // A file where the data directory should be.
  std::filesystem::create_directories(root_ / "var/lib");
  // A regular file in this place makes the creation of the db directory below it fail with "not a
  // directory", even for a privileged user.
  std::ofstream(root_ / "var/lib/Veyra").close();
  ::testing::internal::CaptureStdout();
  auto st = init(false);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string dir = (root_ / "var/lib/Veyra/db").string();
  // The message names the whole directory that was wanted, then the path component at which mkdir
  // failed, here the regular file.
  EXPECT_EQ(out, "Failed to create data directory " + dir + ": mkdir " + (root_ / "var/lib/Veyra").string() +
                     ": not a directory\nDatabase path: veyra.db\n");
  // The fallback path is relative, so this relies on there being no veyra.db in the working
  // directory. Passing false to init keeps the test from creating one there.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat veyra.db: no such file or directory");
}

TEST(Password, GeneratedPasswordsMeetThePolicy) {
  // The passwords vary from call to call, so many are drawn to catch a generator that misses a
  // character class now and then.
  for (int k = 0; k < 200; ++k) {
    std::string p = generatePassword();
    EXPECT_GE(p.size(), 12u);
    EXPECT_TRUE(isStrongPassword(p));
  }
  EXPECT_NE(generatePassword(), generatePassword());
}

TEST(Password, Policy) {
  // Twelve characters with all four classes is the shortest accepted form. Each rejected string
  // below breaks one rule alone: the last two have 13 characters and every class, so the added
  // character is what rejects them.
  EXPECT_TRUE(isStrongPassword("Abcdefgh123."));
  EXPECT_FALSE(isStrongPassword("Abcdefg123."));      // 11 characters
  EXPECT_FALSE(isStrongPassword("abcdefgh123."));     // no upper case
  EXPECT_FALSE(isStrongPassword("ABCDEFGH123."));     // no lower case
  EXPECT_FALSE(isStrongPassword("Abcdefghijk."));     // no digit
  EXPECT_FALSE(isStrongPassword("Abcdefgh1234"));     // no special
  EXPECT_FALSE(isStrongPassword("Abcdefgh123.-"));    // "-" is not allowed
  EXPECT_FALSE(isStrongPassword("Abcdefgh123. "));    // nor a space
}

}  // namespace
}  // namespace veyra::store
