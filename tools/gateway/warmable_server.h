// SPDX-License-Identifier: Apache-2.0
// A cpp-httplib server that serves one request to itself before it listens (and
// may be given a longer listen backlog), for the development gateway and the
// test gateways built on the same library.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace Velmora::gateway {

// An in-memory connection that reads one fixed request and discards the reply.
class WarmUpStream final : public httplib::Stream {
  public:
    explicit WarmUpStream(std::string request) : in_(std::move(request)) {}
    bool is_readable() const override { return pos_ < in_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, in_.size() - pos_);
        in_.copy(ptr, n, pos_);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

  private:
    std::string in_;
    std::size_t pos_ = 0;
};

// A server that can serve one request to itself before it listens. The HTTP library
// builds some parsing tables (function-local statics) on first use; building them
// here, on the starting thread, means the worker threads only ever read them. The
// library is prebuilt without sanitizers, so a thread checker could not see the
// guards that make its lazy construction safe and would report the workers racing.
template <class Base>
class WarmableServer final : public Base {
  public:
    using Base::Base;
    // Serves "GET path" to itself; the reply is discarded.
    void warmUp(const std::string& path) {
        WarmUpStream stream("GET " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        bool closed = false;
        this->process_request(stream, true, closed, [](httplib::Request&) {});
    }
    // After binding, before listening starts: how many connections may wait to
    // be accepted (listen() again on a bound socket sets its backlog).
    void setListenBacklog(int backlog) { ::listen(this->svr_sock_, backlog); }
};

}  // namespace Velmora::gateway
