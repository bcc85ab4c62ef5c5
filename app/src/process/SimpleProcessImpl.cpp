/*
 * Starts another program through posix_spawn and, when asked, waits for it to end. Launch settles
 * which executable to run, has SplitArguments cut the argument text into words and passes both on
 * without a shell, so wildcards and variables are not expanded. Nothing is started when either
 * step fails.
 */
#include "qrn/process/posix/SimpleProcessImpl.h"

#include <cerrno>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qrn/updater/posix/Bundle.h"

extern char** environ;

namespace qrn::process::posix {

// Quoted and plain pieces join into one word: a'b c'd gives "ab cd". A quote without its partner
// yields nullopt.
std::optional<std::vector<std::string>> SimpleProcessImpl::SplitArguments(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) return std::nullopt;
            word += text.substr(i + 1, close - i - 1);
            i = close;
            // Set even when nothing stood between the quotes, so that '' counts as an empty
            // argument.
            inWord = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

bool SimpleProcessImpl::Launch(bool wait, bool, const std::string& arguments) {
    // A bundle starts through its declared executable; anything else is started as it is.
    std::string executable = Path();
    if (const auto bundle = updater::posix::Bundle::Open(Path())) {
        executable = bundle->ExecutablePath();
        if (executable.empty()) return false;
    }
    const auto words = SplitArguments(arguments);
    if (!words) return false;

    std::vector<std::string> args{executable};
    args.insert(args.end(), words->begin(), words->end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must therefore be complete before this
    // loop and stay unchanged until the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    // Its own session, so that it outlives the updater and does not share its terminal signals.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // The empty mask above leaves no signal blocked in the child; the full set here puts signals
    // the parent ignores back to their default action.
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    pid_t child = 0;
    const int error =
        posix_spawn(&child, executable.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return false;
    if (!wait) return true;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, hence the retry on EINTR.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qrn::process::posix
