#include "support/taken_messages.h"

#include <QStringList>

namespace taken_messages {

std::vector<message> take_all(const message_keeper_::message_keeper_ptr& keeper)
{
    std::vector<message> result;
    std::int32_t source = 0, type = 0;
    QStringList lines;
    while (keeper->take(source, type, lines))
        result.emplace_back(type, lines.join(QLatin1Char('\n')));
    return result;
}

std::vector<QString> take_texts(const message_keeper_::message_keeper_ptr& keeper, int type)
{
    std::vector<QString> texts;
    for (const message& m : take_all(keeper))
        if (m.first == type)
            texts.push_back(m.second);
    return texts;
}

}  // namespace taken_messages
