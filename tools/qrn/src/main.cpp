#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // A finished command ends the process at once: its teardown would cost milliseconds of
    // every run and change nothing on disk or on the network.
    return qrn::cli::RunClient(args, std::cout, std::cerr, [](int status) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    });
}
