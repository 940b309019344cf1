// The quorvel program.

#include <string>
#include <vector>

#include "control/startup.hpp"

int main(int argc, char** argv) {
  return quorvel::startup::main(std::vector<std::string>(argv, argv + argc));
}
