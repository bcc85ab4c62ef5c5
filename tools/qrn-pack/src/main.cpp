/*
 * Passes the arguments after the program name to RunCommandLine and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "qrn/publish/CommandLine.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return qrn::publish::RunCommandLine(args, std::cout, std::cerr);
}
