#pragma once
// Sessions held in memory in unit tests: a temporary folder, a message keeper, and the
// buffer pool and message keeper that memory sessions share, set for each test and
// reset after it.
#include "core/message_keeper.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class memory_pool_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QTemporaryDir tmp;
    message_keeper_::message_keeper_ptr messages = std::make_shared<message_keeper_::message_keeper>();
};
