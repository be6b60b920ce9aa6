/*
 * Hands the command line to the client's Main and returns its result.
 */
#include "client/main.h"

int main(int argc, char** argv) { return holvo::client::Main(argc, argv); }
