/*
 * Process entry point: hands the arguments to daemon_main and returns its exit status.
 */
#include "daemon/startup.h"

int main(int argc, char** argv) { return brimvale::daemon_main(argc, argv); }
