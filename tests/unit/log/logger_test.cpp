/*
 * Writes through the category loggers and checks what reaches the shared log file: line layout,
 * file mode, whole lines under concurrent use, and survival of write errors. Tests on the
 * LoggerTest fixture get a fresh file and read it back with lines(), while the full-disk test
 * opens and closes the log itself.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "log_test_fixture.hpp"

namespace veyra::logs {
namespace {

TEST_F(LoggerTest, LineFormatsPerCategory) {
  cluster().println("heartbeat", "from", 3);
  manage().write("already ends with a newline\n");
  wg().printf("peer {} online", "abc");
  knock().println("k");
  rpc().println("r");
  fw().println("f");
  bus().println(util::Error("mode error"));

  auto got = lines();
  // Seven calls give seven lines, so text that already ends in a newline gains no blank line.
  ASSERT_EQ(got.size(), 7u);
  const std::string date = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";
  // Only the cluster category is expected to carry microseconds after the seconds.
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(\[集群\])" + date + R"(\.\d{6} heartbeat from 3)"))) << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(R"(\[管理\])" + date + " already ends with a newline"))) << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex(R"(\[WG\])" + date + " peer abc online"))) << got[2];
  EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(\[敲门\])" + date + " k"))) << got[3];
  EXPECT_TRUE(std::regex_match(got[4], std::regex(R"(\[RPC\])" + date + " r"))) << got[4];
  EXPECT_TRUE(std::regex_match(got[5], std::regex(R"(\[FW\])" + date + " f"))) << got[5];
  EXPECT_TRUE(std::regex_match(got[6], std::regex(R"(\[BUS\])" + date + " mode error"))) << got[6];
}

TEST_F(LoggerTest, FileIsGroupReadableOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use cluster() and even ones fw(), so two categories compete for one file: 4
      // threads times 200 lines make 800.
      for (int i = 0; i < 200; ++i) (t % 2 ? cluster() : fw()).println(t, payload);
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 800u);
  for (const auto& l : got) {
    // Text from two threads mixed in one line would break the tag, the thread digit or the run of
    // exactly 300 x.
    ASSERT_TRUE(std::regex_match(l, std::regex(R"(\[(集群|FW)\][0-9/: .]+ [0-3] x{300})"))) << l;
  }
}

// A log file on a full disk (write fails with ENOSPC) loses lines, never
// the caller: every thread keeps logging and returns at once.
TEST(LoggerFullDisk, WritesToAFullDeviceReturn) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  ASSERT_TRUE(openLogFile("/dev/full"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) cluster().println("line", i);
    });
  }
  for (auto& th : threads) th.join();
  // Closes the device so that it does not remain the shared log for later tests.
  closeLogFile();
  SUCCEED();
}

}  // namespace
}  // namespace veyra::logs
