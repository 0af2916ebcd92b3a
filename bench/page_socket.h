#pragma once
// A page's socket to the player port, opened as a paired page opens it.
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace bench {

inline void open_page_socket(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws, std::uint16_t port,
                             const std::string& origin, const std::string& token) {
  namespace websocket = boost::beast::websocket;
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  ws.set_option(websocket::stream_base::decorator([origin, token](websocket::request_type& req) {
    req.set(boost::beast::http::field::origin, origin);
    req.set("x-tarnwick-token", token);
  }));
  ws.read_message_max(0);
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
}

}  // namespace bench
