/*
 * Runs a tool under a time limit and reports a timeout as a test failure that does not stop the
 * test, so the caller still gets the captured run.
 */
#include "support/tool_run.hpp"

#include <gtest/gtest.h>

namespace movanith::test {

// Arguments are joined without quoting, so one holding a space reads as two.
std::string command_text(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const auto& arg : args) {
        text.append(" ").append(arg);
    }
    return text;
}

std::expected<platform::CapturedRun, platform::RunError>
run_tool(const std::string& program, const std::vector<std::string>& args,
         std::chrono::seconds limit) {
    platform::RunOptions options;
    options.limit = limit;
    auto run = platform::run_captured(program, args, options);
    if (run && run->timed_out) {
        ADD_FAILURE() << command_text(program, args) << " did not end within " << limit.count()
                      << " s and was killed; its output: \"" << run->out << "\"; its errors: \""
                      << run->err << "\"";
    }
    return run;
}

} // namespace movanith::test
