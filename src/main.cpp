// The quorvel program.

#include <string>
#include <vector>

#include "app/startup.hpp"

// Passes the arguments, program name included, to startup as owned strings.
int main(int argc, char** argv) {
  return quorvel::startup::main(std::vector<std::string>(argv, argv + argc));
}
