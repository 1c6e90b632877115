/*
 * Gives each test a new buffer pool and publishes the fixture's own message keeper beside it, then
 * releases both shared pointers so no test inherits them.
 */
#include "support/memory_pool_fixture.h"

#include "sessions/mem_buf_list.h"
#include "sessions/seans_as_memory.h"

void memory_pool_fixture::SetUp()
{
    ASSERT_TRUE(tmp.isValid());
    seans_as_memory_::shared_buf_list = std::make_shared<mem_buf_list_::mem_buf_list>(
        mem_buf_list_::mem_buf_list::counts{{16, 16, 8, 4, 2, 2, 1}});
    seans_as_memory_::shared_messages = messages;
}

void memory_pool_fixture::TearDown()
{
    seans_as_memory_::shared_buf_list.reset();
    seans_as_memory_::shared_messages.reset();
}
