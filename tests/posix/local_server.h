// SPDX-License-Identifier: Apache-2.0
// A local HTTP server on 127.0.0.1 for the PosixPlatform HTTP tests, with a
// small set of routes (see the constructor) and a gate that holds the slow
// route's requests until the test opens it.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/posix/test_support.h"

namespace Velmora::testing {

class LocalServer {
  public:
    // Routes:
    //   GET  /hello     "hello world"
    //   GET  /error     status 500, "boom"
    //   GET  /redirect  status 302 to the Location given by ?to=, body "moved"
    //   GET  /peer      the client's port number (tells connections apart)
    //   GET  /big       10 MB of text (bigBody())
    //   GET  /delay     waits ?ms= milliseconds (at most 5000), then "delayed"
    //   GET  /slow      waits for the gate (at most kPatience), then "late"
    //   POST /echo      "<content type>|<body size>|<body>"
    // An https server is made by passing certificate and key files.
    explicit LocalServer(const std::string& certFile = {}, const std::string& keyFile = {}) {
        if (certFile.empty()) {
            server_ = std::make_unique<httplib::Server>();
        } else {
            server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
            scheme_ = "https";
        }
        server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
        server_->set_tcp_nodelay(true);
        addRoutes();
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ > 0) {
            thread_ = std::thread([this] { server_->listen_after_bind(); });
            const auto until = std::chrono::steady_clock::now() + kPatience;
            while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    ~LocalServer() {
        openGate();
        server_->stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    bool running() const { return port_ > 0 && server_->is_running(); }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    void openGate() {
        gate_.update([](Gate& g) { return g.open = true; });
    }
    // Slow requests that have arrived and that have been answered.
    bool waitForSlowArrivals(int count) {
        return gate_.waitFor([count](Gate& g) { return g.arrived >= count; });
    }
    bool waitForSlowAnswers(int count) {
        return gate_.waitFor([count](Gate& g) { return g.answered >= count; });
    }

    static const std::string& bigBody() {
        static const std::string body = [] {
            std::string text;
            text.reserve(10 * 1024 * 1024);
            for (int i = 0; text.size() < 10 * 1024 * 1024; ++i) {
                text += std::to_string(i);
                text += ',';
            }
            text.resize(10 * 1024 * 1024);
            return text;
        }();
        return body;
    }

  private:
    struct Gate {
        bool open = false;
        int arrived = 0;
        int answered = 0;
    };

    void addRoutes() {
        server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello world", "text/plain");
        });
        server_->Get("/error", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("boom", "text/plain");
        });
        server_->Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", req.get_param_value("to"));
            res.set_content("moved", "text/plain");
        });
        server_->Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(bigBody(), "text/plain");
        });
        server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            gate_.update([](Gate& g) { return ++g.arrived; });
            gate_.waitFor([](Gate& g) { return g.open; });
            res.set_content("late", "text/plain");
            gate_.update([](Gate& g) { return ++g.answered; });
        });
        server_->Get("/delay", [](const httplib::Request& req, httplib::Response& res) {
            const int ms =
                std::min(std::max(std::atoi(req.get_param_value("ms").c_str()), 0), 5000);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            res.set_content("delayed", "text/plain");
        });
        server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Content-Type") + "|" +
                                std::to_string(req.body.size()) + "|" + req.body,
                            "text/plain");
        });
    }

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_ = "http";
    int port_ = -1;
    Guarded<Gate> gate_;
    std::thread thread_;
};

}  // namespace Velmora::testing
