/*
 * Turns a RegisterError into the line shown to the user and into the list of causes beneath it.
 * Both functions visit the same variant: one picks a TextOf overload, the other branches on the
 * type of the case. A new case without a TextOf overload does not compile, but in cause_chain it
 * silently falls through to an empty list. HttpTls wraps another RegisterError, so both functions
 * call themselves again for it.
 */
#include "cli/commands/register/error.h"

#include "adapters/profile/registry.h"
#include "cli/commands/register/official_listener.h"
#include "common/error.h"

namespace parlanx::cli {

// Copies of an HttpTls case share one nested error through its shared_ptr; that error is const, so
// no copy can change it for the others.
RegisterError::RegisterError(const RegisterError&) = default;
// A moved-from error that held HttpTls still holds that case, but with a null reason, so neither
// text() nor cause_chain() may be called on it. Being noexcept, the move lets a growing
// std::vector move its elements instead of copying them.
RegisterError::RegisterError(RegisterError&&) noexcept = default;
RegisterError& RegisterError::operator=(const RegisterError&) = default;
RegisterError& RegisterError::operator=(RegisterError&&) noexcept = default;
RegisterError::~RegisterError() = default;

namespace {

// Each operator returns a string of its own, so the text remains valid after the error is gone.
struct TextOf {
  std::string operator()(const RegisterError::Adapter& e) const { return e.cause.text(); }
  std::string operator()(const RegisterError::UnknownToolType& e) const {
    return adapters::profile::unknown_tool_type_text(e.tool);
  }
  std::string operator()(const RegisterError::AgentUnavailable& e) const {
    return "cannot register '" + e.tool + "': " + e.cause.message();
  }
  std::string operator()(const RegisterError::CommandRequired&) const {
    return "--command is required for tool type 'generic-stdio'";
  }
  std::string operator()(const RegisterError::Publish& e) const {
    // The missing cause is what tells the two failures apart: publish_to_directory leaves it empty
    // when the card's JSON cannot be parsed and fills it when the push fails.
    return e.cause ? "QDX publish failed: " + e.cause->text() : "AgentCard JSON conversion failed";
  }
  std::string operator()(const RegisterError::Sandbox& e) const {
    return sandbox_message(e.address, e.tool);
  }
  std::string operator()(const RegisterError::InvalidListen& e) const {
    return "invalid --a2a-listen '" + e.listen + "' (expected host:port): " + e.reason;
  }
  std::string operator()(const RegisterError::DenyByDefault& e) const {
    return deny_by_default_message(e.address);
  }
  std::string operator()(const RegisterError::ListenerIdentity& e) const {
    return "A2A " + e.binding + " auth error: " + e.cause.text();
  }
  std::string operator()(const RegisterError::TlsRequired& e) const {
    // $KORVO_TMP_DIR is printed literally; the variable is not expanded here.
    return "non-loopback --a2a-listen " + e.address +
           " requires TLS 1.3. Set A2A_TLS_CERT and A2A_TLS_KEY (PEM files), or place "
           "server.crt/server.key under $KORVO_TMP_DIR/korvo-a2a-tls. Do not reuse KOVA_TLS_*. "
           "Loopback http://127.0.0.1 is allowed without certificates.";
  }
  std::string operator()(const RegisterError::TlsKeyFolder& e) const {
    return "A2A TLS key " + e.key.string() + ": " + e.cause.text();
  }
  std::string operator()(const RegisterError::TlsFileUnreadable& e) const {
    // `what` supplies the verb. With "cannot read", "/tmp/server.crt" and no cause, the line is
    // "cannot read /tmp/server.crt: read failed".
    return e.what + " " + e.path.string() + ": " +
           (e.cause ? e.cause->message() : std::string("read failed"));
  }
  // The reason is the whole line, so whoever creates this case must name the file in it if the
  // user needs to know which one.
  std::string operator()(const RegisterError::TlsFileUnusable& e) const { return e.reason; }
  std::string operator()(const RegisterError::TlsIdentity& e) const {
    // The parentheses are needed because + binds tighter than ?:. Without them the gRPC case would
    // give the prefix alone and lose the cause.
    return (e.grpc ? "A2A gRPC TLS identity: " : "") + e.cause.text();
  }
  std::string operator()(const RegisterError::HttpTls& e) const {
    // `reason` is dereferenced without a check, so it must be set. A nested TlsFileUnusable with
    // "failed to parse PEM" for c.pem and k.pem reads "A2A HTTP TLS from c.pem / k.pem: failed to
    // parse PEM".
    return "A2A HTTP TLS from " + e.cert.string() + " / " + e.key.string() + ": " +
           e.reason->text();
  }
  std::string operator()(const RegisterError::Bind& e) const {
    return "bind " + e.listener + " " + e.address + ": " + e.cause.message();
  }
  std::string operator()(const RegisterError::Serve& e) const {
    return e.server + " error: " + e.cause.message();
  }
  std::string operator()(const RegisterError::FabricTlsPairIncomplete&) const {
    return "KOVA_TLS_CERT and KOVA_TLS_KEY must both be set";
  }
  std::string operator()(const RegisterError::NoFabricCertificate&) const {
    return "no KOVA client certificate found; set KOVA_TLS_CERT and KOVA_TLS_KEY";
  }
  // The cause stands alone here, without the "KOVA ..." lead-in that the neighbouring fabric cases
  // add.
  std::string operator()(const RegisterError::FabricTls& e) const { return e.cause.text(); }
  std::string operator()(const RegisterError::ServiceCreation& e) const {
    return "KOVA service creation failed: " + e.cause.text();
  }
  std::string operator()(const RegisterError::Connect& e) const {
    return "KOVA connect failed: " + e.cause.text();
  }
  std::string operator()(const RegisterError::InvalidName& e) const {
    return "invalid KOVA name '" + e.name + "': " + e.reason + " (expected org/namespace/agent)";
  }
  std::string operator()(const RegisterError::FabricIdentity& e) const {
    return "KOVA auth error: " + e.cause.text();
  }
  std::string operator()(const RegisterError::CreateApp& e) const {
    return "KOVA create_app failed: " + e.cause.text();
  }
  std::string operator()(const RegisterError::Subscribe& e) const {
    return "KOVA subscribe failed: " + e.cause.text();
  }
  std::string operator()(const RegisterError::RpcServer& e) const {
    return "A2A KOVARPC server error: " + e.cause.text();
  }
  std::string operator()(const RegisterError::CtrlC& e) const {
    return "ctrl_c error: " + e.cause.text();
  }
  std::string operator()(const RegisterError::ListenerCancelled&) const {
    return "fabric A2A listener failed: the listener was cancelled";
  }
};

}  // namespace

std::string RegisterError::text() const {
  return std::visit(TextOf{}, kind);
}

std::vector<std::string> RegisterError::cause_chain() const {
  return std::visit(
      [](const auto& e) -> std::vector<std::string> {
        using K = std::decay_t<decltype(e)>;
        // K is the case type without const and reference; is_same_v would match nothing otherwise.
        // The branches must be `if constexpr`, since an ordinary `if` would also compile e.cause
        // for cases that have no such member.
        if constexpr (std::is_same_v<K, Adapter> || std::is_same_v<K, AgentUnavailable> ||
                      std::is_same_v<K, ListenerIdentity> || std::is_same_v<K, FabricIdentity> ||
                      std::is_same_v<K, CtrlC> || std::is_same_v<K, TlsKeyFolder> ||
                      std::is_same_v<K, TlsIdentity>) {
          return common::chain_of(e.cause);
        } else if constexpr (std::is_same_v<K, HttpTls>) {
          // HttpTls adds no entry of its own: a nested TlsIdentity gives the TLS library's chain,
          // a nested TlsFileUnusable an empty one.
          return e.reason->cause_chain();
        } else if constexpr (std::is_same_v<K, RpcServer> || std::is_same_v<K, CreateApp> ||
                             std::is_same_v<K, ServiceCreation> || std::is_same_v<K, Connect> ||
                             std::is_same_v<K, Subscribe>) {
          // The fabric's error and its own causes, as each step's error keeps them.
          return e.cause.cause_chain();
        } else {
          // Some cases that end up here do hold a cause, such as Bind, Serve, Publish and
          // FabricTls. text() already shows it, and nothing deeper is listed for them.
          return {};
        }
      },
      kind);
}

}  // namespace parlanx::cli
