#include <iostream>
#include <string>
#include <vector>

#include <malloc.h>

#include "Commands.h"

int main(int argc, char** argv) {
    // The transfer threads allocate small, short-lived blocks; with an arena per thread the
    // memory freed in one arena is not reused by the others, and the process keeps about twice
    // the memory it uses. Two arenas hold the same work with little contention.
    mallopt(M_ARENA_MAX, 2);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return qrn::cli::RunClient(args, std::cout, std::cerr);
}
