// Ending the program without destructors (task threads may still be using what they would free),
// after the few clean-ups that must happen all the same, such as removing files that other
// processes needed while the program ran.
#pragma once

#include <functional>

namespace kestrune::platform {

// Runs `cleanup` when the program ends through end_process; returns a number for forgetting it.
int at_process_end(std::function<void()> cleanup);
void forget_at_process_end(int number);

// Runs the clean-ups now, once each, for a program that ends another way (a test program whose
// destructors must still run).
void run_process_end_cleanups();

// Flushes the standard streams, runs the clean-ups, and ends the process with `status` at once.
[[noreturn]] void end_process(int status);

}  // namespace kestrune::platform
