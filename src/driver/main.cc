/*
 * Passes the arguments after argv[0] on and returns the exit code.
 */
#include <string>
#include <vector>

#include "driver/driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return kyt::RunKyt(arguments);
}
