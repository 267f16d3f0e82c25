// The fullscreen bookkeeping of a window whose window manager answers requests late.
#include "shell/fullscreen_state.hpp"

#include <gtest/gtest.h>

namespace kestrune::shell {
namespace {

using namespace std::chrono_literals;

TEST(FullscreenState, TogglesKeepTheirCountWhateverTheWindowManagerHasApplied) {
    FullscreenState state;
    const auto start = FullscreenState::Clock::time_point{} + 100s;
    // Four toggles, each reading the state the one before asked for; the window manager answers
    // the first two between the second and the third, and the last two at the end.
    auto now = start;
    const auto toggle = [&] {
        state.requested(!state.current(now), now);
        now += 1ms;
    };
    toggle();             // on
    toggle();             // off
    state.applied(true);  // the answer to the first
    EXPECT_FALSE(state.current(now)) << "the second request is still pending";
    state.applied(false);  // the answer to the second
    toggle();              // on
    state.applied(true);
    toggle();  // off
    EXPECT_FALSE(state.current(now));
    state.applied(false);
    EXPECT_FALSE(state.current(now + 10s));

    // An odd number ends fullscreen, with the answers arriving in any interleaving.
    for (int i = 0; i < 5; ++i)
        toggle();
    state.applied(true);
    state.applied(false);
    EXPECT_TRUE(state.current(now));
    state.applied(true);
    EXPECT_TRUE(state.current(now + 10s));
}

TEST(FullscreenState, AnUnansweredRequestGivesWayToTheWindowManager) {
    FullscreenState state;
    const auto start = FullscreenState::Clock::time_point{} + 100s;
    state.applied(true);
    // Asked for the state it already has: the window manager says nothing.
    state.requested(true, start);
    EXPECT_TRUE(state.current(start));
    // The player leaves fullscreen through the window manager, later.
    state.applied(false);
    EXPECT_FALSE(state.current(start + FullscreenState::kAnswerTime));
    // A state the window manager changes on its own is followed at once.
    state.applied(true);
    EXPECT_TRUE(state.current(start + 5s));
}

}  // namespace
}  // namespace kestrune::shell
