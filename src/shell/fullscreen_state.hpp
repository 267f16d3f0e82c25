// A window's fullscreen state where a window manager applies requests later. For a short while
// after a request, the state is what the request asked for: toggles in quick succession then each
// flip what the toggle before asked for, whatever the window manager has applied yet (its answers
// to the earlier requests are still on their way). Once requests have stopped for that long, the
// state is what the window manager has applied, including changes it makes on its own.
#pragma once

#include <chrono>
#include <optional>

namespace kestrune::shell {

class FullscreenState {
  public:
    using Clock = std::chrono::steady_clock;
    // Far longer than a window manager takes to answer, far shorter than a person's pause.
    static constexpr std::chrono::seconds kAnswerTime{1};

    void requested(bool on, Clock::time_point now) {
        requested_ = on;
        requested_at_ = now;
    }
    void applied(bool on) { applied_ = on; }
    bool current(Clock::time_point now) const {
        if (requested_ && now - requested_at_ < kAnswerTime) return *requested_;
        return applied_;
    }

  private:
    bool applied_ = false;
    std::optional<bool> requested_;
    Clock::time_point requested_at_;
};

}  // namespace kestrune::shell
