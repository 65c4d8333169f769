#include "zemtraproxy/compression/sessions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zemtra {
namespace {

// An executor that keeps what it is handed, to run when the test says.
struct HeldExecutor {
    std::vector<std::function<void()>> handed;
    Executor executor() {
        return [this](std::function<void()> work) { handed.push_back(std::move(work)); };
    }
};

TEST(SessionTurn, OneHolderAtATimeAndTheRestInOrderOnTheirExecutors) {
    Conversation state;
    HeldExecutor first;
    HeldExecutor second;
    std::vector<std::string> ran;

    state.takeTurn(first.executor(), [&] { ran.push_back("a"); });
    EXPECT_EQ(ran, (std::vector<std::string>{"a"})) << "a free turn runs at once, here";
    state.takeTurn(second.executor(), [&] { ran.push_back("b"); });
    state.takeTurn(first.executor(), [&] { ran.push_back("c"); });
    EXPECT_EQ(ran.size(), 1u) << "a taken turn runs nothing else";

    state.passTurn();  // a lets go: b gets the turn, on b's executor
    ASSERT_EQ(second.handed.size(), 1u);
    EXPECT_TRUE(first.handed.empty());
    second.handed.front()();
    state.passTurn();  // b lets go: c next
    ASSERT_EQ(first.handed.size(), 1u);
    first.handed.front()();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));

    state.passTurn();  // c lets go: the turn is free again
    state.takeTurn(first.executor(), [&] { ran.push_back("d"); });
    EXPECT_EQ(ran.back(), "d");
    EXPECT_EQ(first.handed.size(), 1u);
    state.passTurn();
}

}  // namespace
}  // namespace zemtra
