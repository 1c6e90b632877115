#pragma once
#include <QThread>

#include <atomic>

// Reads single key presses from the console and passes them on, at most two a second.
// Ctrl-C read as a key raises SIGINT and ends the reader; so does the end of input or
// a standard input that is not a terminal (quietly).
class ConsoleReader : public QThread {
    Q_OBJECT
public:
    using QThread::QThread;

    // Asks the reader to end within a fraction of a second (the process is stopping).
    void request_stop() { stop_requested_ = true; }

Q_SIGNALS:
    void KeyPressed(char ch);

protected:
    void run() override;

private:
    bool pause(int ms);

    std::atomic<bool> stop_requested_{false};
};
