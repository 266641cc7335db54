#include "store/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "codec/crypto.hpp"
#include "store/dao.hpp"
#include "store/database.hpp"
#include "store/paths.hpp"
#include "store/schema.hpp"
#include "store/sysconf.hpp"
#include "util/ids.hpp"
#include "util/path.hpp"

namespace veyra::store {
namespace {

// The database and the password file hold credentials: owner only.
constexpr mode_t kPrivateFileMode = 0600;
constexpr std::size_t kGeneratedPasswordLength = 16;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpecial(char c) { return kPasswordSpecials.find(c) != std::string_view::npos; }

util::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::systemError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return util::ok();
}

util::Result<std::string> readPasswordFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return util::fail(util::fileError("open", path, errno));
  std::string content;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return util::fail(util::fileError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > 4096) break;  // a password file is one short line
  }
  ::close(fd);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  if (content.empty()) return util::fail(path + ": empty password file");
  return content;
}

// The initial administrator password: the environment's, or the one in the
// password file, or a new one written to that file. Never printed or logged.
util::Result<std::string> initialAdminPassword() {
  if (const char* env = std::getenv(kAdminPasswordEnv); env != nullptr && *env != '\0') return std::string(env);
  std::string dir = RootDirectory(true);
  if (dir.empty()) return util::fail("cannot create directory " + RootDirectory(false));
  std::string path = util::joinPath(dir, kAdminPasswordFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) {
    int err = errno;
    // Kept from an earlier installation: its password may already have
    // been read, so it stays the password.
    if (err == EEXIST) return readPasswordFile(path);
    return util::fail(util::fileError("open", path, err));
  }
  std::string password = generatePassword();
  util::Status written = ::fchmod(fd, kPrivateFileMode) == 0 ? util::ok() : util::fail(util::systemError("chmod " + path, errno));
  if (written) written = writeAll(fd, password + "\n");
  if (written && ::fsync(fd) != 0) written = util::fail(util::systemError("fsync " + path, errno));
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return util::fail(written.error());
  }
  return password;
}

// Leftovers of an earlier database of the same name: a stale write-ahead
// log would be replayed into the new, empty file.
void removeStaleCompanions(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

util::Result<std::unique_ptr<Database>> createDatabase(const std::string& path, const RecordRegistry& records) {
  // Settled before the file exists: a failure here leaves nothing behind,
  // while a database without its administrator could not be repaired by
  // running Init again.
  auto password = initialAdminPassword();
  if (!password) return util::failWrap("初始化数据库错误：", password.error());

  removeStaleCompanions(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return util::failWrap("创建数据库错误：", util::fileError("open", path, errno));
  // The umask can only take bits away; make the mode exactly 0600.
  int chmodErr = ::fchmod(fd, kPrivateFileMode) == 0 ? 0 : errno;
  ::close(fd);
  if (chmodErr != 0) return util::failWrap("创建数据库错误：", util::fileError("chmod", path, chmodErr));

  auto opened = Database::open(path);
  if (!opened) return util::fail(opened.error());
  Database& db = **opened;
  auto ctx = util::Context::background();

  auto created = db.execScript(ctx, schemaScript());
  if (!created) return util::failWrap("初始化数据库错误：", created.error());

  Changes<User> admin;
  admin.set(&User::Id, kFirstAdminId)
      .set(&User::Username, kFirstAdminUsername)
      .set(&User::Password, codec::sm3Hex(*password))
      .set(&User::NickName, "管理员")
      .set(&User::TunnelAddress, kFirstAdminTunnelAddress)
      .set(&User::IsAdmin, true)
      .setNull(&User::DingId);
  auto inserted = db.transaction(ctx, [&](Connection& conn) -> util::Status {
    auto id = insert(conn, tables::user, admin);
    if (!id) return util::fail(id.error());
    return util::ok();
  });
  if (!inserted) return util::failWrap("初始化数据库错误：", inserted.error());

  if (auto st = records.saveAll(db); !st) return util::fail(st.error());
  return std::move(*opened);
}

util::Result<std::unique_ptr<Database>> openDatabase(const std::string& path, const RecordRegistry& records) {
  auto opened = Database::open(path);
  if (!opened) return util::fail(opened.error());
  if (auto st = migrateSchema(**opened); !st) return util::failWrap("初始化数据库错误：", st.error());
  if (auto st = records.loadAll(**opened); !st) return util::fail(st.error());
  return std::move(*opened);
}

}  // namespace

bool isStrongPassword(std::string_view password) {
  if (password.size() < 12) return false;
  bool lower = false, upper = false, digit = false, special = false;
  for (char c : password) {
    if (isLower(c)) lower = true;
    else if (isUpper(c)) upper = true;
    else if (isDigit(c)) digit = true;
    else if (isSpecial(c)) special = true;
    else return false;
  }
  return lower && upper && digit && special;
}

std::string generatePassword() {
  static const std::string kAlphabet =
      std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") + std::string(kPasswordSpecials);
  // Bytes at or above the largest multiple of the alphabet size are drawn
  // again, so every character is equally likely.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(kAlphabet.size());
  // One named result, returned once: g++ 12 warns falsely (-Warray-bounds)
  // on the move of a short string returned from inside the loop.
  std::string password;
  do {
    password.clear();
    while (password.size() < kGeneratedPasswordLength) {
      for (unsigned char b : util::secureRandomBytes(kGeneratedPasswordLength)) {
        if (b >= limit || password.size() == kGeneratedPasswordLength) continue;
        password.push_back(kAlphabet[b % kAlphabet.size()]);
      }
    }
  } while (!isStrongPassword(password));
  return password;
}

util::Result<std::unique_ptr<Database>> Init(bool create, const RecordRegistry& records) {
  std::string path = DatabasePath();
  std::printf("Database path: %s\n", path.c_str());
  std::fflush(stdout);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT || !create) return util::fail(util::fileError("stat", path, err));
    return createDatabase(path, records);
  }
  return openDatabase(path, records);
}

}  // namespace veyra::store
