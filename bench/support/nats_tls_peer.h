#pragma once
// Debian's nats-server and libnats as a peer that protects what it carries as ours does: TLS on
// its client connections and on its cluster route, with a throwaway CA and a server certificate
// (for "localhost" and 127.0.0.1) made at run time in the benchmark's temporary folder, and
// optionally JetStream (memory storage) for messages that are acknowledged. Servers run from a
// configuration file written beside the certificates; the subject, payloads and receipts are
// those of support/nats_peer.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/cores.h"
#include "support/nats_peer.h"

namespace parlanx::bench {

/// The CA that signed the servers' certificate (its PEM text, for the clients), and the files the
/// servers read.
struct NatsTls {
  std::string ca_pem;
  std::filesystem::path ca_file, cert_file, key_file;
};

namespace nats_tls_detail {

inline std::string pem_of(const std::function<void(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) nats_fail("cannot write " + path.string());
}

// certificate: `subject`'s P-256 certificate, signed by `issuer_key` under `issuer` (itself
// when both are null), valid for an hour.
inline X509* certificate(EVP_PKEY* key, const char* subject, X509* issuer, EVP_PKEY* issuer_key,
                         bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // A route's certificate is checked as a server's and as a client's: no key usage limits it.
  const std::vector<std::pair<int, const char*>> extensions =
      ca ? std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                    {NID_key_usage, "critical,keyCertSign"}}
         : std::vector<std::pair<int, const char*>>{
               {NID_basic_constraints, "critical,CA:FALSE"},
               {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) nats_fail("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    nats_fail("cannot sign a certificate");
  return cert;
}

}  // namespace nats_tls_detail

/// make_nats_tls: a CA and a server certificate signed by it, written under `dir`.
inline NatsTls make_nats_tls(const std::filesystem::path& dir) {
  using namespace nats_tls_detail;
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (ca_key == nullptr || key == nullptr) nats_fail("cannot make a key");
  X509* ca = certificate(ca_key, "bench CA", nullptr, nullptr, true);
  X509* cert = certificate(key, "localhost", ca, ca_key, false);
  NatsTls out;
  out.ca_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, ca); });
  out.ca_file = dir / "ca.pem";
  out.cert_file = dir / "server.pem";
  out.key_file = dir / "server-key.pem";
  write_file(out.ca_file, out.ca_pem);
  write_file(out.cert_file, pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert); }));
  write_file(out.key_file, pem_of([&](BIO* b) {
               PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
             }));
  std::filesystem::permissions(
      out.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

/// What one server is started with.
struct NatsTlsServerOptions {
  std::string name;                 // the server's name (one per server of a JetStream cluster)
  int cluster_port = -1;            // its route port; -1: one the OS picks
  std::vector<std::string> routes;  // the cluster URLs it routes to
  bool jetstream = false;           // JetStream on, memory storage only
};

/// free_port: a port on 127.0.0.1 that nothing listens on now (for a JetStream cluster, whose
/// servers must all be given their routes as they start).
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    nats_fail("no free port");
  close(fd);
  return ntohs(addr.sin_port);
}

/// NatsTlsServer: nats-server on 127.0.0.1 (ports the OS picks) in a two-server cluster, TLS on
/// its client port and its route, from a configuration file under `dir`.
class NatsTlsServer {
 public:
  NatsTlsServer(const std::filesystem::path& dir, const NatsTls& tls,
                const NatsTlsServerOptions& options) {
    const auto conf = dir / (options.name + ".conf");
    const std::string tls_block = "{ cert_file: \"" + tls.cert_file.string() + "\", key_file: \"" +
                                  tls.key_file.string() + "\", ca_file: \"" + tls.ca_file.string() +
                                  "\", timeout: 5 }";
    std::string text = "server_name: " + options.name + "\nserver_tags: [\"" + options.name +
                       "\"]\nlisten: \"127.0.0.1:-1\"\nports_file_dir: \"" + dir.string() +
                       "\"\ntls " + tls_block +
                       "\ncluster {\n  name: bench\n  listen: \"127.0.0.1:" +
                       std::to_string(options.cluster_port) + "\"\n  tls " + tls_block + "\n";
    if (!options.routes.empty()) {
      text += "  routes: [";
      for (const auto& r : options.routes) text += "\"" + r + "\", ";
      text += "]\n";
    }
    text += "}\n";
    if (options.jetstream)
      text += "jetstream { store_dir: \"" + (dir / ("js-" + options.name)).string() +
              "\", max_memory_store: 1G, max_file_store: 0 }\n";
    nats_tls_detail::write_file(conf, text);
    std::vector<std::string> args = {"nats-server", "-c", conf.string()};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (dir / (options.name + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, "nats-server", &actions, nullptr, argv.data(), environ) != 0)
      nats_fail("cannot start nats-server (is Debian's nats-server installed?)");
    posix_spawn_file_actions_destroy(&actions);
    const auto file = dir / ("nats-server_" + std::to_string(pid_) + ".ports");
    for (int i = 0; i < 500 && !read_ports(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (client_url_.empty()) nats_fail("nats-server wrote no ports file (see " + log + ")");
  }
  ~NatsTlsServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  NatsTlsServer(const NatsTlsServer&) = delete;
  NatsTlsServer& operator=(const NatsTlsServer&) = delete;

  const std::string& client_url() const { return client_url_; }
  const std::string& cluster_url() const { return cluster_url_; }
  double cpu_us() const { return process_cpu_us(pid_); }

 private:
  // The ports file: {"nats":["tls://127.0.0.1:P"],"cluster":["nats://127.0.0.1:C"], ...}.
  bool read_ports(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto first_url = [&](const std::string& key) -> std::string {
      const auto k = text.find("\"" + key + "\":[\"");
      if (k == std::string::npos) return "";
      const auto start = k + key.size() + 5;
      const auto end = text.find('"', start);
      return end == std::string::npos ? "" : text.substr(start, end - start);
    };
    client_url_ = first_url("nats");
    cluster_url_ = first_url("cluster");
    return !client_url_.empty() && !cluster_url_.empty();
  }
  pid_t pid_ = -1;
  std::string client_url_, cluster_url_;
};

namespace nats_tls_detail {

using nats_peer_detail::check;

// connect: a TLS client that trusts the benchmark's CA and checks the name "localhost".
inline natsConnection* connect(const std::string& url, const NatsTls& tls, bool send_asap) {
  natsOptions* opts = nullptr;
  check(natsOptions_Create(&opts), "options");
  check(natsOptions_SetURL(opts, url.c_str()), "url");
  check(natsOptions_SetSecure(opts, true), "secure");
  check(natsOptions_SetCATrustedCertificates(opts, tls.ca_pem.c_str()), "CA");
  check(natsOptions_SetExpectedHostname(opts, "localhost"), "expected host name");
  check(natsOptions_SetSendAsap(opts, send_asap), "send asap");
  natsConnection* nc = nullptr;
  check(natsConnection_Connect(&nc, opts), "connect");
  natsOptions_Destroy(opts);
  return nc;
}

inline double elapsed_s(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace nats_tls_detail

/// run_nats_tls: run_nats's publish -> deliver over TLS connections: `messages` published as
/// fast as the client takes them, then `latency` one at a time; the CPU time per message is this
/// process's and `servers_cpu_us`'s.
inline Figures run_nats_tls(int messages, int latency, int warmup, const NatsTls& tls,
                            const std::string& pub_url, const std::string& sub_url,
                            const std::function<double()>& servers_cpu_us) {
  return run_nats(messages, latency, warmup, pub_url, sub_url, servers_cpu_us,
                  [&](const std::string& url, bool send_asap) {
                    return nats_tls_detail::connect(url, tls, send_asap);
                  });
}

namespace nats_tls_detail {

inline void check_js(natsStatus s, jsErrCode code, const char* what) {
  if (s != NATS_OK)
    nats_fail(std::string(what) + ": " + natsStatus_GetText(s) + " (JetStream error " +
              std::to_string(static_cast<int>(code)) + ")");
}

inline void on_pub_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr*, void* closure) {
  if (pa != nullptr) static_cast<std::atomic<std::uint64_t>*>(closure)->fetch_add(1);
  natsMsg_Destroy(msg);
}

}  // namespace nats_tls_detail

/// run_jetstream: messages a JetStream stream (memory storage, one replica, on the subscriber's
/// server) acknowledges to their publisher on the other server, delivered to a push consumer on
/// the subscriber's server that acknowledges each one (explicit acks, sent as its callback
/// returns). The publisher keeps `window` messages in flight and waits for each window's
/// acknowledgements before the next (as the session sender does); the rate run ends when every
/// message is acknowledged and delivered. Latency: one message at a time, published with its
/// acknowledgement awaited, one way to the consumer.
inline Figures run_jetstream(int messages, int window, int latency, int warmup, const NatsTls& tls,
                             const std::string& pub_url, const std::string& sub_url,
                             const std::string& stream_server,
                             const std::function<double()>& servers_cpu_us) {
  using namespace nats_peer_detail;
  using namespace nats_tls_detail;
  constexpr const char* kSubject = "bench.js";
  natsConnection* pub_nc = connect(pub_url, tls, false);
  natsConnection* sub_nc = connect(sub_url, tls, false);
  std::atomic<std::uint64_t> acked{0};
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = window;
  jo.PublishAsync.AckHandler = on_pub_ack;
  jo.PublishAsync.AckHandlerClosure = &acked;
  jsCtx* js = nullptr;
  check(natsConnection_JetStream(&js, pub_nc, &jo), "JetStream context");
  jsCtx* sub_js = nullptr;
  check(natsConnection_JetStream(&sub_js, sub_nc, nullptr), "JetStream context");

  // The stream on the subscriber's server (its name as the placement's tag); the cluster's
  // JetStream comes up after its servers elect a leader, so the stream is asked for until then.
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = "BENCH";
  const char* subjects[] = {kSubject};
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Storage = js_MemoryStorage;
  sc.Replicas = 1;
  jsPlacement placement;
  jsPlacement_Init(&placement);
  placement.Cluster = "bench";  // libnats writes the cluster's name whenever a placement is given
  const char* tags[] = {stream_server.c_str()};
  placement.Tags = tags;
  placement.TagsLen = 1;
  sc.Placement = &placement;
  jsErrCode jerr{};
  natsStatus s = NATS_ERR;
  std::string leader;
  for (int i = 0; i < 200 && s != NATS_OK; ++i) {
    jsStreamInfo* si = nullptr;
    s = js_AddStream(&si, js, &sc, nullptr, &jerr);
    if (si && si->Cluster && si->Cluster->Leader) leader = si->Cluster->Leader;
    if (si) jsStreamInfo_Destroy(si);
    if (s != NATS_OK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  check_js(s, jerr, "stream");
  if (leader != stream_server)
    nats_fail("the JetStream stream is on \"" + leader + "\", not on \"" + stream_server + "\"");

  Receipts receipts;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Config.AckPolicy = js_AckExplicit;
  so.Config.MaxAckPending = 1 << 20;
  natsSubscription* sub = nullptr;
  check_js(js_Subscribe(&sub, sub_js, kSubject, on_nats_message, &receipts, nullptr, &so, &jerr),
           jerr, "consumer");
  check(natsSubscription_SetPendingLimits(sub, -1, -1), "pending limits");

  std::uint8_t payload[kPayloadLen];
  std::memset(payload, 0x5a, sizeof payload);
  auto send = [&](int n) {
    for (int done = 0; done < n;) {
      const int batch = std::min(window, n - done);
      for (int i = 0; i < batch; ++i) {
        stamp(payload);
        check(js_PublishAsync(js, kSubject, payload, sizeof payload, nullptr), "publish");
      }
      check(js_PublishAsyncComplete(js, nullptr), "publish acknowledgements");
      done += batch;
    }
  };
  send(warmup);
  receipts.wait_for_sleeping(static_cast<std::uint64_t>(warmup));
  Figures f;
  const std::uint64_t acked0 = acked.load();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_us() + servers_cpu_us();
  send(messages);
  receipts.wait_for_sleeping(static_cast<std::uint64_t>(warmup + messages));
  const std::uint64_t got = acked.load() - acked0;
  f.per_s = static_cast<double>(got) / elapsed_s(t0);
  f.cpu_us_per_msg = (cpu_us() + servers_cpu_us() - cpu0) / std::max<double>(1, got);
  if (got != static_cast<std::uint64_t>(messages))
    std::fprintf(stderr, "  JetStream: %llu of %d acknowledged\n",
                 static_cast<unsigned long long>(got), messages);

  receipts.recording = true;
  std::uint64_t want = receipts.received.load();
  for (int i = 0; i < latency; ++i) {
    stamp(payload);
    jsPubAck* pa = nullptr;
    check_js(js_Publish(&pa, js, kSubject, payload, sizeof payload, nullptr, &jerr), jerr,
             "publish");
    jsPubAck_Destroy(pa);
    receipts.wait_for(++want);
  }
  receipts.recording = false;
  f.latencies_ns = receipts.latencies_ns;

  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  (void)js_DeleteStream(js, "BENCH", nullptr, nullptr);
  jsCtx_Destroy(sub_js);
  jsCtx_Destroy(js);
  natsConnection_Destroy(sub_nc);
  natsConnection_Destroy(pub_nc);
  return f;
}

}  // namespace parlanx::bench
