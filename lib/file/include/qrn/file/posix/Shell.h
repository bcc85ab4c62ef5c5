#pragma once

#include <cstdio>
#include <memory>
#include <new>
#include <sstream>
#include <string>

namespace qrn::file::posix {

// Runs command lines through the system shell. Thread-safe.
class Shell {
public:
    // Runs command and returns its standard output; retried up to retries more times when it
    // fails or exits non-zero, then throws E. std::bad_alloc when no process can be started.
    template <class E>
    static std::string Execute(const std::string& command, unsigned retries);

    // Quotes s as one word for a POSIX shell: single quotes around it, each embedded single
    // quote written as '\''. Nothing inside can expand or end the word.
    static std::string Escape(const std::string& s);
};

template <class E>
std::string Shell::Execute(const std::string& command, unsigned retries) {
    struct PipeCloser {
        void operator()(FILE* pipe) const {
            if (pipe) pclose(pipe);
        }
    };
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    if (!pipe) throw std::bad_alloc();
    std::ostringstream output;
    try {
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, pipe.get())) output << buffer;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw E();
    }
    const int status = pclose(pipe.release());
    if (status != 0 || !output) {
        if (retries == 0) throw E();
        return Execute<E>(command, retries - 1);
    }
    return output.str();
}

}  // namespace qrn::file::posix
