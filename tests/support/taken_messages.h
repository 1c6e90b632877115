#pragma once
// What a message keeper has collected during a test.
#include "core/message_keeper.h"

#include <QString>

#include <utility>
#include <vector>

namespace taken_messages {

using message = std::pair<int, QString>;  // type, lines joined by '\n'

// Takes every message the keeper holds, oldest first.
std::vector<message> take_all(const message_keeper_::message_keeper_ptr& keeper);

// Takes every message and keeps the texts of the given type.
std::vector<QString> take_texts(const message_keeper_::message_keeper_ptr& keeper, int type);

}  // namespace taken_messages
