#pragma once

namespace platform {

enum class key_status {
    key,      // a key press was read
    timeout,  // nothing within the time given
    end,      // not a terminal, end of input or a read error: no more keys
};

// Single key presses from a terminal in raw mode (no line buffering, no echo, no
// flow control; Ctrl-C still raises SIGINT through the terminal). The terminal's
// previous mode is restored by the destructor and by console_restore.
class console_keys {
public:
    // fd 0 is standard input; require_terminal false reads keys from a pipe as well (tests).
    explicit console_keys(int fd = 0, bool require_terminal = true);
    ~console_keys();
    console_keys(const console_keys&) = delete;
    console_keys& operator=(const console_keys&) = delete;

    bool usable() const { return usable_; }
    // Waits up to timeout_ms for one key. Escape sequences (arrows, PgUp, function
    // keys, Alt+key) are read and discarded whole.
    key_status read_key(int timeout_ms, char& key);

private:
    enum class wait_result { ready, timeout, failed };
    wait_result wait_input(int timeout_ms);
    bool read_byte(unsigned char& byte);
    void discard_escape();

    int fd_;
    bool usable_ = false;
    bool raw_ = false;
};

// Puts back the terminal mode saved when raw mode was entered; does nothing when none
// was saved. Safe to call more than once and right before the process dies by a signal.
void console_restore();

// The function that puts the terminal's standard screen back; set by the console module.
void set_screen_restore(void (*restore)());

// The standard screen, then the terminal mode: right before the process dies by a signal.
void console_restore_for_signal();

// Raises SIGINT on this process, as Ctrl-C at the console would.
void raise_interrupt();

}  // namespace platform
