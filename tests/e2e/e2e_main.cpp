// The fixtures keep their shells for the whole program (a shell is never torn down while the
// engine runs), so the program ends as the launcher does: through the clean-ups registered for
// its end, which remove the shells' navigation gate folders.
#include <gtest/gtest.h>

#include "platform/process_end.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    kestrune::platform::end_process(RUN_ALL_TESTS());
}
