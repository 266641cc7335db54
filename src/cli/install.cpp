/*
 * Installs the program as a system service and removes it again. Install finds the running
 * executable, looks for key files beside it, prepares the database, takes over a single key file,
 * copies the executable, then registers and starts the service, returning at the first failure.
 * Remove works the other way round and collects a text report instead of a Status; it goes on to
 * delete files only once the service is uninstalled. The file helpers turn system errors into
 * messages, and InstallEnvironment can replace the executable, its target root and the service.
 */
#include "cli/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "codec/records.hpp"
#include "codec/seal.hpp"
#include "store/init.hpp"
#include "store/paths.hpp"
#include "store/server_config.hpp"
#include "util/program.hpp"
#include "util/path.hpp"

namespace veyra::cli {
namespace {

namespace fs = std::filesystem;

constexpr char kInstalledExecutable[] = "/usr/bin/veyra";
constexpr char kKeyFileSuffix[] = ".vkey";
// The key file ends up under this one name, whatever it was called beside the executable.
constexpr char kKeyFileName[] = "security.vkey";

util::Result<std::unique_ptr<initsys::Service>> newService(const InstallEnvironment& env) {
  if (env.newService) return env.newService();
  return initsys::New(nullptr, initsys::ServiceDefinition{});
}

util::Result<std::string> selfExecutable(const InstallEnvironment& env) {
  if (!env.selfExecutable.empty()) return env.selfExecutable;
  return util::ownExecutable();
}

// Names ending in ".vkey" in the executable's directory.
util::Result<std::vector<std::string>> findKeyFiles(const std::string& dir) {
  // The error_code overloads report directory errors through `ec` instead of throwing.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return util::fail("读取当前目录错误");
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return util::fail("读取当前目录错误");
    (void)it->symlink_status(ec);
    if (ec) return util::fail("读取当前目录错误");
    std::string name = it->path().filename().string();
    // The suffix has five characters, so a file named exactly ".vkey" counts too.
    if (name.size() >= 5 && name.ends_with(kKeyFileSuffix)) names.push_back(name);
  }
  // A failed increment turns the iterator into the end iterator and the loop just stops; without
  // this check a partial listing would pass as complete.
  if (ec) return util::fail("读取当前目录错误");
  return names;
}

// An empty file is no error and gives an empty string.
util::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(util::fileError("open", path, errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return util::fail(util::fileError("read", path, EIO));
  return out.str();
}

// `mode` counts only when the file is created; an existing file is truncated and keeps its
// permissions. A failure can leave a partly written file behind.
util::Status writeWhole(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return util::fail(util::fileError("open", path, errno));
  std::size_t done = 0;
  // One write may take fewer bytes than asked, so the loop continues from `done`.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return util::fail(util::fileError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // moveFile deletes its source after this returns, so the bytes must have reached the disk by
  // then.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return util::fail(util::fileError("sync", path, err));
  }
  if (::close(fd) != 0) return util::fail(util::fileError("close", path, errno));
  return util::ok();
}

// A rename, or a copy and delete when the key file sits on another file
// system than /etc (a rename cannot cross them).
util::Status moveFile(const std::string& from, const std::string& to) {
  // On the same file system this replaces an existing target in one step.
  if (::rename(from.c_str(), to.c_str()) == 0) return util::ok();
  int err = errno;
  if (err != EXDEV) return util::fail("rename " + from + " " + to + ": " + util::errnoText(err));
  auto bytes = readWhole(from);
  if (!bytes) return util::fail(bytes.error());
  // The key file opens a node's secure network: readable by root only.
  if (auto st = writeWhole(to, *bytes, 0600); !st) return st;
  // The source goes last: if the copy fails, the original key file is still there.
  if (::unlink(from.c_str()) != 0) return util::fail(util::fileError("remove", from, errno));
  return util::ok();
}

// Decoding serves only as a check here: `input` is dropped, and the file is moved with its bytes
// unchanged. A file that does not decode stays where it was found.
util::Status acceptKeyFile(const std::string& dir, const std::string& name) {
  auto bytes = readWhole(util::joinPath(dir, name));
  if (!bytes) return util::fail("读取vkey文件失败");
  codec::NodeInstallInput input;
  if (auto st = codec::DecodeData(*bytes, input); !st) return util::failWrap("解密vkey文件失败：", st.error());
  std::string target = store::RootDirectory(false);
  if (auto st = store::makeDirectories(target, 0777); !st) return util::failWrap("移动vkey文件失败：", st.error());
  if (auto st = moveFile(util::joinPath(dir, name), util::joinPath(target, kKeyFileName)); !st)
    return util::failWrap("移动vkey文件失败：", st.error());
  return util::ok();
}

util::Status copyExecutable(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return util::fail(util::fileError("open", from, errno));
  int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return util::fail(util::fileError("open", to, err));
  }
  // Each exit after both files are open goes through here. The caller's error is built from errno
  // before the closes run, and it wins over a close error.
  auto finish = [&](util::Status st) {
    ::close(in);
    // The close stands left of && so that it runs even when `st` has already failed.
    if (::close(out) != 0 && st) st = util::fail(util::fileError("close", to, errno));
    return st;
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return finish(util::fail(util::fileError("read", from, errno)));
    if (n == 0) break;
    // Writes out the whole block before the next read reuses `buf`.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return finish(util::fail(util::fileError("write", to, errno)));
      done += w;
    }
  }
  if (::fsync(out) != 0) return finish(util::fail(util::fileError("sync", to, errno)));
  // Set explicitly, because the mode given to open is cut by the umask and does not apply to a
  // file that already exists.
  if (::fchmod(out, 0755) != 0) return finish(util::fail(util::fileError("chmod", to, errno)));
  return finish(util::ok());
}

// One report line: the parts joined by single spaces.
void reportLine(std::string& report, std::initializer_list<std::string> parts) {
  // {"a", "b"} becomes "a b" and a newline, with no space at the end.
  bool first = true;
  for (const auto& p : parts) {
    if (!first) report += ' ';
    report += p;
    first = false;
  }
  report += '\n';
}

}  // namespace

util::Status Install(const store::RecordRegistry& records, const InstallEnvironment& env) {
  auto self = selfExecutable(env);
  if (!self) return util::fail("读取当前目录错误");
  std::string dir = fs::path(*self).parent_path().string();
  auto keyFiles = findKeyFiles(dir);
  if (!keyFiles) return util::fail(keyFiles.error());

  // Opened to create it and store the records; the service opens its own.
  auto db = store::Init(/*create=*/true, records);
  if (!db) return util::failWrap("初始化数据库:", db.error());

  // Checked after the database step, so this failure leaves the database in place. With no key
  // file at all the install simply goes on.
  if (keyFiles->size() > 1) return util::fail("当前目录存在多个vkey文件，请选择保留一个");
  if (keyFiles->size() == 1) {
    if (auto st = acceptKeyFile(dir, keyFiles->front()); !st) return st;
  }

  if (auto st = copyExecutable(*self, env.root + kInstalledExecutable); !st)
    return util::failWrap("释放可执行文件错误:", st.error());

  auto service = newService(env);
  if (!service) return util::failWrap("安装服务错误: ", service.error());
  if (auto st = (*service)->Install(); !st) return util::failWrap("安装服务错误: ", st.error());
  // A failed start is returned without a prefix, and the service stays installed.
  return (*service)->Start();
}

std::string installReport(const store::cServer& server) {
  std::string out;
  reportLine(out, {"安装成功"});
  reportLine(out, {"服务器安全码：", server.ServerSecurityCode});
  reportLine(out, {"敲门安全码：", server.KnockSecurityCode});
  return out;
}

std::string Remove(const InstallEnvironment& env) {
  std::string report;

  // An init script finds the running daemon only while it is installed:
  // such a service is stopped first, or the stop could not run and the
  // daemon would keep its firewall and tunnel after a "successful" remove.
  // systemd still stops a unit whose file is gone, so there the service is
  // taken out of the boot first and stopped last.
  util::Status uninstalled;
  auto service = newService(env);
  // Without a service object nothing can be uninstalled, so this is reported as a failed
  // uninstall.
  if (!service) {
    uninstalled = util::fail(service.error());
  } else if ((*service)->StopNeedsDefinition()) {
    (void)(*service)->Stop();
    uninstalled = (*service)->Uninstall();
  } else {
    uninstalled = (*service)->Uninstall();
    // After a failed uninstall the service is left running. The result of the stop is ignored in
    // both branches and does not appear in the report.
    if (uninstalled) (void)(*service)->Stop();
  }
  // Ends here so that a service still registered keeps its executable and database.
  if (!uninstalled) {
    reportLine(report, {"[失败]卸载服务：", "服务卸载失败: " + uninstalled.error().message() + " \n"});
    return report;
  }
  reportLine(report, {"[成功]卸载服务"});

  std::string executable = env.root + kInstalledExecutable;
  // A failure here, including a file that is already gone, is reported but does not hold back the
  // database deletion.
  if (::unlink(executable.c_str()) == 0)
    reportLine(report, {"[成功]删除可执行文件"});
  else
    reportLine(report, {"[失败]删除可执行文件：", util::fileError("remove", executable, errno).message()});

  std::string database = store::DatabasePath();
  if (::unlink(database.c_str()) == 0) {
    reportLine(report, {"[成功]删除数据库"});
    // A journal left beside a deleted database would be replayed into the
    // next one made at the same path.
    for (const char* suffix : {"-wal", "-shm"}) (void)::unlink((database + suffix).c_str());
  } else {
    // The journal files stay as well, since they belong to the database that is still there.
    reportLine(report, {"[失败]删除数据库：", util::fileError("remove", database, errno).message()});
  }
  return report;
}

}  // namespace veyra::cli
