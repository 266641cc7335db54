// Test helper: the SysV installer on the real paths of the mount namespace
// it runs in. `initsys_driver install|uninstall|start|stop <executable>`;
// prints the error and exits 1 on failure.
#include <iostream>
#include <string>

#include "initsys/service.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: initsys_driver install|uninstall|start|stop <executable>\n";
    return 2;
  }
  veyra::initsys::ServiceDefinition definition;
  definition.Executable = argv[2];
  auto service = veyra::initsys::New(nullptr, definition, veyra::initsys::System::SysV, {});
  if (!service) {
    std::cerr << service.error().message() << "\n";
    return 1;
  }
  std::string action = argv[1];
  veyra::util::Status st;
  if (action == "install") st = (*service)->Install();
  else if (action == "uninstall") st = (*service)->Uninstall();
  else if (action == "start") st = (*service)->Start();
  else if (action == "stop") st = (*service)->Stop();
  else st = veyra::util::fail("unknown action " + action);
  if (!st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  return 0;
}
