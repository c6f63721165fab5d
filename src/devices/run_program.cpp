/*
 * Reduces one program run to a yes-or-no result with a ready message: the name is resolved first,
 * then the outcome is tested in the order not started, timed out, exit status, so the exit status
 * is read only for a program that ended by itself.
 */
#include "devices/run_program.hpp"

#include "util/process.hpp"
#include "util/text.hpp"

namespace ostrevia::devices {

ProgramResult run_program(const std::vector<std::string> &argv, std::chrono::milliseconds timeout) {
    ProgramResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = "no se indicó el programa";
        return result;
    }
    const std::string &name = argv[0];
    const auto path = util::find_program(name);
    if (!path) {
        result.error = "no se encontró el programa " + name;
        return result;
    }
    std::vector<std::string> args = argv;
    args[0] = *path;
    // Rounded up to whole seconds: 1500 ms becomes 2 s, and 1 ms becomes 1 s instead of a zero
    // limit. The time-out message gives this rounded figure.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout);
    const util::ProgramResult r = util::run_program(args, {}, seconds);
    result.output = r.out + r.err;
    if (!r.started) {
        result.error = "no se pudo ejecutar " + name + ": " + r.error;
        return result;
    }
    if (r.timed_out) {
        result.error = name + " no terminó en " + std::to_string(seconds.count()) + " segundos";
        return result;
    }
    if (r.exit_status == 0) {
        result.ok = true;
        return result;
    }
    result.error = r.exit_status >= 0
                       ? name + " terminó con código " + std::to_string(r.exit_status)
                       : name + " terminó por una señal";
    const std::string out = util::trim(result.output);
    if (!out.empty())
        result.error += ": " + out;
    return result;
}

} // namespace ostrevia::devices
