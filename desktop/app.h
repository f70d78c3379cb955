// The desktop layer's event loop: GTK's main loop on the main thread, and a way for any thread
// to hand work to it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace desktop {

// Opens the display and sets up GTK. Call once, on the thread that will run the loop; that
// thread becomes the main thread. Fails with a sentence when there is no display.
bool init(std::string *error);

// True once init succeeded.
bool initialised();

// True on the thread that called init.
bool on_main_thread();

// Runs the event loop until quit; first runs `setup` at the start of the loop, before any other
// event is handled. When setup fails (returns false) the loop ends at once with `status`.
// Returns the loop's exit status.
int run(const std::function<bool(int *status)> &setup);

// Ends the loop that run is running with `status`. Any thread.
void quit(int status);

// Queues `work` to run on the main thread. Any thread; works queued by one thread run in the
// order they were queued, and all works run in one overall order.
void run_on_main(std::function<void()> work);

// Runs the loop's pending events until `done` is true or `timeout` passes; returns done().
// Main thread only; for tests and start-up waits, never inside a handler.
bool iterate_until(const std::function<bool()> &done, std::chrono::milliseconds timeout);

} // namespace desktop
