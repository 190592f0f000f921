// Free loopback port ranges for process tests, so parallel test processes never meet on the
// application's real ports.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <random>
#include <stdexcept>

namespace velmor::testing {

inline bool port_free(unsigned port) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc);
    boost::system::error_code ec;
    a.open(boost::asio::ip::tcp::v4(), ec);
    a.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    a.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
    return !ec;
}

// A backend port base whose ports base+first .. base+last are free now.
inline unsigned pick_port_base(unsigned first, unsigned last) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        unsigned base = 20000 + rng() % 30000;
        bool ok = true;
        for (unsigned p = base + first; p <= base + last && ok; ++p) ok = port_free(p);
        if (ok) return base;
    }
    throw std::runtime_error("no free port range");
}

}  // namespace velmor::testing
