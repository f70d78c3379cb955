// The event loop of a connection's tasks and the thread that runs it.
#pragma once

#include "core/net/conn.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace net {

struct TaskHandle::Runtime {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (...) {
                    // A handler threw; the tasks it belonged to are gone, the others go on.
                }
            }
        });
    }
    void stop_thread() {
        io.stop();
        if (thread.joinable())
            thread.join();
    }
    ~Runtime() { stop_thread(); }
};

} // namespace net
