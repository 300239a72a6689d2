/*
 * Turns controller and command errors into text. Each error holds one alternative of a variant in
 * `kind`, and the rendering methods visit it to pick the wording. ControllerError splits its
 * output: text() gives a headline, cause_chain() lists what lies beneath it, and debug_text()
 * nests both in one string. CommandError::text() instead folds its causes into a single line,
 * recursing when one command error wraps another. The methods only read the error, so they need no
 * call order.
 */
#include "fabric/controller/error.h"

#include "common/error.h"
#include "common/overloaded.h"
#include "common/text.h"

namespace parlanx::fabric::controller {

// Defaulted here rather than in the class, so code that copies, moves or destroys an error calls
// these definitions instead of generating its own.
ControllerError::ControllerError(const ControllerError&) = default;
ControllerError::ControllerError(ControllerError&&) noexcept = default;
ControllerError& ControllerError::operator=(const ControllerError&) = default;
ControllerError& ControllerError::operator=(ControllerError&&) noexcept = default;
ControllerError::~ControllerError() = default;

CommandError::CommandError(const CommandError&) = default;
CommandError::CommandError(CommandError&&) noexcept = default;
CommandError& CommandError::operator=(const CommandError&) = default;
CommandError& CommandError::operator=(CommandError&&) noexcept = default;
CommandError::~CommandError() = default;

namespace {

using common::Overloaded;

// The style asks for raw control characters and no short escape forms, so the quoted text need not
// fit on one line.
std::string quoted(const std::string& s) {
  static constexpr common::text::EscapeStyle kStyle{
      .control = common::text::EscapeStyle::Control::Raw, .short_forms = {}};
  return common::text::escaped(s, kStyle);
}

}  // namespace

// Reads only the code and the message; anything else a status carries does not appear.
// ReceiveError::text(), cause_chain() and debug_text() all use this wording, so a change here
// shows in each of them.
std::string status_text(const net::grpc::Status& s) {
  return "status: " + std::string(net::grpc::code_name(s.code)) + ", message: " + quoted(s.message);
}

// ConfigError, GrpcError, Datapath and MessageError give only a fixed headline here, so a caller
// that needs the reason must also read cause_chain().
std::string ControllerError::text() const {
  using E = ControllerError;
  // std::visit needs the same return type from each lambda, hence the explicit std::string where a
  // bare literal would deduce const char*. With no catch-all, a new alternative fails to compile
  // until it gets a text.
  return std::visit(
      Overloaded{
          [](const E::ConfigError&) -> std::string { return "configuration error"; },
          [](const E::AlreadyStarted&) -> std::string { return "controller already started"; },
          [](const E::AlreadyStopped&) -> std::string { return "controller already stopped"; },
          [](const E::ShutdownTimeout&) -> std::string {
            return "timeout waiting for shutdown to complete";
          },
          [](const E::Canceled&) -> std::string { return "connection canceled"; },
          [](const E::GrpcError&) -> std::string { return "grpc error"; },
          [](const E::ClientAlreadyRunning& e) { return "client already running: " + e.endpoint; },
          [](const E::ServerAlreadyRunning& e) { return "server already running: " + e.endpoint; },
          [](const E::MalformedName& e) { return "malformed name: " + e.detail; },
          [](const E::Datapath&) -> std::string { return "datapath error"; },
          [](const E::DatapathSendError& e) {
            return "error sending message to data plane: " + e.detail;
          },
          [](const E::MessageError&) -> std::string { return "message error"; },
          [](const E::PayloadMissing&) -> std::string { return "payload missing"; },
      },
      kind);
}

std::vector<std::string> ControllerError::cause_chain() const {
  using E = ControllerError;
  // Puts the cause's own text ahead of its deeper causes, outermost first: "a" with {"b", "c"}
  // gives {"a", "b", "c"}.
  auto with_causes = [](std::string first, std::vector<std::string> rest) {
    std::vector<std::string> out{std::move(first)};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  // The typed lambdas win over the generic one on an exact match. An alternative that falls to the
  // generic one yields an empty chain, so a new alternative with a cause compiles without a lambda
  // of its own but loses that cause.
  return std::visit(
      Overloaded{
          [&](const E::ConfigError& e) {
            return with_causes(e.cause.text(), e.cause.cause_chain());
          },
          [](const E::GrpcError& e) { return std::vector<std::string>{status_text(e.status)}; },
          [&](const E::Datapath& e) { return with_causes(e.cause.text(), e.cause.cause_chain()); },
          [](const E::MessageError& e) { return std::vector<std::string>{e.cause.text()}; },
          [](const auto&) { return std::vector<std::string>{}; },
      },
      kind);
}

// Writes the alternative's name with its payload in parentheses. Nested causes use their own
// debug_text(), so the whole error is in one string and cause_chain() is not needed beside it.
std::string ControllerError::debug_text() const {
  using E = ControllerError;
  return std::visit(
      Overloaded{
          [](const E::ConfigError& e) { return "ConfigError(" + e.cause.debug_text() + ")"; },
          [](const E::AlreadyStarted&) -> std::string { return "AlreadyStarted"; },
          [](const E::AlreadyStopped&) -> std::string { return "AlreadyStopped"; },
          [](const E::ShutdownTimeout&) -> std::string { return "ShutdownTimeout"; },
          [](const E::Canceled&) -> std::string { return "Canceled"; },
          [](const E::GrpcError& e) { return "GrpcError(" + status_text(e.status) + ")"; },
          [](const E::ClientAlreadyRunning& e) {
            return "ClientAlreadyRunning(" + quoted(e.endpoint) + ")";
          },
          [](const E::ServerAlreadyRunning& e) {
            return "ServerAlreadyRunning(" + quoted(e.endpoint) + ")";
          },
          [](const E::MalformedName& e) { return "MalformedName(" + quoted(e.detail) + ")"; },
          [](const E::Datapath& e) { return "Datapath(" + e.cause.debug_text() + ")"; },
          [](const E::DatapathSendError& e) {
            return "DatapathSendError(" + quoted(e.detail) + ")";
          },
          [](const E::MessageError& e) { return "MessageError(" + e.cause.debug_text() + ")"; },
          [](const E::PayloadMissing&) -> std::string { return "PayloadMissing"; },
      },
      kind);
}

// A CommandError cannot contain itself by value, so the cause moves to the heap behind a shared
// pointer. Copies of the outer error share that cause, which is const so none can alter it for the
// others.
CommandError CommandError::subscribe_failed(CommandError cause) {
  return SubscribeFailed{std::make_shared<const CommandError>(std::move(cause))};
}

CommandError CommandError::unsubscribe_failed(CommandError cause) {
  return UnsubscribeFailed{std::make_shared<const CommandError>(std::move(cause))};
}

// For example, subscribe_failed() around AckTimedOut reads "Failed to subscribe: subscription ack
// timed out".
std::string CommandError::text() const {
  using E = CommandError;
  return std::visit(
      Overloaded{
          [](const E::EmptyLinkId&) -> std::string { return "link_id cannot be empty"; },
          [](const E::LinkNotFound& e) {
            return "Connection with link_id " + e.link_id.value_or("<none>") + " not found";
          },
          [](const E::ConnectionNotFound&) -> std::string { return "connection not found"; },
          [](const E::InvalidConfig& e) { return "Failed to parse config: " + e.cause.text(); },
          [](const E::RefusedField& e) {
            // Names the refused field but not the value that was sent for it.
            return "Refused field " + e.field +
                   ": file paths and insecure settings are not taken from the control plane";
          },
          [](const E::MissingCredentials& e) { return e.text; },
          [](const E::NoLinkDialer&) -> std::string { return "Connection failed: no link dialer"; },
          // The datapath's error with the causes under it: "configuration error" alone would
          // not tell the control plane why the endpoint refused.
          [](const E::ConnectFailed& e) {
            return "Connection failed: " + common::error_chain(e.cause);
          },
          [](const E::InvalidRoute& e) { return e.cause.text(); },
          [](const E::AckTimedOut&) -> std::string { return "subscription ack timed out"; },
          [](const E::AckChannelClosed&) -> std::string {
            return "subscription ack channel closed";
          },
          [](const E::AckRejected& e) { return "ack rejected by datapath: " + e.detail; },
          [](const E::DatapathSend& e) {
            return "datapath send error: " + common::error_chain(e.cause);
          },
          [](const E::SubscribeFailed& e) {
            // The factory always sets the cause, but the alternative can also be built with a null
            // pointer; the text then ends after the colon instead of dereferencing it.
            return "Failed to subscribe: " + (e.cause ? e.cause->text() : std::string());
          },
          [](const E::UnsubscribeFailed& e) {
            return "Failed to unsubscribe: " + (e.cause ? e.cause->text() : std::string());
          },
      },
      kind);
}

}  // namespace parlanx::fabric::controller
