// The pipeline's listing and statistics functions on a real pipeline in a temporary root.
#include "pipeline/conveer.h"

#include "app/settings_keeper.h"
#include "io/output_seans_keeper.h"
#include "pipeline/process_as_queue.h"
#include "platform/clock.h"
#include "support/config_fixture.h"
#include "support/netns.h"
#include "support/stream_frames.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

const char rules_text[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<INI><RULES><XPATH name="all">/IE</XPATH></RULES>
<RULES_VORSTIN><XPATH name="all">/VORSTIN</XPATH></RULES_VORSTIN></INI>
)";

const char default_processes[] = R"(  <PROCESSES>
    <PROCESS name="first" imageindex="3" exefile="handler" parameters="" amount="0">
      <XPATH name="all" continue="0" output_type="directory" directory="out_a" subdirectory="0"
             type="0" subpriority="0" fsionly="0" watchtime="1"/>
    </PROCESS>
    <PROCESS name="second" imageindex="4" exefile="handler" parameters="" amount="0">
      <XPATH name="all" continue="0" output_type="directory" directory="out_b" subdirectory="0"
             type="0" subpriority="0" fsionly="0"/>
    </PROCESS>
  </PROCESSES>
)";

std::string config_text(const std::string& processes = default_processes)
{
    return config_fixture::manager_config(
        R"(rootdir="@ROOT@/data" logdir="" programsdir="@ROOT@" tempprogramsdir="" outputdir="@ROOT@/out" errordir="@ROOT@/err")",
        R"(  <INPUTS>
    <INPUT name="вход" queuename="first" imageindex="5" directory="@ROOT@/in" extention="*.xml" start="1"/>
    <INPUT name="сеть" queuename="first" imageindex="6" address="127.0.0.1" port="7010"/>
  </INPUTS>
)" + processes,
        {{"hasoutputsubdir", "0"}, {"dont_save_on_exit", "1"}});
}

void write(const QString& path, QString text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

class pipeline_statistics : public ::testing::Test {
protected:
    // The pipeline listens on the fixed handler ports: each test process in a
    // network namespace of its own, so parallel runs do not meet.
    static void SetUpTestSuite()
    {
        netns::enter_private_network(&namespace_fault);
    }

    void SetUp() override
    {
        ASSERT_TRUE(namespace_fault.empty()) << "no network namespace: " << namespace_fault;
        ASSERT_TRUE(dir.isValid());
        root = dir.path();
        write(root + "/manager_rules.xml", u(rules_text));
        write(root + "/manager_rules_subdir.xml", u(rules_text));
        build(default_processes);
    }

    // A pipeline of the configuration with these queues, in place of the one there is.
    void build(const std::string& processes)
    {
        if (pipeline)
            pipeline->close();
        pipeline.reset();
        write(root + "/manager_cfg.xml",
              QString::fromStdString(config_text(processes)).replace(u("@ROOT@"), root));
        messages = std::make_shared<message_keeper_::message_keeper>();
        settings = std::make_shared<settings_keeper_::settings_keeper>(
            messages, root + "/manager_cfg.xml", root);
        pipeline = std::make_unique<conveer_::conveer>(messages, settings, &stopping, false,
                                                       root + "/manager_cfg.xml");
    }

    void TearDown() override
    {
        if (pipeline)
            pipeline->close();
        pipeline.reset();
    }

    QTemporaryDir dir;
    QString root;
    std::atomic<bool> stopping{false};
    message_keeper_::message_keeper_ptr messages;
    settings_keeper_ptr settings;
    std::unique_ptr<conveer_::conveer> pipeline;
    static std::string namespace_fault;
};

std::string pipeline_statistics::namespace_fault;

std::vector<std::pair<int, QString>> pairs(const imageindex_name_list& list)
{
    std::vector<std::pair<int, QString>> out;
    for (const auto& item : list)
        out.emplace_back(item.imageindex, item.name);
    return out;
}

}  // namespace

TEST_F(pipeline_statistics, lists_name_every_object_in_order)
{
    imageindex_name_list list;
    pipeline->list_inputs(list);
    EXPECT_EQ(pairs(list), (std::vector<std::pair<int, QString>>{{5, u("вход")}}));
    list.clear();
    pipeline->list_queues(list);
    EXPECT_EQ(pairs(list), (std::vector<std::pair<int, QString>>{{3, u("first")}, {4, u("second")}}));
    list.clear();
    pipeline->list_outputs(list);
    EXPECT_EQ(pairs(list), (std::vector<std::pair<int, QString>>{{81, root + "/out/out_a/"},
                                                                 {81, root + "/out/out_b/"}}));
    list.clear();
    pipeline->list_net_inputs(list);
    EXPECT_EQ(pairs(list), (std::vector<std::pair<int, QString>>{{6, u("сеть")}}));
    list.clear();
    pipeline->list_net_outputs(list);
    EXPECT_TRUE(list.empty());
    // Seven fixed error directories, then one per queue with the queue's picture.
    pipeline->list_error_outputs(list);
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[0].imageindex, 12);
    EXPECT_EQ(list[0].name, root + "/err/E_Integrity/");
    EXPECT_EQ(list[6].imageindex, 12);
    EXPECT_EQ(list[7].imageindex, 3);
    EXPECT_EQ(list[7].name, root + "/err/first/");
    EXPECT_EQ(list[8].imageindex, 4);
}

TEST_F(pipeline_statistics, first_call_fills_texts_later_calls_only_live_counters)
{
    std::vector<queue_stat_row> queues(1);  // shorter than the queue list: grows
    auto& first = *pipeline->queues[0];
    first.entered_count = 7;
    first.failure_count = 2;
    first.restart_count = 3;
    first.max_wait_ms = 1234;
    first.input_size = 6;
    pipeline->get_queue_stat(queues);
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_EQ(queues[0].kind, srk_queue);
    EXPECT_EQ(queues[0].imageindex, 3);
    EXPECT_EQ(queues[0].name, u("first"));
    EXPECT_EQ(queues[0].name_width, 5);
    EXPECT_EQ(queues[0].counter(7), 7);
    EXPECT_EQ(queues[0].counter(8), 6);
    EXPECT_EQ(queues[0].counter(11), 1234);
    EXPECT_EQ(queues[0].counter(3), 0);  // counters 3 to 6 start at 0
    EXPECT_EQ(queues[0].counter(4), 0);
    EXPECT_EQ(queues[1].name, u("second"));

    queues[0].set_name(u("renamed"));
    first.entered_count = 8;
    pipeline->get_queue_stat(queues);
    EXPECT_EQ(queues[0].name, u("renamed"));
    EXPECT_EQ(queues[0].counter(7), 8);
    EXPECT_EQ(queues[0].counter(3), 2);
    EXPECT_EQ(queues[0].counter(4), 3);

    std::vector<queue_stat_row> inputs;
    pipeline->get_input_queue_stat(inputs);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].kind, srk_input);
    EXPECT_EQ(inputs[0].imageindex, 5);
    EXPECT_EQ(inputs[0].name, u("вход"));
    EXPECT_EQ(inputs[0].name_width, 4);
    EXPECT_EQ(inputs[0].counter(1), 1);  // the detector runs
    EXPECT_EQ(inputs[0].counter(2), 1);

    std::vector<queue_stat_row> net;
    pipeline->get_net_queue_stat(net);
    EXPECT_TRUE(net.empty());
}

TEST_F(pipeline_statistics, output_and_error_rows_with_watch_alarm)
{
    // out_a is watched for 1 minute: nothing put for 61 s raises the alarm.
    auto keeper = pipeline->get_rule_outputs().front();
    ASSERT_GT(platform::tick_ms(), 61000u);
    keeper->last_put_tick = platform::tick_ms() - 61000;
    std::vector<queue_stat_row> outputs;
    pipeline->get_output_queue_stat(outputs);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].kind, srk_output);
    EXPECT_EQ(outputs[0].imageindex, 81);
    EXPECT_EQ(outputs[0].name, root + "/out/out_a/");
    EXPECT_EQ(outputs[0].second, u("out_a"));
    EXPECT_EQ(outputs[0].counter(1), 1);
    EXPECT_EQ(outputs[0].counter(11), 1);
    EXPECT_EQ(outputs[1].counter(11), 0);  // not watched

    keeper->seans_count = 3;
    keeper->last_put_tick = platform::tick_ms() - 59000;
    pipeline->get_output_queue_stat(outputs);
    EXPECT_EQ(outputs[0].counter(7), 3);
    EXPECT_EQ(outputs[0].counter(11), 0);

    std::vector<queue_stat_row> errors;
    pipeline->get_error_queue_stat(errors);
    ASSERT_EQ(errors.size(), 9u);
    for (const auto& r : errors) {
        EXPECT_EQ(r.kind, srk_error);
        EXPECT_EQ(r.imageindex, 12);  // also for the queues' own error directories
    }
    EXPECT_EQ(errors[1].name, root + "/err/E_Copy/");
    EXPECT_EQ(errors[1].second, u("E_Copy"));
    EXPECT_EQ(errors[8].second, u("second"));
}

TEST_F(pipeline_statistics, archive_row_and_connection_table)
{
    auto archive = pipeline->get_archive();
    archive->stat_shaping_on = 2;
    archive->stat_shaping_dropped = 5;
    archive->stat_added = 9;
    std::uint32_t on = 0, dropped = 0;
    const queue_stat_row row = pipeline->get_archive_stat(on, dropped);
    EXPECT_EQ(on, 2u);
    EXPECT_EQ(dropped, 5u);
    EXPECT_EQ(row.kind, srk_archive);
    EXPECT_EQ(row.imageindex, 12);
    EXPECT_EQ(row.name, u("АРХИВ"));
    EXPECT_EQ(row.name_width, 5);
    EXPECT_EQ(row.counter(1), 1);
    EXPECT_EQ(row.counter(7), 9);
    EXPECT_EQ(pipeline->delete_row.kind, srk_delete);
    EXPECT_EQ(pipeline->delete_row.imageindex, 11);
    EXPECT_EQ(pipeline->delete_row.name, u("ОЧЕРЕДЬ УДАЛЕНИЯ"));
    EXPECT_EQ(pipeline->delete_row.name_width, 16);

    // The table is emptied and refilled: one entry per queue picture.
    conn_stat_table table;
    table[99].insert(1, std::make_shared<conn_stat>());
    pipeline->get_conn_stat(table);
    EXPECT_EQ(table.size(), 2);
    EXPECT_TRUE(table.contains(3));
    EXPECT_TRUE(table.contains(4));
    EXPECT_FALSE(table.contains(99));
}

namespace {

// A port that takes connections into its backlog and never reads; closed with the object.
struct listening_port {
    listening_port()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = std::to_string(ntohs(a.sin_port));
    }
    ~listening_port() { ::close(fd); }
    int fd = -1;
    std::string port;
};

std::string network_processes(const std::string& first, const std::string& second)
{
    auto rule = [](const std::string& address) {
        return "      <XPATH name=\"all\" continue=\"1\" output_type=\"network\" " + address + "/>\n";
    };
    return "  <PROCESSES>\n"
           "    <PROCESS name=\"first\" imageindex=\"3\" exefile=\"handler\" parameters=\"\" amount=\"0\">\n" +
           rule(first) + rule(second) +
           "    </PROCESS>\n"
           "  </PROCESSES>\n";
}

std::size_t thread_count()
{
    return QDir(u("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

bool wait_until(const std::function<bool()>& done)
{
    const std::uint64_t end = platform::tick_ms() + 10000;
    while (!done()) {
        if (platform::tick_ms() > end)
            return false;
        platform::sleep_ms(10);
    }
    return true;
}

}  // namespace

TEST_F(pipeline_statistics, network_output_rows)
{
    listening_port open_port;
    listening_port gone;
    const std::string closed_port = gone.port;
    ::close(gone.fd);
    gone.fd = -1;
    build(network_processes("address=\"127.0.0.1\" port=\"" + open_port.port + "\"",
                            "address=\"127.0.0.1\" port=\"" + closed_port + "\" sock_buf_size_mb=\"1\""));
    const QString open_name = u("127.0.0.1:") + QString::fromStdString(open_port.port);
    const QString closed_name = u("127.0.0.1:") + QString::fromStdString(closed_port);
    imageindex_name_list list;
    pipeline->list_net_outputs(list);
    EXPECT_EQ(pairs(list), (std::vector<std::pair<int, QString>>{{82, open_name}, {82, closed_name}}));

    std::vector<queue_stat_row> rows;
    ASSERT_TRUE(wait_until([&] {
        pipeline->get_net_queue_stat(rows);
        return rows.size() == 2 && rows[0].counter(2) == 1;
    }));
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].kind, srk_output);
        EXPECT_EQ(rows[i].imageindex, 82);
        EXPECT_EQ(rows[i].name, i == 0 ? open_name : closed_name);
        EXPECT_EQ(rows[i].second, rows[i].name);
        EXPECT_EQ(rows[i].counter(1), 1);
        EXPECT_EQ(rows[i].counter(7), 0);
        EXPECT_EQ(rows[i].counter(11), 0);
    }
    EXPECT_EQ(rows[1].counter(2), 0);
    rows[0].set_name(u("kept"));
    pipeline->get_net_queue_stat(rows);
    EXPECT_EQ(rows[0].name, u("kept"));
}

TEST_F(pipeline_statistics, a_network_rule_with_a_host_name_stops_the_start_and_leaves_no_thread)
{
    listening_port open_port;
    pipeline->close();
    pipeline.reset();
    const std::size_t before = thread_count();
    QString thrown;
    try {
        build(network_processes("address=\"127.0.0.1\" port=\"" + open_port.port + "\"",
                                "address=\"localhost\" port=\"" + open_port.port + "\""));
    } catch (const QString& text) {
        thrown = text;
    }
    EXPECT_EQ(thrown, u("Некорректный формат IP-адреса сетевого входа: localhost"));
    EXPECT_FALSE(pipeline);
    EXPECT_TRUE(wait_until([&] { return thread_count() == before; }))
        << thread_count() << " threads, " << before << " before";
}

TEST_F(pipeline_statistics, network_input_row_counts_connections_and_sessions)
{
    std::vector<queue_stat_row> net;
    pipeline->get_input_net_queue_stat(net);
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(net[0].kind, srk_input);
    EXPECT_EQ(net[0].imageindex, 6);
    EXPECT_EQ(net[0].name, u("сеть"));
    EXPECT_EQ(net[0].counter(1), 0);  // connections
    EXPECT_EQ(net[0].counter(2), 1);
    EXPECT_EQ(net[0].counter(7), 0);  // sessions

    net[0].set_name(u("renamed"));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7010);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const QByteArray frame = stream_frames::session(u("stat"), {{"1", "content"}});
    EXPECT_EQ(::send(fd, frame.constData(), static_cast<std::size_t>(frame.size()), MSG_NOSIGNAL),
              frame.size());
    EXPECT_TRUE(wait_until([&] {
        pipeline->get_input_net_queue_stat(net);
        return net[0].counter(1) == 1 && net[0].counter(7) == 1;
    }));
    EXPECT_EQ(net[0].name, u("renamed"));  // later calls refresh the counters only
    ::close(fd);
    EXPECT_TRUE(wait_until([&] {
        pipeline->get_input_net_queue_stat(net);
        return net[0].counter(1) == 0;
    }));
    EXPECT_EQ(net[0].counter(7), 1);
}
