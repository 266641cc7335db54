#include "cli/commands.hpp"
#include "cli/startup.hpp"

int main(int argc, char** argv) {
  veyra::cli::prepareProcess();
  return veyra::cli::Execute(argc, argv);
}
