// The fixtures keep their shells for the whole program (a shell is never torn down while the
// engine runs), so the clean-ups registered for the launcher's end, which remove the shells'
// navigation gate folders, are run here; the fixtures' other owners (the development portal, the
// launcher processes) still end in their destructors.
#include <gtest/gtest.h>

#include "platform/process_end.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    kestrune::platform::run_process_end_cleanups();
    return status;
}
