/*
 * Passes run the arguments after the program name; with argc 0 the list is empty.
 */
#include "app/modes.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ravo::app::run(args);
}
