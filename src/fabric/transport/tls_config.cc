/*
 * Turns TLS settings into ready contexts for clients and servers. PEM text, inline or from files,
 * is split by read_pem_blocks into labelled DER, from which the first certificate, the first
 * private key or a set of root anchors is taken; to_pem then writes the DER back as PEM for the
 * net::tls layer. load_client_tls_config gives options that make_client_context can turn into a
 * context per ALPN list, while load_server_tls_config builds its context directly. Both loaders
 * return an empty optional for clear text, which callers must tell apart from an error.
 */
#include "fabric/transport/tls_config.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "crypto/encoding/base64.h"
#include "fabric/auth/cert_reload.h"
#include "log/log.h"

namespace parlanx::fabric::transport {

namespace {

constexpr std::string_view kClientTarget = "kova_config::tls::client";
constexpr std::string_view kRootTarget = "kova_config::tls::root_store_builder";
// The limit applies to the base64 text of one block, line ends left out, not to the decoded bytes:
// 10,485,760 characters decode to at most 7,864,320 bytes.
constexpr std::size_t kMaxPemSection = 10 * 1024 * 1024;

// The labels are matched whole, so an "ENCRYPTED PRIVATE KEY" block does not count as a key.
bool is_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Dropping the carriage return lets text with CRLF line ends match the BEGIN and END lines. The
// result is a view into the caller's text and lives no longer than it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// An empty file is not an error here: it gives an empty string, and the certificate and key
// loaders then answer "no items found".
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("failed to open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected("failed to read " + path);
  return ss.str();
}

std::expected<std::vector<PemBlock>, TlsConfigError> blocks_or_pem_error(std::string_view text) {
  auto blocks = read_pem_blocks(text);
  if (!blocks) return std::unexpected(TlsConfigError::invalid_pem(blocks.error()));
  return *std::move(blocks);
}

// parse_certificate gives the library's certificate for DER content, or null.
X509* parse_certificate(std::string_view der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one. The caller owns the result
  // and must release it with X509_free.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::string to_pem(std::string_view label, std::string_view der) {
  std::string b64 = crypto::encoding::base64::encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // PEM lines hold 64 characters: 99 bytes of DER encode to 132 characters, written as lines of
  // 64, 64 and 4.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

// certified_key builds the certified key of a key and a certificate (the certificate alone,
// not a chain), refused when they do not belong together.
std::expected<std::shared_ptr<const net::tls::CertifiedKey>, TlsConfigError> certified_key(
    const PrivateKeyDer& key, std::string_view cert_der) {
  // The key goes back under the label it was read with, because the label names the encoding of
  // the bytes: PKCS#1 for "RSA PRIVATE KEY", PKCS#8 for "PRIVATE KEY", SEC1 for "EC PRIVATE KEY".
  auto ck =
      net::tls::CertifiedKey::from_pem(to_pem("CERTIFICATE", cert_der), to_pem(key.label, key.der));
  if (!ck) return std::unexpected(TlsConfigError::tls_library(ck.error().text()));
  return *std::move(ck);
}

// Appends every CERTIFICATE block of `pem` to `store`; `strict` refuses what does not parse,
// otherwise it is skipped with a warning naming `source`.
std::expected<void, TlsConfigError> append_certificates(std::string_view pem, RootStore& store,
                                                        bool strict, const std::string& source) {
  // One malformed block fails the whole text, since read_pem_blocks gives no partial result.
  // Without strict, such a source is therefore skipped entirely, while a well-formed block that is
  // no valid certificate costs just itself in the loop below.
  auto blocks = read_pem_blocks(pem);
  if (!blocks) {
    if (strict) return std::unexpected(TlsConfigError::invalid_pem(blocks.error()));
    log::warn(kRootTarget, "skipping unreadable platform root certificates",
              {{"source", source}, {"error", blocks.error()}});
    return {};
  }
  for (auto& b : *blocks) {
    // Blocks with other labels are passed over even when strict, so a source without certificates
    // succeeds and adds nothing.
    if (b.label != "CERTIFICATE") continue;
    // The parse is only a test: the store keeps the DER bytes, so the certificate object is freed
    // at once. On a strict failure the anchors added earlier stay in the store, and the caller has
    // to give the store up.
    X509* cert = parse_certificate(b.der);
    if (cert == nullptr) {
      if (strict)
        return std::unexpected(TlsConfigError::tls_library("certificate does not parse: " +
                                                           net::openssl_error_text()));
      // OpenSSL's error queue belongs to the thread; an entry left behind would show up as the
      // cause of a later, unrelated failure.
      net::openssl_error_text();  // clears the queue
      log::warn(kRootTarget, "skipping unparsable platform root certificate", {{"source", source}});
      continue;
    }
    X509_free(cert);
    store.anchors.push_back(std::move(b.der));
  }
  return {};
}

// A File with an empty path or a Pem with empty data counts as no CA at all, the same as None.
bool ca_named(const config::CaSource& ca) {
  if (const auto* f = std::get_if<config::ca_source::File>(&ca)) return !f->path.empty();
  if (const auto* p = std::get_if<config::ca_source::Pem>(&ca)) return !p->data.empty();
  return false;
}

// NoVerifier: every server certificate is accepted; each handshake warns once.
int no_verifier_index() {
  // The static asks OpenSSL for a slot once per process. A new index on each call would hide the
  // mark that the callback left under the earlier one.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL can call this several times in one handshake, as it walks the chain. The non-null mark
// in the connection's own slot tells the first call from the later ones and holds the warnings to
// one round. The first parameter, OpenSSL's own verdict, is ignored.
int no_verifier_callback(int, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr && SSL_get_ex_data(ssl, no_verifier_index()) == nullptr) {
    SSL_set_ex_data(ssl, no_verifier_index(), reinterpret_cast<void*>(1));
    log::warn(kClientTarget, "Skipping server cert verification");
    log::warn(kClientTarget, SSL_version(ssl) == TLS1_3_VERSION
                                 ? "Skipping server cert verification - TLS 1.3"
                                 : "Skipping server cert verification - TLS 1.2");
  }
  // Returning 1 lets the handshake go on; clearing the error as well makes SSL_get_verify_result
  // report X509_V_OK instead of the last failure found.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

// The match is exact and case-sensitive: "TLS1.3" is refused, and the refused text is carried in
// the error.
std::expected<net::tls::TlsVersion, TlsConfigError> select_tls_version(std::string_view text) {
  if (text == "tls1.2") return net::tls::TlsVersion::Tls12;
  if (text == "tls1.3") return net::tls::TlsVersion::Tls13;
  return std::unexpected(TlsConfigError::invalid_version(std::string(text)));
}

std::expected<void, TlsConfigError> check_enforce_pqc(bool enforce_pqc,
                                                      std::string_view tls_version) {
  // Without enforce_pqc any version text passes here, because judging the text itself is the work
  // of select_tls_version.
  if (enforce_pqc && tls_version != "tls1.3")
    return std::unexpected(TlsConfigError::invalid_version(std::string(kEnforcePqcText)));
  return {};
}

// The outer loop looks for a BEGIN line and ignores text between blocks; the inner loop gathers
// base64 up to the matching END line. The first fault discards the blocks already read. Text
// without blocks gives an empty vector, not an error, so each caller decides whether finding
// nothing is a fault.
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line =
        trim(text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos));
    // The position moves on before any continue below, so the loop advances on skipped lines too,
    // and a last line without a newline ends it.
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (!line.starts_with("-----BEGIN ")) continue;
    if (!line.ends_with("-----") || line.size() < 16)
      return std::unexpected("illegal section start");
    // The 16 is the 11 characters of the opening "-----BEGIN " plus the 5 closing dashes.
    // "-----BEGIN CERTIFICATE-----" has 27 characters, so the label is the 11 that start at offset
    // 11.
    std::string label(line.substr(11, line.size() - 16));
    std::string end_line = "-----END " + label + "-----";
    std::string body;
    bool ended = false;
    while (pos < text.size()) {
      eol = text.find('\n', pos);
      std::string_view l =
          trim(text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos));
      pos = eol == std::string_view::npos ? text.size() : eol + 1;
      // This test has to stay ahead of the one for stray dashes, since the END line starts with
      // dashes too.
      if (l == end_line) {
        ended = true;
        break;
      }
      // An END line with another label, or a new BEGIN before the block has ended, is an error and
      // is not taken for data.
      if (l.starts_with("-----")) return std::unexpected("illegal section start");
      // A colon is not in the base64 alphabet, so a line such as "Proc-Type: 4,ENCRYPTED" cannot
      // be data.
      if (l.find(':') != std::string_view::npos) continue;  // RFC 1421 headers
      body += l;
      // Checked after each line, so an oversized block is given up as soon as it passes the limit,
      // before the rest is gathered.
      if (body.size() > kMaxPemSection)
        return std::unexpected("PEM section exceeds maximum allowed size of 10 MB");
    }
    if (!ended) return std::unexpected("missing section end");
    // The lines are joined before decoding because a line need not end on a group of four
    // characters.
    auto der = crypto::encoding::base64::decode(body);
    if (!der) return std::unexpected("base64 decode error: " + der.error().text());
    out.push_back(PemBlock{std::move(label), std::string(der->begin(), der->end())});
  }
  return out;
}

// The whole text is read before the first certificate is picked, so a malformed block further down
// still fails the load.
std::expected<std::string, TlsConfigError> load_certificate_pem(std::string_view text) {
  auto blocks = blocks_or_pem_error(text);
  if (!blocks) return std::unexpected(blocks.error());
  for (auto& b : *blocks)
    if (b.label == "CERTIFICATE") return std::move(b.der);
  return std::unexpected(TlsConfigError::invalid_pem("no items found"));
}

// A file that cannot be read is reported as invalid PEM as well, with the reader's message as its
// text.
std::expected<std::string, TlsConfigError> load_certificate_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(TlsConfigError::invalid_pem(text.error()));
  return load_certificate_pem(*text);
}

// The first block with a key label wins and others are skipped, so a key and its certificate may
// share one text.
std::expected<PrivateKeyDer, TlsConfigError> load_private_key_pem(std::string_view text) {
  auto blocks = blocks_or_pem_error(text);
  if (!blocks) return std::unexpected(blocks.error());
  for (auto& b : *blocks)
    if (is_key_label(b.label)) return PrivateKeyDer{std::move(b.label), std::move(b.der)};
  return std::unexpected(TlsConfigError::invalid_pem("no items found"));
}

std::expected<PrivateKeyDer, TlsConfigError> load_private_key_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(TlsConfigError::invalid_pem(text.error()));
  return load_private_key_pem(*text);
}

// Joins the anchors into one bundle in the order they were added; the same certificate added twice
// is written twice.
std::string RootStore::pem() const {
  std::string out;
  for (const auto& der : anchors) out += to_pem("CERTIFICATE", der);
  return out;
}

// Sources named in the settings are read strictly, unlike the platform's roots in build().
// Repeated calls add to the same store, and a None source succeeds without adding anything.
std::expected<void, TlsConfigError> RootStoreBuilder::add_ca_source(
    const config::CaSource& source) {
  if (const auto* f = std::get_if<config::ca_source::File>(&source)) {
    auto text = read_whole_file(f->path);
    if (!text) return std::unexpected(TlsConfigError::invalid_pem(text.error()));
    return append_certificates(*text, store_, true, f->path);
  }
  if (const auto* p = std::get_if<config::ca_source::Pem>(&source))
    return append_certificates(p->data, store_, true, "pem");
  return {};
}

// Works on an rvalue only, because it moves the store out and leaves the builder spent. Anchors
// from add_ca_source come first and the platform's follow.
RootStore RootStoreBuilder::build() && {
  if (!include_system_) return std::move(store_);
  // The platform's roots: the bundle and directory the standard variables name, else the
  // system bundle. What cannot be read is left out silently; what does not parse, with a
  // warning: one bad entry in a shared bundle must not take every TLS connection down.
  std::vector<std::string> files;
  // OpenSSL supplies the names of the variables. One that is set but empty is treated like one
  // that is not set, and when both hold a value both are read.
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  if (file_env && *file_env) files.emplace_back(file_env);
  if (dir_env && *dir_env) {
    std::error_code ec;
    // With the error_code, a directory that cannot be opened gives an empty walk instead of an
    // exception. Subdirectories are not entered, but symbolic links to files count as files.
    for (const auto& entry : std::filesystem::directory_iterator(dir_env, ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path().string());
    }
  }
  // The default bundle stands in only when neither variable holds a value. A variable that names
  // something unreadable does not bring it back.
  if ((!file_env || !*file_env) && (!dir_env || !*dir_env))
    files.emplace_back(X509_get_default_cert_file());
  for (const auto& f : files) {
    auto text = read_whole_file(f);
    if (!text) continue;
    (void)append_certificates(*text, store_, false, f);
  }
  return std::move(store_);
}

std::expected<std::optional<ClientTlsConfig>, ConfigError> load_client_tls_config(
    const config::TlsClientConfig& settings) {
  const auto& c = settings.config;
  auto fail = [](TlsConfigError e) { return std::unexpected(ConfigError::from(std::move(e))); };
  // The insecure setting means clear text only while no CA is named; with a CA file or inline CA
  // given, the function goes on to set up TLS.
  if (settings.insecure && !ca_named(c.ca_source)) {
    // Clear text cannot keep the promise of the post-quantum key exchange: refused, never
    // quietly dropped.
    if (c.enforce_pqc)
      return fail(TlsConfigError::with(TlsConfigError::Kind::EnforcePqcWithoutTls));
    return std::optional<ClientTlsConfig>();
  }
  auto version = select_tls_version(c.tls_version);
  if (!version) return fail(version.error());
  RootStoreBuilder roots(c.include_system_ca_certs_pool);
  if (auto r = roots.add_ca_source(c.ca_source); !r) return fail(r.error());
  RootStore store = std::move(roots).build();
  // This comes after the roots are loaded, so an unreadable CA is reported ahead of a version that
  // enforce_pqc rules out. The server loader makes the same check before it reads any certificate.
  if (auto r = check_enforce_pqc(c.enforce_pqc, c.tls_version); !r) return fail(r.error());

  ClientTlsConfig out;
  out.options.common.version = *version;
  out.options.common.enforce_pqc = c.enforce_pqc;
  out.options.use_system_roots = false;  // the platform's roots are in the store already
  if (!store.anchors.empty()) out.options.ca_pem = store.pem();
  // A client certificate is optional: a source that is neither Pem nor File leaves client_cert
  // unset, where the server loader would refuse it. In both branches the key is loaded first, so
  // its fault is the one reported when both are bad.
  if (const auto* pem = std::get_if<config::tls_source::Pem>(&c.source)) {
    auto key = load_private_key_pem(pem->key);
    if (!key) return fail(key.error());
    auto cert = load_certificate_pem(pem->cert);
    if (!cert) return fail(cert.error());
    auto ck = certified_key(*key, *cert);
    if (!ck) return fail(ck.error());
    out.options.client_cert = *std::move(ck);
  } else if (const auto* file = std::get_if<config::tls_source::File>(&c.source)) {
    auto key = load_private_key_file(file->key);
    if (!key) return fail(key.error());
    auto cert = load_certificate_file(file->cert);
    if (!cert) return fail(cert.error());
    auto ck = certified_key(*key, *cert);
    if (!ck) return fail(ck.error());
    out.options.client_cert = *std::move(ck);
  }
  // Two settings work together: verify turns off the check in the net::tls options, and
  // no_verifier tells make_client_context to install the callback that logs the warnings.
  out.no_verifier = settings.insecure_skip_verify;
  if (out.no_verifier) out.options.verify = false;
  // The library's own checks (a version with no usable suite or group) surface now.
  if (auto ctx = make_client_context(out, {}); !ctx) return fail(ctx.error());
  return std::optional<ClientTlsConfig>(std::move(out));
}

std::expected<net::tls::TlsContext, TlsConfigError> make_client_context(
    const ClientTlsConfig& config, std::vector<std::string> alpn) {
  // The options are copied, so one ClientTlsConfig can serve several contexts with different ALPN
  // lists.
  net::tls::ClientOptions options = config.options;
  options.common.alpn = std::move(alpn);
  auto ctx = net::tls::make_client_context(options);
  if (!ctx) return std::unexpected(TlsConfigError::tls_library(ctx.error().text()));
  // This has to follow the building of the context, as it replaces the verify mode set there.
  if (config.no_verifier) SSL_CTX_set_verify(ctx->native(), SSL_VERIFY_PEER, no_verifier_callback);
  return *std::move(ctx);
}

std::expected<std::optional<net::tls::TlsContext>, TlsConfigError> load_server_tls_config(
    const config::TlsServerConfig& settings, boost::asio::any_io_executor ex,
    std::vector<std::string> alpn) {
  const auto& c = settings.config;
  // Unlike on the client, insecure decides alone here: neither the certificate source nor
  // client_ca is looked at.
  if (settings.insecure) {
    if (c.enforce_pqc)
      return std::unexpected(TlsConfigError::with(TlsConfigError::Kind::EnforcePqcWithoutTls));
    return std::optional<net::tls::TlsContext>();
  }
  auto version = select_tls_version(c.tls_version);
  if (!version) return std::unexpected(version.error());
  if (auto r = check_enforce_pqc(c.enforce_pqc, c.tls_version); !r)
    return std::unexpected(r.error());

  net::tls::ServerOptions options;
  options.common.version = *version;
  options.common.enforce_pqc = c.enforce_pqc;
  options.common.alpn = std::move(alpn);
  if (const auto* pem = std::get_if<config::tls_source::Pem>(&c.source)) {
    auto key = load_private_key_pem(pem->key);
    if (!key) return std::unexpected(key.error());
    auto cert = load_certificate_pem(pem->cert);
    if (!cert) return std::unexpected(cert.error());
    auto ck = certified_key(*key, *cert);
    if (!ck) return std::unexpected(ck.error());
    options.certs = net::tls::static_certs(*std::move(ck));
  } else if (const auto* file = std::get_if<config::tls_source::File>(&c.source)) {
    // The files are checked with the readers above first, so their faults read the same as an
    // inline source's (the key's first); the resolver then keeps the pair current.
    auto key = load_private_key_file(file->key);
    if (!key) return std::unexpected(key.error());
    auto cert = load_certificate_file(file->cert);
    if (!cert) return std::unexpected(cert.error());
    // The resolver is given the paths, not the bytes just loaded, and this branch is the only one
    // that uses the executor.
    auto resolver = auth::WatcherCertResolver::make(ex, file->key, file->cert);
    if (!resolver) return std::unexpected(TlsConfigError::tls_library(resolver.error().text()));
    options.certs = (*resolver)->resolver();
  } else {
    return std::unexpected(TlsConfigError::with(TlsConfigError::Kind::MissingServerCertAndKey));
  }
  // Any client_ca other than None makes a client certificate mandatory, not merely accepted.
  if (!std::holds_alternative<config::ca_source::None>(settings.client_ca)) {
    // The false leaves the platform's roots out. With them, a certificate from any public CA would
    // be enough to pass as a client.
    RootStoreBuilder roots(false);
    if (auto r = roots.add_ca_source(settings.client_ca); !r) return std::unexpected(r.error());
    RootStore store = std::move(roots).build();
    // add_ca_source succeeds on a source with no CERTIFICATE block, so an empty store has to be
    // caught here.
    if (store.anchors.empty())
      return std::unexpected(
          TlsConfigError::with(TlsConfigError::Kind::VerifierBuilder, "no root anchors"));
    options.client_ca_pem = store.pem();
    options.require_client_cert = true;
  }
  auto ctx = net::tls::make_server_context(options);
  if (!ctx) return std::unexpected(TlsConfigError::tls_library(ctx.error().text()));
  return std::optional<net::tls::TlsContext>(*std::move(ctx));
}

}  // namespace parlanx::fabric::transport
