// Opening the database at start-up: the first run creates
// the file, the schema, the first administrator and the stored records;
// later runs open it and load the registered records into memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/database.hpp"
#include "store/sysconf.hpp"
#include "util/error.hpp"

namespace veyra::store {

// Prints "Database path: <path>\n" on standard output, then opens the
// database at DatabasePath() and returns it: the caller (the program's
// entry) owns the one database of the process and hands it to whatever
// uses it. A missing file fails
// with the file-status error ("stat <path>: no such file or directory")
// unless `create` is set; then the file is made (mode 0600: it holds login
// credentials), the schema is run, the first administrator "superman" is
// inserted and every record of `records` is saved. An existing file is
// opened and every record of `records` loaded. Errors: "创建数据库错误：%s",
// "初始化数据库错误：%s", a record's own error. Not transactional: a failure
// leaves what was done before it. Call once per process.
util::Result<std::unique_ptr<Database>> Init(bool create, const RecordRegistry& records);

// The fixed id, name and tunnel address of the first administrator.
inline constexpr char kFirstAdminId[] = "01772724543978831448818781367981";
inline constexpr char kFirstAdminUsername[] = "superman";
inline constexpr char kFirstAdminTunnelAddress[] = "100.100.100.99/32";

// The environment variable that supplies the initial administrator password.
inline constexpr char kAdminPasswordEnv[] = "VEYRA_ADMIN_PASSWORD";
// Without it a password is generated and written once, mode 0600, to this
// file in RootDirectory(true); an existing file is kept and its password
// used, so the file always tells the password of the current database.
inline constexpr char kAdminPasswordFile[] = "initial-admin-password";

// The special characters a generated password draws from.
inline constexpr std::string_view kPasswordSpecials = "$@!%*#?&.";

// At least 12 characters, only letters, digits and kPasswordSpecials, at
// least one lower-case letter, one upper-case letter, one digit and one
// special.
bool isStrongPassword(std::string_view password);

// A new random password (16 characters) that satisfies isStrongPassword,
// from the system's secure generator.
std::string generatePassword();

}  // namespace veyra::store
