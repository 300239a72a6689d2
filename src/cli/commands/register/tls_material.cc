/*
 * Decides whether a listener address needs TLS and, where it does, turns PEM files into a TLS 1.3
 * server context. The loopback test drives both the choice of certificate paths and the scheme of
 * the advertised URL, so the two agree for a numeric address. The gRPC function goes from address
 * to context, while the HTTPS one starts at paths its caller has chosen. Both read the files, cut
 * them into PEM blocks, build an identity and hand it to one shared context builder. No state is
 * kept between calls, and failures come back as RegisterError values.
 */
#include "cli/commands/register/tls_material.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "net/tcp.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace parlanx::cli {

namespace {

struct PemBlock {
  std::string label;
  std::string text;  // the whole block, BEGIN and END lines included
};

// pem_blocks cuts a PEM file into its blocks; nullopt when a block is not closed.
std::optional<std::vector<PemBlock>> pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  constexpr std::string_view kBegin = "-----BEGIN ";
  // Text outside the blocks is skipped, so a file without a BEGIN mark gives an empty list, not
  // nullopt.
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at)) {
    const std::size_t label_end = text.find("-----", at + kBegin.size());
    if (label_end == std::string_view::npos) return std::nullopt;
    // For "-----BEGIN CERTIFICATE-----" at 0, kBegin is 11 long and label_end is 22, so the label
    // is the 11 characters starting at 11.
    std::string label(text.substr(at + kBegin.size(), label_end - at - kBegin.size()));
    const std::string end = "-----END " + label + "-----";
    // The END line must carry the same label; an END with another label is passed over as block
    // text.
    const std::size_t stop = text.find(end, label_end);
    if (stop == std::string_view::npos) return std::nullopt;
    // The added line feed keeps joined blocks apart: without it one END line and the next BEGIN
    // line would share a line in the chain.
    blocks.push_back({label, std::string(text.substr(at, stop + end.size() - at)) + "\n"});
    // The search goes on behind the END line, so nothing inside a finished block can start
    // another.
    at = stop + end.size();
  }
  return blocks;
}

// The match is exact: an "ENCRYPTED PRIVATE KEY" or "EC PARAMETERS" block does not count as a key.
bool is_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "PRIVATE KEY";
}

// read_whole reads the file at `path`; a failure is `what` with the path and the system error
// (none when the read broke off without one).
std::expected<std::string, RegisterError> read_whole(const std::filesystem::path& path,
                                                     std::string what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is taken right after the failed open, before another call can change it.
    return std::unexpected(RegisterError::TlsFileUnreadable{
        std::move(what), path, std::error_code(errno, std::generic_category())});
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad())
    return std::unexpected(RegisterError::TlsFileUnreadable{std::move(what), path, std::nullopt});
  // An empty file gives an empty string here, not an error.
  return out.str();
}

RegisterError unusable(std::string reason) {
  return RegisterError::TlsFileUnusable{std::move(reason)};
}

// `grpc` does not shape the context; it only marks the TlsIdentity error.
std::expected<net::tls::TlsContext, RegisterError> server_context(
    std::shared_ptr<const net::tls::CertifiedKey> key, std::vector<std::string> alpn, bool grpc) {
  net::tls::ServerOptions options;
  options.common.version = net::tls::TlsVersion::Tls13;
  options.common.alpn = std::move(alpn);
  options.certs = net::tls::static_certs(std::move(key));
  auto context = net::tls::make_server_context(options);
  if (!context)
    return std::unexpected(RegisterError::TlsIdentity{grpc, std::move(context.error())});
  return std::move(*context);
}

// The error_code overload does not throw for a missing or unreachable path but gives false.
// Symbolic links are followed.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

bool is_loopback_address(const boost::asio::ip::tcp::endpoint& address) {
  const auto ip = address.address();
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address) {
  const auto ip = address.address();
  // Without brackets the colons of an IPv6 address would run into the port: ::1 with port 443
  // becomes "[::1]:443".
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(address.port());
}

std::expected<boost::asio::ip::tcp::endpoint, RegisterError> parse_listen_address(
    std::string_view text) {
  auto parsed = net::parse_socket_address(text);
  if (!parsed)
    return std::unexpected(
        RegisterError::InvalidListen{std::string(text), "invalid socket address syntax"});
  return *parsed;
}

std::expected<std::optional<korvo_a2a::CertKeyPair>, RegisterError> a2a_tls_paths(
    const boost::asio::ip::tcp::endpoint& address) {
  if (is_loopback_address(address)) return std::nullopt;
  const auto dir = korvo_a2a::listener_tls_temp_dir();
  auto cert_env = platform::get_env("A2A_TLS_CERT");
  auto key_env = platform::get_env("A2A_TLS_KEY");
  // Each path falls back on its own, so a certificate named by the variable can go with server.key
  // from the directory.
  std::filesystem::path cert = cert_env ? std::filesystem::path(*cert_env) : dir / "server.crt";
  std::filesystem::path key = key_env ? std::filesystem::path(*key_env) : dir / "server.key";
  if (!regular_file(cert) || !regular_file(key))
    return std::unexpected(RegisterError::TlsRequired{socket_address_text(address)});
  // Another local user may have made the directory (or the default folder holding it) first:
  // a key there is trusted only when both are this user's alone.
  if (!key_env) {
    // Whoever owns the holding folder could swap the directory inside it, so that folder is
    // checked too unless the variable moved the directory elsewhere.
    std::vector<std::filesystem::path> dirs{dir};
    if (!platform::get_env(korvo_a2a::kTmpDirEnv))
      dirs.push_back(platform::private_temp_dir_path());
    for (const auto& d : dirs) {
      if (auto ok = platform::check_private_dir(d); !ok)
        return std::unexpected(RegisterError::TlsKeyFolder{key, std::move(ok.error())});
    }
  }
  return korvo_a2a::CertKeyPair{cert, key};
}

std::expected<std::optional<net::tls::TlsContext>, RegisterError> a2a_grpc_tls_config(
    const boost::asio::ip::tcp::endpoint& address) {
  auto paths = a2a_tls_paths(address);
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (!*paths) return std::nullopt;
  // These names refer into `paths`, which must stay alive and unmoved while they are used.
  const auto& [cert_path, key_path] = **paths;
  auto cert_text = read_whole(cert_path, "read A2A_TLS_CERT");
  if (!cert_text) return std::unexpected(std::move(cert_text.error()));
  auto key_text = read_whole(key_path, "read A2A_TLS_KEY");
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  auto cert_blocks = pem_blocks(*cert_text);
  if (!cert_blocks)
    return std::unexpected(
        unusable("parse A2A_TLS_CERT " + cert_path.string() + ": malformed PEM"));
  std::string chain;
  // The certificates keep their file order, and other blocks, such as a key in the same file, are
  // left out.
  for (const auto& b : *cert_blocks)
    if (b.label == "CERTIFICATE") chain += b.text;
  if (chain.empty())
    return std::unexpected(unusable("A2A_TLS_CERT " + cert_path.string() + " has no certificates"));
  auto key_blocks = pem_blocks(*key_text);
  if (!key_blocks)
    return std::unexpected(unusable("parse A2A_TLS_KEY " + key_path.string() + ": malformed PEM"));
  // Points into key_blocks, which must outlive its use in from_pem. Later keys are ignored here,
  // whereas a2a_https_tls_config refuses them.
  const PemBlock* first_key = nullptr;
  for (const auto& b : *key_blocks) {
    if (is_key_label(b.label)) {
      first_key = &b;
      break;
    }
  }
  if (first_key == nullptr)
    return std::unexpected(unusable("A2A_TLS_KEY " + key_path.string() + " has no private key"));
  auto identity = net::tls::CertifiedKey::from_pem(chain, first_key->text);
  if (!identity)
    return std::unexpected(RegisterError::TlsIdentity{true, std::move(identity.error())});
  // gRPC runs over HTTP/2, so "h2" is the only protocol offered.
  auto context = server_context(std::move(*identity), {"h2"}, true);
  if (!context) return std::unexpected(std::move(context.error()));
  return std::move(*context);
}

std::expected<net::tls::TlsContext, RegisterError> a2a_https_tls_config(
    const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto cert_text = read_whole(cert, "cannot read");
  if (!cert_text) return std::unexpected(std::move(cert_text.error()));
  auto key_text = read_whole(key, "cannot read");
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  auto cert_blocks = pem_blocks(*cert_text);
  if (!cert_blocks) return std::unexpected(unusable("failed to parse certificate"));
  std::string chain;
  for (const auto& b : *cert_blocks)
    if (b.label == "CERTIFICATE") chain += b.text;
  auto key_blocks = pem_blocks(*key_text);
  if (!key_blocks) return std::unexpected(unusable("failed to parse PEM"));
  // All keys are collected, not just the first, so that none and several can be told apart.
  std::vector<const PemBlock*> keys;
  for (const auto& b : *key_blocks)
    if (is_key_label(b.label)) keys.push_back(&b);
  if (keys.empty()) return std::unexpected(unusable("The private key file contained no keys"));
  if (keys.size() > 1) {
    return std::unexpected(
        unusable("The private key file containsed multiple keys (it must only contain one)"));
  }
  auto identity = net::tls::CertifiedKey::from_pem(chain, keys.front()->text);
  if (!identity)
    return std::unexpected(RegisterError::TlsIdentity{false, std::move(identity.error())});
  return server_context(std::move(*identity), {"h2", "http/1.1"}, false);
}

std::string a2a_listen_url(std::string_view listen) {
  if (listen.find("://") != std::string_view::npos) return std::string(listen);
  auto address = net::parse_socket_address(listen);
  if (!address) return "http://" + std::string(listen);
  return (is_loopback_address(*address) ? "http://" : "https://") + socket_address_text(*address);
}

}  // namespace parlanx::cli
