#pragma once
// A queue that takes every session and lets it go, and gives none out; test queues
// derive from it and override what they watch.
#include "core/process_as_queue_basic.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <utility>

class inert_queue : public process_as_queue_::process_as_queue_basic {
public:
    explicit inert_queue(QString name) : name_(std::move(name)) {}

    const QString& name() const override { return name_; }
    void in_first(const seans_::seans_ptr&) override {}
    void before(const seans_::seans_ptr&, bool) override {}
    void before_ext(const seans_::seans_ptr&) override {}
    void after(const seans_::seans_ptr&) override {}
    seans_::seans_ptr get_unprocessed_by_name(bool, const QString&) override { return nullptr; }
    seans_::seans_ptr get_unprocessed() override { return nullptr; }
    seans_::seans_ptr get_unprocessed_ext() override { return nullptr; }
    seans_::seans_ptr get_multipart(const QString&) override { return nullptr; }

    std::atomic<std::int32_t> input_size{0};  // sessions waiting, as the archive reads it

private:
    QString name_;
};
