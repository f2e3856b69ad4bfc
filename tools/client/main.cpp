/*
 * Entry point: runs the client on the process's standard streams.
 */
#include <iostream>

#include "client_tool.h"

int main(int argc, char** argv) { return zuzudid::client_tool::runClient(argc, argv, std::cout, std::cerr); }
