#pragma once
// Runs an external program with an argument vector (never through a shell) and a time-out.
// Safe to call from any thread; never throws for the program's own failures.

#include <chrono>
#include <string>
#include <vector>

namespace ostrevia::devices {

struct ProgramResult {
    bool ok = false;    // started, ended by itself within the time-out, exit status 0
    std::string output; // standard output and error together
    std::string error;  // Spanish reason when not ok: not found, time-out, exit status
};

// Runs `argv[0]` (looked up on the search path when it holds no "/") with the rest of `argv` as
// its arguments, standard input from /dev/null. The program runs in a process group of its
// own, which is killed as a whole when `timeout` passes.
ProgramResult run_program(const std::vector<std::string> &argv, std::chrono::milliseconds timeout);

} // namespace ostrevia::devices
