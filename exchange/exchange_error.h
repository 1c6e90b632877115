#pragma once
#include "core/error_output_basic.h"

#include <QString>

namespace remote_md_connection_ {

// A session that cannot be prepared for the peer: the text to log and the error directory
// that takes it.
class exchange_error {
public:
    exchange_error(QString text_, process_as_queue_::error_output_ptr target_)
        : text(std::move(text_)), target(std::move(target_))
    {
    }

    QString text;
    process_as_queue_::error_output_ptr target;
};

}  // namespace remote_md_connection_
