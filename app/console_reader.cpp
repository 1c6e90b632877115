/*
 * Polls the terminal on its own thread and emits each key after a pause, until a stop request,
 * Ctrl-C or the end of input ends the loop.
 */
#include "app/console_reader.h"

#include "platform/clock.h"
#include "platform/console_keys.h"

namespace {

constexpr int poll_ms = 200;        // how often a stop request is noticed
constexpr int key_pause_ms = 500;   // pause before each key is passed on
constexpr char ctrl_c = 3;

}  // namespace

bool ConsoleReader::pause(int ms)
{
    // Sleeps in slices of 100 ms, five for a key pause, so a stop request is seen between them.
    for (int waited = 0; waited < ms; waited += 100) {
        if (stop_requested_)
            return false;
        platform::sleep_ms(100);
    }
    return !stop_requested_;
}

void ConsoleReader::run()
{
    platform::console_keys keys;
    while (!stop_requested_) {
        char key = 0;
        platform::key_status status = keys.read_key(poll_ms, key);
        if (status == platform::key_status::end)
            return;
        if (status == platform::key_status::timeout)
            continue;
        if (key == ctrl_c) {
            platform::raise_interrupt();
            return;
        }
        if (!pause(key_pause_ms))
            return;
        Q_EMIT KeyPressed(key);
    }
}
