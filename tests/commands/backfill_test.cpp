// A refresh whose cover backfill cannot take the request still succeeds, saying so every time.

#include "command_fixture.hpp"
#include "media/cover_backfill.hpp"

using namespace movanith;
using namespace movanith::commands::test_fixture;

TEST_F(CommandFixture, AClosedBackfillSchedulerIsReportedOnEveryRefresh) {
    context->backfill->close();
    const util::Json empty = util::Json::parse(R"({"added":[],"removed":[],"updated":[]})");
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStderr();
        auto answer = call("refresh_library");
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, resolved(empty));
        EXPECT_EQ(printed, "cover backfill scheduler is unavailable\n");
    }
}
