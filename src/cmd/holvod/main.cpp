/*
 * Hands the command line to the server's Main and returns its result.
 */
#include "server/main.h"

int main(int argc, char** argv) { return holvo::server::Main(argc, argv); }
