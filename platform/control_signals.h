#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

// Blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling thread and ignores SIGPIPE.
// Call in main before any thread starts, so every thread inherits the mask.
void block_control_signals();

// Restores the default action of a control signal and raises it on the calling thread:
// the process ends at once, as without a handler.
[[noreturn]] void raise_default(int signal_number);

// The console control thread: takes the blocked control signals with sigwaitinfo.
// Until set_handler is called every event gets the default action (the process ends),
// except while a note is set (note_early): the first event then only runs the note,
// and set_handler starts the stop at once. The first event after set_handler runs
// `stop` on a thread of its own and then `finished`; any event after the first
// (during the stop or later) gets the default action.
// The thread is named "control", and "control-armed" once the handler is set, so that
// tools (and tests) can see when a control event starts the stop.
class control_signals {
public:
    control_signals();
    ~control_signals();
    control_signals(const control_signals&) = delete;
    control_signals& operator=(const control_signals&) = delete;

    // From now until set_handler, the first event runs `note` on the control thread
    // (it must only set a flag); an empty note ends this.
    void note_early(std::function<void()> note);
    void set_handler(std::function<void()> stop, std::function<void()> finished);
    // True once an event has started the stop.
    bool stop_started() const { return fired_.load(); }
    // Waits for the stop thread, if one was started.
    void join_stop();

private:
    void run();
    void on_event(int signal_number);
    void start_stop();

    std::mutex lock_;
    std::function<void()> note_;
    bool noted_ = false;
    std::function<void()> stop_;
    std::function<void()> finished_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> fired_{false};
    std::atomic<bool> quit_{false};
    std::thread stopper_;
    std::thread thread_;
};

}  // namespace platform
