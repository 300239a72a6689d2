/*
 * Hands the process arguments to cli_main and returns its status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) {
  return parlanx::cli::cli_main(argc, argv);
}
