// The headless program's end requests: POSIX signals, and on Windows the console's events as
// its handler receives them (Ctrl+C also arrives for real in the program's run under Wine).

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "termination_watch.hpp"

namespace zemtra::headless {
namespace {

using namespace std::chrono_literals;

// wait() on a thread of its own; the future is ready once it returned. A test whose wait never
// ends leaves the watch to that thread (it is never freed) and fails instead of hanging.
std::future<void> waitOn(TerminationWatch& watch) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([&watch, done] {
        watch.wait();
        done->set_value();
    }).detach();
    return future;
}

bool ends(std::future<void>& waited, std::unique_ptr<TerminationWatch>& watch, std::chrono::milliseconds limit) {
    if (waited.wait_for(limit) == std::future_status::ready) return true;
    watch.release();
    return false;
}

#ifdef _WIN32

struct ConsoleEvent {
    const char* label;
    DWORD event;
};

class ConsoleEventTest : public ::testing::TestWithParam<ConsoleEvent> {};

TEST_P(ConsoleEventTest, EndsTheWaitAndIsHandled) {
    auto watch = std::make_unique<TerminationWatch>();
    watch->serving();
    auto waited = waitOn(*watch);
    EXPECT_TRUE(watch->consoleEvent(GetParam().event));
    EXPECT_TRUE(ends(waited, watch, 5s));
}

INSTANTIATE_TEST_SUITE_P(KeysAtTheConsole, ConsoleEventTest,
                         ::testing::Values(ConsoleEvent{"ctrl_c", CTRL_C_EVENT}, ConsoleEvent{"ctrl_break", CTRL_BREAK_EVENT}),
                         [](const auto& info) { return std::string(info.param.label); });

class ClosingEventTest : public ::testing::TestWithParam<ConsoleEvent> {};

// The process ends once the handler returns, so the handler must wait for the stop.
TEST_P(ClosingEventTest, HandlerReturnsOnlyAfterTheServerStopped) {
    auto watch = std::make_unique<TerminationWatch>();
    watch->serving();
    auto waited = waitOn(*watch);
    auto handled = std::async(std::launch::async, [&] { return watch->consoleEvent(GetParam().event); });
    ASSERT_TRUE(ends(waited, watch, 5s));
    EXPECT_EQ(handled.wait_for(300ms), std::future_status::timeout) << "returned before the stop";
    watch->stopped();
    ASSERT_EQ(handled.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(handled.get());
}

INSTANTIATE_TEST_SUITE_P(ConsoleGoes, ClosingEventTest,
                         ::testing::Values(ConsoleEvent{"close", CTRL_CLOSE_EVENT}, ConsoleEvent{"logoff", CTRL_LOGOFF_EVENT},
                                           ConsoleEvent{"shutdown", CTRL_SHUTDOWN_EVENT}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ConsoleEvents, OthersAreLeftToTheNextHandler) {
    auto watch = std::make_unique<TerminationWatch>();
    watch->serving();
    auto waited = waitOn(*watch);
    EXPECT_FALSE(watch->consoleEvent(7));
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    watch->consoleEvent(CTRL_C_EVENT);  // lets the waiting thread go before the watch does
    EXPECT_TRUE(ends(waited, watch, 5s));
}

#else

class EndSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(EndSignalTest, EndsTheWaitOnceServing) {
    auto watch = std::make_unique<TerminationWatch>();
    watch->serving();
    auto waited = waitOn(*watch);
    ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
    EXPECT_TRUE(ends(waited, watch, 5s));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignalTest, ::testing::Values(SIGINT, SIGTERM));

#endif

}  // namespace
}  // namespace zemtra::headless
