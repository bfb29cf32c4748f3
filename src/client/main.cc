/*
 * Runs the client with standard output and error and returns its exit status.
 */
#include <iostream>

#include "client/cli.h"

int main(int argc, char** argv) {
  return brimvale::knock::run_knock(argc, argv, {std::cout, std::cerr});
}
