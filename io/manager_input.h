#pragma once
#include "core/message_keeper.h"
#include "core/process_as_queue_basic.h"

#include <QString>

#include <cstdint>
#include <memory>

class file_detector;
namespace seans_keeper_ {
class seans_keeper;
}

namespace manager_input_ {

// What a manager_input is made with, as configured.
struct manager_input_options {
    QString name;
    QString queuename;   // the first queue
    QString extention;   // mask of the FSI files
    bool start = true;   // start the detector with the input
    QString directory;   // as configured; a relative one is taken below rootdir
    QString rootdir;
    std::uint16_t imageindex = 0;
};

// An input directory: producers drop sessions (an FSI file and its documents) into it.
class manager_input {
public:
    // A relative directory is taken below rootdir; the directory is made when missing.
    // Throws the finished text for an empty directory or one on an unknown drive.
    explicit manager_input(manager_input_options o);
    ~manager_input();
    manager_input(const manager_input&) = delete;
    manager_input& operator=(const manager_input&) = delete;

    // Creates the detector; starts it when `start` is set.
    void start_input(message_keeper_::message_keeper_ptr messages,
                     std::shared_ptr<seans_keeper_::seans_keeper> archive,
                     process_as_queue_::process_as_queue_basic* first_queue);
    // Stops the detector, if any.
    void stop();

    std::shared_ptr<file_detector> get_detector() const { return detector; }

    QString name;
    QString queuename;
    QString extention;
    bool start;
    QString directory;
    std::uint16_t imageindex;

private:
    std::shared_ptr<file_detector> detector;
};

using manager_input_ptr = std::shared_ptr<manager_input>;

}  // namespace manager_input_
