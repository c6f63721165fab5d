#pragma once
// Runs an external program (pg_dump, psql, wg) with an argument vector, never through a shell, with
// a minimal environment and its extra variables (the database password travels only there), a
// time limit and a cancellation flag. Standard output and error are collected as text.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrevia::util {

struct ProgramResult {
    bool started = false;   // false: the program could not be started (`error` says why)
    bool timed_out = false; // ended by us at the time limit
    bool cancelled = false; // ended by us because `cancel` was set
    int exit_status = -1;   // the exit status, or -1 when it ended by a signal
    std::string out;
    std::string err;
    std::string error;
};

// The program named by `name`: a path when it holds "/", else the first executable of that name
// on PATH. Nothing when there is none.
std::optional<std::string> find_program(const std::string &name);

// Runs `argv` (argv[0] a path to the program) in a process group of its own, with a minimal
// environment: PATH, HOME, LANG, LC_ALL, LC_CTYPE and TZ as this process has them (PATH always),
// plus `extra_env`; never the rest of ours (SECRET_KEY, FERNET_KEY, database settings). The
// program inherits no descriptor above standard error. At `timeout`, or when `cancel` becomes true,
// the whole group is ended (SIGTERM, then SIGKILL) and waited for. Never throws.
ProgramResult run_program(const std::vector<std::string> &argv,
                          const std::vector<std::pair<std::string, std::string>> &extra_env,
                          std::chrono::seconds timeout, const std::atomic<bool> *cancel = nullptr);
// The same with `input` written to the program's standard input, which is then closed (for text
// that must not travel in the arguments, which every local user can read). A program that ends
// without reading it all is not an error of this call.
ProgramResult
run_program_with_input(const std::vector<std::string> &argv,
                       const std::vector<std::pair<std::string, std::string>> &extra_env,
                       const std::string &input, std::chrono::seconds timeout);

} // namespace ostrevia::util
