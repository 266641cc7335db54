/*
 * Checks where the store places its configuration, data, log and database paths, and which calls
 * make the directories, with the fixture putting a temporary root in front of them. Failures are
 * provoked by a regular file standing where a directory is needed.
 */
#include "store/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "store_fixture.hpp"

namespace veyra::store {
namespace {

class PathsTest : public testing::TempRoot {};

TEST_F(PathsTest, FixedPathsUnderTheTestRoot) {
  std::string r = root_.string();
  EXPECT_EQ(RootDirectory(false), r + "/etc/veyra/");
  // Asking with false returns the path, with its trailing slash, but makes nothing; DataDirectory
  // and LogDirectory make theirs when called.
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc/veyra"));
  EXPECT_EQ(DataDirectory("db"), r + "/var/lib/Veyra/db");
  EXPECT_EQ(DataDirectory(""), r + "/var/lib/Veyra");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "var/lib/Veyra/db"));
  EXPECT_EQ(LogDirectory(), r + "/var/log/Veyra");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "var/log/Veyra"));
  EXPECT_EQ(DatabasePath(), r + "/var/lib/Veyra/db/veyra.db");
}

TEST_F(PathsTest, RootDirectoryIsMadeOnRequestAndRemembered) {
  EXPECT_EQ(RootDirectory(true), root_.string() + "/etc/veyra/");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "etc/veyra"));
  // With the directory gone, a second creation would be visible on disk.
  std::filesystem::remove(root_ / "etc/veyra");
  EXPECT_EQ(RootDirectory(false), root_.string() + "/etc/veyra/");  // remembered, not made again
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc/veyra"));
}

TEST_F(PathsTest, RootDirectoryThatCannotBeMadeIsEmpty) {
  std::ofstream(root_ / "etc").close();
  EXPECT_EQ(RootDirectory(true), "");
}

TEST_F(PathsTest, DirectoriesAreMadeWithMode0777BeforeTheUmask) {
  // The umask belongs to the whole process, so it is cleared just for this call and then put back.
  mode_t old = ::umask(0);
  std::string dir = DataDirectory("x/y");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  // The parent made on the way gets the same mode as the last directory.
  ASSERT_EQ(::stat((root_ / "var/lib/Veyra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(PathsTest, FailedLogDirectoryIsReportedOnStdout) {
  std::filesystem::create_directories(root_ / "var");
  std::ofstream(root_ / "var/log").close();
  ::testing::internal::CaptureStdout();
  // Failure is signalled by an empty string, with the reason printed; mkdir's part names var/log,
  // the component in the way.
  EXPECT_EQ(LogDirectory(), "");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Failed to create log directory " + root_.string() + "/var/log/Veyra: mkdir " + root_.string() +
                     "/var/log: not a directory\n");
}

}  // namespace
}  // namespace veyra::store
