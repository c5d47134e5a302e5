// System-test runs of the real uploader on can0: candump as the independent witness, the
// simulated boards beside it, and what each ended with.
#pragma once

#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixtures.h"

namespace busrun {

inline std::string quorrelby() { return fixture::env_or("QUORRELBY", "quorrelby"); }
inline std::string boardsim() { return fixture::env_or("TOOLS_DIR", ".") + "/boardsim"; }

inline fixture::Child start_candump()
{
    int before = fixture::receivers("can0");
    fixture::Child c = fixture::spawn({"/usr/bin/candump", "-L", "can0"});
    for (int i = 0; i < 1000 && fixture::receivers("can0") <= before; i++)
        usleep(10000);
    return c;
}

inline std::string stop_candump(fixture::Child &c)
{
    kill(c.pid, SIGINT); // candump flushes what it printed on an orderly end
    std::string out = fixture::drain(c.out, 5000);
    fixture::wait_exit(c, 5000);
    fixture::kill_child(c);
    return out;
}

// The destinations of the uploader's frames (source node 0) in candump's log, as "79 7B".
inline std::string nodes_addressed(const std::string &frames)
{
    std::regex ours("can0 1[0-9A-F]{3}00([0-9A-F]{2})#");
    std::set<std::string> nodes;
    for (auto it = std::sregex_iterator(frames.begin(), frames.end(), ours); it != std::sregex_iterator(); ++it)
        nodes.insert((*it)[1].str());
    std::string addressed;
    for (const std::string &n : nodes)
        addressed += (addressed.empty() ? "" : " ") + n;
    return addressed;
}

struct BusRun {
    int status = -1;
    std::string out, err, frames;
    std::vector<int> boardStatuses;
    std::vector<std::string> boardOuts;
};

// The uploader with args (args whole when uploaderFirst is false, for a wrapper such as
// script(1)), then one boardsim per options list on image; until the uploader ends.
inline BusRun run_on_bus(std::vector<std::string> args, const std::vector<std::vector<std::string>> &boards,
                         const std::string &image, bool uploaderFirst = true)
{
    using Clock = std::chrono::steady_clock;
    BusRun r;
    fixture::Child dump = start_candump();
    if (uploaderFirst)
        args.insert(args.begin(), quorrelby());
    fixture::Child u = fixture::spawn(args);
    usleep(300000); // listening before the boards speak
    std::vector<fixture::Child> sims;
    for (const auto &options : boards) {
        std::vector<std::string> argv = {boardsim(), "--image", image};
        argv.insert(argv.end(), options.begin(), options.end());
        sims.push_back(fixture::spawn(argv));
    }
    for (auto end = Clock::now() + std::chrono::seconds(120); r.status == -1 && Clock::now() < end;) {
        r.out += fixture::take(u.out, 100);
        r.err += fixture::take(u.err, 0);
        r.status = fixture::wait_exit(u, 0);
    }
    r.out += fixture::drain(u.out, 1000);
    r.err += fixture::drain(u.err, 500);
    for (fixture::Child &b : sims) {
        r.boardOuts.push_back(fixture::drain(b.out, 60000) + fixture::drain(b.err, 500));
        r.boardStatuses.push_back(fixture::wait_exit(b, 30000));
        fixture::kill_child(b);
    }
    fixture::kill_child(u);
    r.frames = stop_candump(dump);
    return r;
}

} // namespace busrun
