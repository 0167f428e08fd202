// Library refresh of a generated tree of 20,000 empty files in 2,000 folders (half episode
// folders, half folders of single films), against `find DIR -type f -printf '%s %T@ %p\n'`
// walking and stating the same tree. Both run warm; the first refresh goes into a new library
// each round, through its commit. Medians of 5 alternating rounds; goal: at most 1.5 of find.

#include "library/database.hpp"
#include "library/places.hpp"
#include "library/refresh.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NoEvents : public movanith::platform::AppEvents {
public:
    movanith::util::Status emit(std::string_view, const movanith::util::Json&) override {
        return {};
    }
};

std::string number(int value, int width) {
    std::string text = std::to_string(value);
    return std::string(width > static_cast<int>(text.size()) ? width - text.size() : 0, '0') + text;
}

// 20 groups × 100 folders; even folders hold 10 episodes, odd ones 10 single films.
void make_tree(const fs::path& root) {
    for (int group = 0; group < 20; ++group) {
        fs::path group_dir = root / ("group " + number(group, 2));
        for (int folder = 0; folder < 100; ++folder) {
            int n = group * 100 + folder;
            bool episodes = folder % 2 == 0;
            std::string name = (episodes ? "Show " : "Films ") + number(n, 4);
            fs::path dir = group_dir / name;
            fs::create_directories(dir);
            for (int k = 1; k <= 10; ++k) {
                std::string file = episodes ? name + " " + number(k, 2) + ".mkv"
                                            : "Film " + number(n, 4) + "-" + number(k, 2) + ".mp4";
                std::ofstream(dir / file);
            }
        }
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    using namespace movanith;
    std::string pattern = (platform::system_temp_dir() / "movanith-bench-refresh-XXXXXX").native();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path dir = pattern;
    fs::path tree = dir / "tree";
    fs::create_directories(dir / "data");
    make_tree(tree);

    NoEvents events;
    std::vector<std::string> find_args = {tree.native(), "-type", "f", "-printf", "%s %T@ %p\n"};

    // Waited for directly (run_captured polls every 10 ms, which would add to find's time);
    // the listing goes to /dev/null, as `find … > /dev/null` would.
    auto time_find = [&]() {
        auto start = Clock::now();
        auto child = platform::ChildProcess::spawn("find", find_args, {});
        auto ended =
            child ? child->wait() : util::Result<platform::ExitStatus>(util::fail("spawn"));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ended || !ended->success()) {
            std::fprintf(stderr, "find failed\n");
            std::exit(1);
        }
        return seconds;
    };
    // Each first refresh goes into a library of its own, created (not timed) just before.
    int library_number = 0;
    auto new_library = [&]() {
        fs::path data = dir / ("data-" + std::to_string(++library_number));
        fs::create_directories(data);
        auto db = library::open_library_database(data);
        if (!db) {
            std::fprintf(stderr, "%s\n", db.error().message.c_str());
            std::exit(1);
        }
        auto guard = library::lock_db(**db);
        if (!guard || !library::insert_place(guard->connection(), tree.native(), std::nullopt)) {
            std::fprintf(stderr, "cannot add the place\n");
            std::exit(1);
        }
        return *db;
    };
    auto time_refresh = [&](library::LibraryDb& db, std::size_t* added) {
        auto start = Clock::now();
        auto summary = library::refresh_library_task(db, events);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!summary) {
            std::fprintf(stderr, "refresh failed: %s\n", summary.error().message.c_str());
            std::exit(1);
        }
        if (added != nullptr) {
            *added = summary->added.size();
        }
        return seconds;
    };

    // Warm the caches with one walk of each, then alternate.
    time_find();
    {
        auto warm = new_library();
        time_refresh(*warm, nullptr);
    }
    std::size_t added = 0;
    std::vector<double> finds;
    std::vector<double> imports;
    std::vector<double> refreshes;
    for (int round = 0; round < 5; ++round) {
        auto db = new_library();
        finds.push_back(time_find());
        imports.push_back(time_refresh(*db, &added));
        refreshes.push_back(time_refresh(*db, nullptr));
    }
    double find_s = median(finds);
    double import_s = median(imports);
    double refresh_s = median(refreshes);

    std::printf("tree: 20000 files in 2000 folders, %zu movies\n", added);
    std::printf("find (walk + stat):        %8.1f ms\n", find_s * 1000);
    std::printf("first refresh (import):    %8.1f ms\n", import_s * 1000);
    std::printf("refresh (unchanged tree):  %8.1f ms  ratio %.2f\n", refresh_s * 1000,
                refresh_s / find_s);
    std::printf("first refresh ratio refresh/find: %.2f (goal <= 1.50)\n", import_s / find_s);

    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
