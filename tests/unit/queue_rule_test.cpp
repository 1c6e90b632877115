#include "core/net_seans_sender_basic.h"
#include "pipeline/process_as_queue.h"
#include "core/queue_rule.h"

#include <gtest/gtest.h>

#include <memory>

using process_as_queue_::queue_rule;
using process_as_queue_::queue_rule_options;

namespace {

struct counting_sender : process_as_queue_::net_seans_sender_basic {
    process_as_queue_::output_status send(const seans_::seans_ptr&) override { return 0; }
};

queue_rule make_rule(std::int32_t output_type, std::int32_t watchtime = 0) {
    queue_rule_options o;
    o.name = QStringLiteral("r1");
    o.xpath = QString::fromUtf8("/IE[@a='абв']");
    o.xpath_vorstin = QStringLiteral("/ie[@a]");
    o.continue_ = true;
    o.output_type = output_type;
    o.subdirectory = true;
    o.subpriority = true;
    o.process = QStringLiteral("next");
    o.addrulename = QStringLiteral("add");
    o.addxpath = QStringLiteral("/IE/x");
    o.directory = QStringLiteral("/out/dir");
    o.address = QStringLiteral("10.0.0.1");
    o.port = QStringLiteral("5000");
    o.sock_buf_size_mb = 4;
    o.subdir_ie = {{QStringLiteral("/IE/@prty"), QStringLiteral("def")}};
    o.subdir_vorstin = {{QStringLiteral("/ie/@prty"), QStringLiteral("def_v")}};
    o.watchtime = watchtime;
    return queue_rule(std::move(o));
}

}  // namespace

TEST(queue_rule, target_text_by_output_type) {
    struct row {
        std::int32_t output_type;
        const char* target;
    };
    const row cases[] = {
        {0, "next"}, {1, "/out/dir"}, {2, "10.0.0.1:5000"}, {7, "10.0.0.1:5000"}, {-1, "10.0.0.1:5000"},
    };
    for (const auto& c : cases) {
        const queue_rule r = make_rule(c.output_type);
        EXPECT_EQ(r.target_text, QString::fromUtf8(c.target)) << c.output_type;
        EXPECT_FALSE(r.get_keeper());
        EXPECT_FALSE(r.get_queue());
        EXPECT_FALSE(r.get_sender());
    }
}

TEST(queue_rule, keeps_configured_fields_and_utf8_expressions) {
    const queue_rule r = make_rule(1);
    EXPECT_EQ(r.name, QStringLiteral("r1"));
    EXPECT_TRUE(r.continue_);
    EXPECT_EQ(r.watchtime, 0);
    EXPECT_EQ(make_rule(1, 15).watchtime, 15);
    EXPECT_EQ(r.sock_buf_size_mb, 4);
    ASSERT_EQ(r.subdir_ie.size(), 1u);
    EXPECT_EQ(r.subdir_ie[0].default_value, QStringLiteral("def"));
    ASSERT_EQ(r.subdir_vorstin.size(), 1u);
    EXPECT_EQ(r.subdir_vorstin[0].xpath, QStringLiteral("/ie/@prty"));
    // The Cyrillic literal stays UTF-8 for the XPath engine.
    EXPECT_EQ(r.xpath_8, std::string("/IE[@a='\xD0\xB0\xD0\xB1\xD0\xB2']"));
    EXPECT_EQ(r.xpath_vorstin_8, "/ie[@a]");
    EXPECT_EQ(r.addxpath_8, "/IE/x");
}

TEST(queue_rule, copy_keeps_targets_alive) {
    auto sender = std::make_shared<counting_sender>();
    process_as_queue_::process_as_queue_options o;
    o.name = QStringLiteral("next");
    o.imageindex = 1;
    o.buffersize = 1;
    o.countconnections = 1;
    o.max_return_count = 3;
    auto target = std::make_shared<process_as_queue_::process_as_queue>(nullptr, std::move(o));
    std::weak_ptr<counting_sender> sender_alive = sender;
    std::weak_ptr<process_as_queue_::process_as_queue> target_alive = target;

    auto first = std::make_unique<queue_rule>(make_rule(2));
    first->sender = std::move(sender);
    first->target_queue = std::move(target);
    const queue_rule copy = *first;
    first.reset();

    EXPECT_FALSE(sender_alive.expired());
    EXPECT_FALSE(target_alive.expired());
    EXPECT_EQ(copy.get_sender().get(), sender_alive.lock().get());
    EXPECT_EQ(copy.get_queue()->name(), QStringLiteral("next"));
}

TEST(queue_rule, queue_adds_a_statistics_row_per_rule) {
    process_as_queue_::process_as_queue_options o;
    o.name = QString::fromUtf8("Очередь");
    o.imageindex = 1;
    o.buffersize = 1;
    o.countconnections = 1;
    o.max_return_count = 3;
    process_as_queue_::process_as_queue q(nullptr, std::move(o));
    q.add_rule(make_rule(0));
    q.add_rule(make_rule(2));
    ASSERT_EQ(q.get_rule_stats().size(), 2u);
    EXPECT_EQ(q.name_width, 7);
    const auto& row = q.get_rule_stats()[1];
    EXPECT_EQ(row.output_type, 2);
    EXPECT_EQ(row.name_width, 2);
    EXPECT_EQ(row.target_text, QStringLiteral("10.0.0.1:5000"));
    EXPECT_EQ(row.target_width, 13);
    EXPECT_EQ(row.count, 0);
    EXPECT_EQ(q.get_rules().size(), 2u);
}
