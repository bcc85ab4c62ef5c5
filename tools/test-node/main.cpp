// qrn-test-node: serves a folder (and single files) on 127.0.0.1 with a fault plan until it
// receives SIGINT or SIGTERM, then prints how many requests it answered.

#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/program_options.hpp>
#include <signal.h>

#include "qrn/testing/TestNode.h"

namespace po = boost::program_options;

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::string root;
    std::vector<std::string> files;
    qrn::testing::FaultPlan plan;
    std::int64_t delayMs = 0;
    // For dropAfter and flipAt, -1 means the option is off, because 0 is a usable byte count and
    // offset.
    std::int64_t dropAfter = -1;
    std::int64_t flipAt = -1;

    po::options_description options("qrn-test-node options");
    options.add_options()("help,h", "show this help")("port,p", po::value(&port)->default_value(0),
                                                      "port on 127.0.0.1 (0: any free port)")(
        "root,r", po::value(&root), "folder to serve")(
        "file,f", po::value(&files)->composing(),
        "URL-PATH=LOCAL-FILE: serve one file at a path (repeatable)")(
        "status", po::value(&plan.status)->default_value(0), "answer every request with it")(
        "delay-ms", po::value(&delayMs)->default_value(0), "delay before the headers")(
        "trickle", po::value(&plan.trickleBytesPerSecond)->default_value(0),
        "body rate in bytes per second")("drop-after", po::value(&dropAfter)->default_value(-1),
                                         "close the connection after this many body bytes")(
        "flip-at", po::value(&flipAt)->default_value(-1), "invert the byte at this file offset")(
        "fail-first", po::value(&plan.failFirst)->default_value(0),
        "fail this many requests, then recover")(
        "fail-status", po::value(&plan.failStatus)->default_value(503), "status of those failures")(
        "refuse", "reset every connection at once")(
        "forward", "act as a forwarding proxy for loopback origins");
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        // store only fills the map; notify copies the values into port, root, files and the plan
        // fields bound above. Options without a bound variable, such as refuse, are looked up with
        // count instead.
        po::notify(values);
    } catch (const po::error& error) {
        std::cerr << error.what() << "\n" << options;
        return 2;
    }
    if (values.count("help")) {
        std::cout << options;
        return 0;
    }
    plan.headerDelay = std::chrono::milliseconds(delayMs);
    // A negative value leaves the plan's own default in place, while --drop-after 0 does set the
    // field, to 0.
    if (dropAfter >= 0) plan.dropAfterBytes = static_cast<std::uint64_t>(dropAfter);
    if (flipAt >= 0) plan.flipByteAt = static_cast<std::uint64_t>(flipAt);
    plan.refuseConnections = values.count("refuse") > 0;

    // Blocked before the node starts its threads, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A SIGINT or SIGTERM that arrives during the setup below stays pending, and sigwait then
    // returns at once.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    qrn::testing::TestNode node(port);
    if (!root.empty()) node.ServeFolder(root);
    for (const std::string& file : files) {
        const auto equals = file.find('=');
        // An empty argument has no '=', so the first test catches it before file[0] is looked at.
        // The split is at the first '=': "/a=b=c.bin" gives the path "/a" and the local file
        // "b=c.bin".
        if (equals == std::string::npos || file[0] != '/') {
            std::cerr << "--file wants URL-PATH=LOCAL-FILE, got " << file << "\n";
            return 2;
        }
        std::ifstream in(file.substr(equals + 1), std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << file.substr(equals + 1) << "\n";
            return 2;
        }
        std::ostringstream bytes;
        // The whole file is read into memory, in binary mode so that its bytes stay unchanged. For
        // an empty file this insertion sets failbit on the stream, but str() still returns the
        // empty content.
        bytes << in.rdbuf();
        node.AddFile(file.substr(0, equals), bytes.str());
    }
    node.SetFaultPlan(plan);
    node.EnableForwarding(values.count("forward") > 0);
    // std::endl flushes, so a parent process reading this output through a pipe gets the URL
    // before sigwait blocks.
    std::cout << "listening on " << node.Url("/") << std::endl;

    int received = 0;
    // sigwait consumes the signal, so its default action does not end the process and the totals
    // below still get printed.
    sigwait(&signals, &received);
    node.Stop();
    std::cout << "answered " << node.Requests().size() << " requests on " << node.Connections()
              << " connections" << std::endl;
    return 0;
}
