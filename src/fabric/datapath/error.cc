/*
 * Renders the data path's errors as text and answers a few questions about them. text() gives a
 * one-line description, debug_text() the alternative's name with its fields, and cause_chain() the
 * nested causes from the outermost inwards. The two renderers visit the variant with one handler
 * per alternative, so a new alternative does not compile until both handle it. cause_chain(),
 * refused_credentials() and the ack helpers test for chosen alternatives instead, and a new one
 * silently takes their default path.
 */
#include "fabric/datapath/error.h"

#include <cstdio>

#include "common/error.h"
#include "fabric/proto/codec.h"

namespace parlanx::fabric::datapath {

namespace {

// Gives lowercase digits with no prefix or padding: 255 becomes "ff" and 0 becomes "0". A 64-bit
// value needs at most 16 digits and the terminator, which fits the buffer.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Wraps the text in double quotes and escapes quotes, backslashes, newlines, carriage returns and
// tabs, so that say"x becomes "say\"x". Other bytes, including the remaining control characters
// and UTF-8 sequences, pass through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string status_debug(const net::grpc::Status& s) {
  return "Status { code: " + std::string(net::grpc::code_name(s.code)) +
         ", message: " + quoted(s.message) + " }";
}

// Merges several lambdas into one object by inheriting from each and exposing their call operators
// as one overload set. std::visit then picks the handler by the type the variant holds. Adding a
// generic `auto` handler would lose the compile-time check that every alternative is covered.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// ---- HeaderMacError ----------------------------------------------------------------------

std::string HeaderMacError::text() const {
  return std::visit(
      Overload{
          [](const KeyTooShort&) {
            return "header_mac key must be at least " + std::to_string(kMinLinkMacKeyLen) +
                   " bytes";
          },
          [](const EmptyLinkId&) { return std::string("link_id must not be empty"); },
          [](const MissingTag&) { return std::string("missing KOVA header integrity tag"); },
          [](const InvalidTagLength&) { return std::string("invalid integrity tag length"); },
          [](const VerificationFailed&) {
            return std::string("KOVA header integrity verification failed");
          },
          [](const KeyAgreement&) { return std::string("inter-node link key agreement failed"); },
          [](const KeyGenerationFailed&) { return std::string("key generation failed"); },
      },
      kind);
}

std::string HeaderMacError::debug_text() const {
  return std::visit(Overload{
                        [](const KeyTooShort&) { return std::string("KeyTooShort"); },
                        [](const EmptyLinkId&) { return std::string("EmptyLinkId"); },
                        [](const MissingTag&) { return std::string("MissingTag"); },
                        [](const InvalidTagLength&) { return std::string("InvalidTagLength"); },
                        [](const VerificationFailed&) { return std::string("VerificationFailed"); },
                        [](const KeyAgreement&) { return std::string("KeyAgreement"); },
                        [](const KeyGenerationFailed& k) {
                          // The failed step appears only here; text() gives the same sentence
                          // whatever the step was.
                          return "KeyGenerationFailed(" + quoted(k.step) + ")";
                        },
                    },
                    kind);
}

// ---- DataPathError -----------------------------------------------------------------------

DataPathError DataPathError::processing(DataPathError source, proto::Message msg) {
  // The source sits behind a pointer because an error cannot hold another DataPathError by value
  // inside itself. The message is kept non-const so that take_message() can move it out. Both
  // pointers are shared, so copying the error copies neither the source nor the message.
  return DataPathError{
      MessageProcessingError{std::make_shared<const DataPathError>(std::move(source)),
                             std::make_shared<proto::Message>(std::move(msg))}};
}

// Hands back the message that processing() stored, for one caller. It gives nullopt for other
// alternatives, and also when the message was taken before.
std::optional<proto::Message> DataPathError::take_message() {
  auto* p = std::get_if<MessageProcessingError>(&kind);
  if (!p || !p->msg) return std::nullopt;
  std::optional<proto::Message> out(std::move(*p->msg));
  // Dropping the pointer after the move makes a second call return nullopt instead of a moved-from
  // message, and makes debug_text() print "None" for it.
  p->msg.reset();
  return out;
}

// Alternatives differ in where their detail goes. GrpcError, MalformedMessage, ConfigurationError
// and ConnectionError give a fixed phrase here and leave the detail to cause_chain().
// InvalidMessage and ProcessingError put the nested text inline and add nothing to the chain.
// HeaderIntegrity and MessageProcessingError do both. Moving a detail from one place to the other
// therefore changes what callers of each method see.
std::string DataPathError::text() const {
  return std::visit(
      Overload{
          [](const ConnectionError&) { return std::string("connection error"); },
          [](const DisconnectionError&) { return std::string("disconnection error"); },
          [](const GrpcError&) { return std::string("grpc error"); },
          [](const NegotiationError& e) { return "link negotiation error " + e.detail; },
          [](const UnknownMsgType&) { return std::string("unknown message type"); },
          [](const InvalidMessage& e) { return "invalid message: " + e.error.text(); },
          [](const InvalidNameIdFormat& e) { return "invalid name id format: " + e.text; },
          [](const InvalidNameFormat& e) { return "invalid name format: " + e.text; },
          [](const NoMatchEncoded& e) {
            // The components are printed in hexadecimal here and in decimal by debug_text(): 255,
            // 16 and 1 with the id text "x" read "[ff, 10, 1, x]" here and "(255, 16, 1, "x")"
            // there.
            return "no matching found for [" + hex(e.components[0]) + ", " + hex(e.components[1]) +
                   ", " + hex(e.components[2]) + ", " + e.id_text + "]";
          },
          [](const SubscriptionNotFound&) { return std::string("subscription not found"); },
          [](const SubscriptionIdNotFound& e) {
            return "subscription id not found: " + std::to_string(e.id);
          },
          [](const IdNotFound& e) { return "id not found: " + e.id_text; },
          [](const ConnectionNotFound& e) {
            return "connection not found: " + std::to_string(e.conn);
          },
          [](const ConnectionIdNotFound& e) {
            return "connection id not found: " + std::to_string(e.conn);
          },
          [](const MalformedMessage&) { return std::string("malformed message"); },
          [](const ProcessingError& e) { return "message processing error: " + e.error.text(); },
          [](const ConnectionSendError&) { return std::string("connection send error"); },
          [](const ConnectionTableAddError&) {
            return std::string("error adding connection to connection table");
          },
          [](const MessageProcessingError& e) {
            // Recurses into the source, so a wrapped ShuttingDownError reads "message processing
            // error: data plane is shutting down".
            return "message processing error: " + (e.source ? e.source->text() : std::string());
          },
          [](const ConfigurationError&) { return std::string("configuration error"); },
          [](const RemoteSubscriptionAckTimeout& e) {
            return "remote subscription ack timed out after " + std::to_string(e.retries) +
                   " retries";
          },
          [](const RemoteSubscriptionAckError&) {
            return std::string("remote subscription ack error");
          },
          [](const AlreadyClosedError&) { return std::string("data path is already closed"); },
          [](const ShuttingDownError&) { return std::string("data plane is shutting down"); },
          [](const ShutdownTimeoutError&) { return std::string("timeout during shutdown"); },
          [](const HeaderIntegrity& e) { return "KOVA header integrity: " + e.error.text(); },
          [](const HeaderMacAwaitingLinkNegotiation& e) {
            return "header MAC requires completed link negotiation on connection " +
                   std::to_string(e.conn);
          },
          [](const LinkKeyGeneration&) {
            return std::string("inter-node ephemeral key generation failed");
          },
          [](const TtlExpired&) { return std::string("message TTL expired"); },
      },
      kind);
}

// Leaves out this error's own text. An alternative with no recorded cause gives an empty list.
std::vector<std::string> DataPathError::cause_chain() const {
  std::vector<std::string> out;
  if (auto* g = get<GrpcError>()) {
    // A status may carry no message; the name of its code then stands in, so the chain does not
    // hold a blank entry.
    out.push_back(g->status.message.empty() ? std::string(net::grpc::code_name(g->status.code))
                                            : g->status.message);
  } else if (auto* m = get<MalformedMessage>()) {
    out.push_back(m->error.text());
  } else if (auto* p = get<MessageProcessingError>()) {
    if (p->source) {
      // The source's own text comes first and its causes follow. A GrpcError with message "reset"
      // wrapped by processing() yields "grpc error", then "reset".
      out.push_back(p->source->text());
      auto deeper = p->source->cause_chain();
      out.insert(out.end(), deeper.begin(), deeper.end());
    }
  } else if (auto* c = get<ConfigurationError>()) {
    // The cause is either a structured transport error, which may have deeper causes of its own,
    // or a plain string. std::get would throw if the variant held some third type, so a new kind
    // of cause needs its own branch here and in debug_text().
    if (auto* t = std::get_if<transport::ConfigError>(&c->cause)) {
      out.push_back(t->text());
      auto deeper = t->cause_chain();
      out.insert(out.end(), deeper.begin(), deeper.end());
    } else {
      out.push_back(std::get<std::string>(c->cause));
    }
  } else if (auto* h = get<HeaderIntegrity>()) {
    out.push_back(h->error.text());
  } else if (auto* c = get<ConnectionError>(); c && !c->cause.empty()) {
    out.push_back(c->cause);
  }
  return out;
}

// text() gives a fixed phrase for a remote ack error, so the detail is appended here: with the
// detail "no route" the result is "remote subscription ack error: no route". With an empty detail
// no dangling colon is added.
std::string ack_error_text(const DataPathError& e) {
  if (auto* r = e.get<DataPathError::RemoteSubscriptionAckError>(); r && !r->detail.empty())
    return e.text() + ": " + r->detail;
  return e.text();
}

// Returns the remote side's detail without the leading phrase: "no route" in the same case. An
// empty detail comes back as an empty string, unlike in ack_error_text(); other errors give their
// text().
std::string ack_detail(const DataPathError& e) {
  if (auto* r = e.get<DataPathError::RemoteSubscriptionAckError>()) return r->detail;
  return e.text();
}

std::string DataPathError::chain_text() const {
  return common::error_chain(*this);
}

// Shows fields that text() omits, such as the connection of a DisconnectionError, the status code
// of a GrpcError and the name of a SubscriptionNotFound. Strings taken from fields go through
// quoted(), so a newline in them does not split the output.
std::string DataPathError::debug_text() const {
  auto u = [](std::uint64_t v) { return std::to_string(v); };
  return std::visit(
      Overload{
          [](const ConnectionError&) { return std::string("ConnectionError"); },
          [&](const DisconnectionError& e) { return "DisconnectionError(" + u(e.conn) + ")"; },
          [](const GrpcError& e) { return "GrpcError(" + status_debug(e.status) + ")"; },
          [](const NegotiationError& e) { return "NegotiationError(" + quoted(e.detail) + ")"; },
          [](const UnknownMsgType&) { return std::string("UnknownMsgType"); },
          [](const InvalidMessage& e) { return "InvalidMessage(" + e.error.debug_text() + ")"; },
          [](const InvalidNameIdFormat& e) {
            return "InvalidNameIdFormat(" + quoted(e.text) + ")";
          },
          [](const InvalidNameFormat& e) { return "InvalidNameFormat(" + quoted(e.text) + ")"; },
          [&](const NoMatchEncoded& e) {
            return "NoMatchEncoded(" + u(e.components[0]) + ", " + u(e.components[1]) + ", " +
                   u(e.components[2]) + ", " + quoted(e.id_text) + ")";
          },
          [](const SubscriptionNotFound& e) {
            // A missing name leaves the parentheses empty.
            return "SubscriptionNotFound(" + (e.name ? proto::to_text(*e.name) : std::string()) +
                   ")";
          },
          [&](const SubscriptionIdNotFound& e) {
            return "SubscriptionIdNotFound(" + u(e.id) + ")";
          },
          [](const IdNotFound& e) { return "IdNotFound(" + quoted(e.id_text) + ")"; },
          [&](const ConnectionNotFound& e) { return "ConnectionNotFound(" + u(e.conn) + ")"; },
          [&](const ConnectionIdNotFound& e) { return "ConnectionIdNotFound(" + u(e.conn) + ")"; },
          [](const MalformedMessage& e) {
            return "MalformedMessage(" + e.error.debug_text() + ")";
          },
          [](const ProcessingError& e) { return "ProcessingError(" + e.error.debug_text() + ")"; },
          [](const ConnectionSendError&) { return std::string("ConnectionSendError"); },
          [](const ConnectionTableAddError&) { return std::string("ConnectionTableAddError"); },
          [](const MessageProcessingError& e) {
            // Nested sources are expanded recursively and the stored message is rendered too, so
            // the result can be far longer than text().
            return "MessageProcessingError { source: " +
                   (e.source ? e.source->debug_text() : std::string("None")) +
                   ", msg: " + (e.msg ? proto::to_text(*e.msg) : std::string("None")) + " }";
          },
          [](const ConfigurationError& e) {
            const auto* t = std::get_if<transport::ConfigError>(&e.cause);
            // A transport error is reduced to its quoted text() here, so its deeper causes show
            // only through cause_chain(). The temporary string lives until the full expression
            // ends, long enough for quoted() to read it.
            return "ConfigurationError(" + quoted(t ? t->text() : std::get<std::string>(e.cause)) +
                   ")";
          },
          [&](const RemoteSubscriptionAckTimeout& e) {
            return "RemoteSubscriptionAckTimeout(" + u(e.retries) + ")";
          },
          [](const RemoteSubscriptionAckError& e) {
            return "RemoteSubscriptionAckError(" + quoted(e.detail) + ")";
          },
          [](const AlreadyClosedError&) { return std::string("AlreadyClosedError"); },
          [](const ShuttingDownError&) { return std::string("ShuttingDownError"); },
          [](const ShutdownTimeoutError&) { return std::string("ShutdownTimeoutError"); },
          [](const HeaderIntegrity& e) { return "HeaderIntegrity(" + e.error.debug_text() + ")"; },
          [&](const HeaderMacAwaitingLinkNegotiation& e) {
            return "HeaderMacAwaitingLinkNegotiation(" + u(e.conn) + ")";
          },
          [](const LinkKeyGeneration&) { return std::string("LinkKeyGeneration"); },
          [](const TtlExpired&) { return std::string("TtlExpired"); },
      },
      kind);
}

// Looks for a refusal in the three alternatives that can carry one: a gRPC status, the status of a
// failed negotiation, and a transport error behind a configuration error. It does not look inside
// MessageProcessingError, so an Unauthenticated GrpcError answers true by itself but false once
// wrapped by processing().
bool DataPathError::refused_credentials() const {
  const auto refusal = [](net::grpc::Code code) {
    return code == net::grpc::Code::Unauthenticated || code == net::grpc::Code::PermissionDenied;
  };
  if (const auto* grpc = get<GrpcError>()) return refusal(grpc->status.code);
  // The negotiation status is optional; a failure without one does not count as a refusal.
  if (const auto* negotiation = get<NegotiationError>())
    return negotiation->status && refusal(*negotiation->status);
  const auto* configuration = get<ConfigurationError>();
  if (!configuration) return false;
  // A configuration error described only by a string gives a null pointer here and so answers
  // false; a transport error decides for itself.
  const auto* transport = std::get_if<transport::ConfigError>(&configuration->cause);
  return transport && transport->refused_credentials();
}

}  // namespace parlanx::fabric::datapath
