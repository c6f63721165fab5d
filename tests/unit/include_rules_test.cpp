// Every folder of src/ includes only the folders below it: a change that makes, say, the web
// layer include an account header fails here, naming the file and the line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;

// Folder -> the folders its files may include (besides itself), as the build declares them: one
// line "folder:allowed allowed ..." per module in the include_rules.txt that CMake writes.
std::map<std::string, std::set<std::string>> read_rules(const std::string &path) {
    std::map<std::string, std::set<std::string>> table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream allowed(line.substr(colon + 1));
        auto &row = table[line.substr(0, colon)];
        for (std::string folder; allowed >> folder;)
            row.insert(folder);
    }
    return table;
}

const std::map<std::string, std::set<std::string>> &allowed() {
    static const auto table = read_rules(OSTREVIA_INCLUDE_RULES_FILE);
    return table;
}

// The quoted includes of every C++ file under `src` that break the table, and the folders
// that the table does not know.
std::vector<std::string> problems_in(const fs::path &src) {
    std::vector<std::string> problems;
    const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const auto &entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp"))
            continue;
        const fs::path rel = entry.path().lexically_relative(src);
        const std::string folder = rel.begin()->string();
        const auto rules = allowed().find(folder);
        if (rules == allowed().end()) {
            problems.push_back(rel.string() + ": la carpeta " + folder + " no está en la tabla");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::smatch m;
            if (!std::regex_search(line, m, include_line))
                continue;
            const std::string target = m[1];
            const auto slash = target.find('/');
            // A bare name is a file beside this one.
            if (slash == std::string::npos)
                continue;
            const std::string to = target.substr(0, slash);
            if (to == folder || rules->second.count(to))
                continue;
            problems.push_back(rel.string() + ":" + std::to_string(n) + ": " + folder +
                               " no puede incluir \"" + target + "\"");
        }
    }
    return problems;
}

TEST(IncludeRules, EveryFolderIncludesOnlyWhatItsRowAllows) {
    const fs::path src = fs::path(testing::source_dir()) / "src";
    ASSERT_TRUE(fs::is_directory(src)) << src;
    std::ostringstream report;
    for (const auto &p : problems_in(src))
        report << p << "\n";
    EXPECT_EQ(report.str(), "");
}

TEST(IncludeRules, AForbiddenIncludeIsReportedWithItsFileAndLine) {
    const testing::TempDir dir;
    const fs::path src = fs::path(dir.path()) / "src";
    fs::create_directories(src / "web");
    fs::create_directories(src / "accounts");
    std::ofstream(src / "web" / "bad.cpp")
        << "#include \"web/http.hpp\"\n\n#include \"accounts/user.hpp\"\n";
    std::ofstream(src / "accounts" / "good.cpp")
        << "#include \"web/http.hpp\"\n#include \"util/text.hpp\"\n";
    std::ofstream(src / "accounts" / "also_good.hpp") << "#include \"good_sibling.hpp\"\n";
    fs::create_directories(src / "misc");
    std::ofstream(src / "misc" / "x.cpp") << "\n";
    const auto problems = problems_in(src);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(std::find(problems.begin(), problems.end(),
                        "web/bad.cpp:3: web no puede incluir \"accounts/user.hpp\""),
              problems.end());
    EXPECT_NE(std::find(problems.begin(), problems.end(),
                        "misc/x.cpp: la carpeta misc no está en la tabla"),
              problems.end());
}

} // namespace
} // namespace ostrevia
