#pragma once
// The official A2A listener's TLS material and advertised URL: plaintext on a loopback address
// (127.x.y.z or ::1) only, TLS 1.3 everywhere else, from A2A_TLS_CERT / A2A_TLS_KEY or
// server.crt / server.key in the listener TLS directory.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "cli/commands/register/error.h"
#include "korvo_a2a/listener_tls.h"
#include "net/tls/context.h"

namespace parlanx::cli {

/// is_loopback_address: an IPv4 address 127.x.y.z or the IPv6 address ::1, nothing else.
bool is_loopback_address(const boost::asio::ip::tcp::endpoint& address);

/// socket_address_text is "ip:port", IPv6 in brackets.
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address);

/// parse_listen_address reads the numeric "host:port" of --a2a-listen; the error is
/// InvalidListen with the parser's reason, "invalid socket address syntax".
std::expected<boost::asio::ip::tcp::endpoint, RegisterError> parse_listen_address(
    std::string_view text);

/// a2a_tls_paths: none on loopback, else the certificate and key paths (both existing regular
/// files), or TlsRequired that asks for them. A key from the listener TLS directory is taken
/// only when that directory (and, without KORVO_TMP_DIR, the private folder holding it) passes
/// platform::check_private_dir (TlsKeyFolder otherwise).
std::expected<std::optional<korvo_a2a::CertKeyPair>, RegisterError> a2a_tls_paths(
    const boost::asio::ip::tcp::endpoint& address);

/// a2a_grpc_tls_config: none on loopback, else a TLS 1.3 server context with ALPN "h2" made
/// from the chain and the first private key of the key file. The errors are those of
/// a2a_tls_paths, TlsFileUnreadable, TlsFileUnusable and TlsIdentity.
std::expected<std::optional<net::tls::TlsContext>, RegisterError> a2a_grpc_tls_config(
    const boost::asio::ip::tcp::endpoint& address);

/// a2a_https_tls_config: a TLS 1.3 server context with ALPN "h2" and "http/1.1"; the key file
/// must hold exactly one private key. The error (TlsFileUnreadable, TlsFileUnusable or
/// TlsIdentity) shows the reason alone.
std::expected<net::tls::TlsContext, RegisterError> a2a_https_tls_config(
    const std::filesystem::path& cert, const std::filesystem::path& key);

/// a2a_listen_url: the text itself when it holds "://"; "http://" for loopback and unparsable
/// texts, "https://" otherwise, around the socket address.
std::string a2a_listen_url(std::string_view listen);

}  // namespace parlanx::cli
