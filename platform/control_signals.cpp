/*
 * Takes the control signals synchronously on one thread, so the callbacks run in ordinary thread
 * context and not in a signal handler. run() passes each signal to on_event(), which under lock_
 * runs the early note, starts the stop thread or ends the process.
 */
#include "platform/control_signals.h"

#include "platform/console_keys.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace platform {

namespace {

sigset_t control_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void block_control_signals()
{
    sigset_t set = control_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void raise_default(int signal_number)
{
    console_restore_for_signal();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    // While the signal is blocked, raise() only leaves it pending on this thread; the unblocking
    // below delivers it with the default action already in place.
    raise(signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Not reached for a terminating signal.
    _exit(128 + signal_number);
}

control_signals::control_signals()
{
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "control");
}

control_signals::~control_signals()
{
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
    join_stop();
}

void control_signals::note_early(std::function<void()> note)
{
    std::lock_guard<std::mutex> guard(lock_);
    note_ = std::move(note);
}

void control_signals::set_handler(std::function<void()> stop, std::function<void()> finished)
{
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = std::move(stop);
    finished_ = std::move(finished);
    note_ = nullptr;
    armed_ = true;
    pthread_setname_np(thread_.native_handle(), "control-armed");
    // An event taken while the pipeline was built starts the stop now.
    if (noted_)
        start_stop();
}

void control_signals::join_stop()
{
    std::thread stopper;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Moved out under the lock but joined outside it, so on_event() can still take a second
        // signal while the stop runs.
        stopper = std::move(stopper_);
    }
    if (stopper.joinable()) {
        // A callback may call this on the stop thread itself, which cannot join itself.
        if (stopper.get_id() == std::this_thread::get_id())
            stopper.detach();
        else
            stopper.join();
    }
}

void control_signals::run()
{
    const sigset_t set = control_set();
    // The wait is cut every 200 ms so that the loop notices quit_.
    const timespec period{0, 200 * 1000 * 1000};
    while (!quit_) {
        siginfo_t info{};
        int sig = sigtimedwait(&set, &info, &period);
        if (sig < 0)
            continue;  // EAGAIN (time-out) or EINTR
        on_event(sig);
    }
}

void control_signals::on_event(int signal_number)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!armed_ && note_ && !noted_) {
        noted_ = true;
        note_();
        return;
    }
    // A second event before arming also lands here: noted_ is already set, so it ends the process.
    if (!armed_ || fired_)
        raise_default(signal_number);
    start_stop();
}

void control_signals::start_stop()
{
    fired_ = true;
    // The thread gets copies, so it reads no member without the lock.
    auto stop = stop_;
    auto finished = finished_;
    stopper_ = std::thread([stop, finished] {
        if (stop)
            stop();
        if (finished)
            finished();
    });
}

}  // namespace platform
