#pragma once
// The operator's commands of ostrevia-central, apart from serving: create a clinic or an
// account, list them, revoke every upload token of a clinic, and the first-run set-up. Passwords
// are read from `in` (one line) or, when `in` is a terminal, from a prompt without echo; never from
// the command line.

#include <iosfwd>
#include <string>
#include <vector>

namespace ostrevia::central {

class CentralService;

// Runs `command` with its options (`args`, after the command name). Gives the exit status:
// 0 done, 1 refused or failed (reason on `err`), 2 bad usage.
int run_command(CentralService &service, const std::string &command,
                const std::vector<std::string> &args, std::istream &in, bool in_is_terminal,
                std::ostream &out, std::ostream &err);

// First run: when no clinic exists, creates one and an administrator account with a generated
// password, written to `<data_dir>/admin-inicial.txt` (owner-only); prints that file's path.
// Does nothing when a clinic exists. Gives the exit status as run_command.
int initialise_if_empty(CentralService &service, const std::string &clinica_id,
                        const std::string &nombre, const std::string &email, std::ostream &out,
                        std::ostream &err);

} // namespace ostrevia::central
