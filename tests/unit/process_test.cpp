#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "support/test_env.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace ostrevia {
namespace {

// Sets a variable of this process for the test's length and puts back what was there.
class ScopedVariable {
  public:
    ScopedVariable(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char *name_;
    std::optional<std::string> old_;
};

std::string read(const std::string &path) {
    std::string s;
    util::read_file(path, s);
    return s;
}

// A program the server starts (pg_dump, wg) gets the variables it needs and the extra ones it is
// given, never the server's keys, and none of the server's open files or sockets.
TEST(RunProgram, TheProgramGetsAMinimalEnvironmentAndNoInheritedDescriptors) {
    testing::TempDir dir;
    const ScopedVariable secret("SECRET_KEY", "clave-de-sesiones");
    const ScopedVariable fernet("FERNET_KEY", "clave-de-secretos");
    const ScopedVariable other("OSTREVIA_OTRA_VARIABLE", "x");
    const ScopedVariable lang("LANG", "es_AR.UTF-8");
    // Descriptors a server holds without close-on-exec: a file and a socket.
    const int file = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(socket, 0);

    const std::string program = dir.file("programa");
    std::ofstream(program) << "#!/bin/sh\n"
                              "env > '"
                           << dir.file("env")
                           << "'\n"
                              // ls reads the folder through one descriptor of its own, the lowest
                              // free one: 3 when nothing else was inherited.
                              "ls /proc/self/fd > '"
                           << dir.file("fds") << "'\n";
    ::chmod(program.c_str(), 0700);
    const util::ProgramResult r = util::run_program({program}, {{"PGPASSWORD", "clave-de-la-base"}},
                                                    std::chrono::seconds(20));
    ::close(file);
    ::close(socket);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.exit_status, 0) << r.err;

    const std::string env = "\n" + read(dir.file("env"));
    for (const char *absent : {"SECRET_KEY=", "FERNET_KEY=", "OSTREVIA_OTRA_VARIABLE="}) {
        EXPECT_EQ(env.find(std::string("\n") + absent), std::string::npos) << absent << env;
    }
    for (const char *present : {"PATH=", "LANG=es_AR.UTF-8", "PGPASSWORD=clave-de-la-base"}) {
        EXPECT_NE(env.find(std::string("\n") + present), std::string::npos) << present << env;
    }
    std::istringstream listed(read(dir.file("fds")));
    std::set<std::string> fds;
    for (std::string fd; listed >> fd;)
        fds.insert(fd);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

// Text for the program's standard input: read whole however long it is, and a program that
// never reads it (or closes it) neither blocks the call nor ends this process with SIGPIPE.
TEST(RunProgram, StandardInputReachesTheProgramWhole) {
    const std::string cat = util::find_program("cat").value();
    std::string largo;
    for (int i = 0; largo.size() < 300000; ++i)
        largo += "línea " + std::to_string(i) + " -n $(id) 'x'\n";
    struct Case {
        std::vector<std::string> argv;
        std::string input;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{cat}, "-e Ana \"Gómez\"", "-e Ana \"Gómez\""},
        {{cat}, largo, largo},
        {{cat}, "", ""},
        {{util::find_program("true").value()}, largo, ""},
        {{util::find_program("head").value(), "-c", "3"}, largo, largo.substr(0, 3)},
    };
    for (const auto &k : cases) {
        const auto r = util::run_program_with_input(k.argv, {}, k.input, std::chrono::seconds(20));
        EXPECT_TRUE(r.started) << k.argv[0];
        EXPECT_FALSE(r.timed_out) << k.argv[0];
        EXPECT_EQ(r.exit_status, 0) << k.argv[0];
        EXPECT_EQ(r.out, k.out) << k.argv[0];
    }
}

} // namespace
} // namespace ostrevia
