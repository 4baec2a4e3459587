#pragma once

// The whole socket library: IPv4 TCP and UDP sockets, a TCP server and an FTP client.
#include <sockweave/socket_base.hpp>
#include <sockweave/socket_udp_base.hpp>
#include <sockweave/socket_udp.hpp>
#include <sockweave/socket_udp_async.hpp>
#include <sockweave/socket_tcp_base.hpp>
#include <sockweave/socket_tcp.hpp>
#include <sockweave/socket_tcp_async.hpp>
#include <sockweave/server_tcp.hpp>
#include <sockweave/ftp_client.hpp>
