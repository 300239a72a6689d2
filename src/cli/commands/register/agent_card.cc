/*
 * Describes an adapter as an agent card and pushes that card to a directory. The card is assembled
 * from plain values, so the listener service can build it for each asker and the publishing
 * function can build it for the directory with the same result. Publishing goes from protobuf to
 * JSON to a directory record, then to the push, and reports progress on standard output. It ends
 * in success, in a skip that also counts as success, or in a Publish error.
 */
#include "cli/commands/register/agent_card.h"

#include <iostream>

#include "a2a/proto/a2a.pb.h"
#include "common/json/document.h"
#include "common/text.h"
#include "korvo_a2a/http_routes.h"
#include "korvo_directory/dir_registry.h"

namespace parlanx::cli {

namespace pb = ::lf::a2a::v1;

namespace {

void add_interface(pb::AgentCard& card, std::string url, std::string_view binding) {
  if (common::text::eq_ignore_ascii_case(binding, "GRPC") && url.starts_with("http://")) {
    url.erase(0, 7);
  }
  // The card owns the new entry, so the pointer must be neither freed nor used after the card is
  // gone.
  auto* i = card.add_supported_interfaces();
  i->set_url(std::move(url));
  i->set_protocol_binding(std::string(binding));
  i->set_protocol_version("1.0");
}

void add_skill(pb::AgentCard& card, std::string_view id, std::string_view description) {
  auto* skill = card.add_skills();
  skill->set_id(std::string(id));
  skill->set_name(std::string(id));
  skill->set_description(std::string(description));
}

}  // namespace

pb::AgentCard build_agent_card(const std::string& name,
                               const std::optional<std::string>& fabric_endpoint,
                               const std::optional<std::string>& listen_address,
                               korvo_a2a::A2aBinding binding) {
  pb::AgentCard card;
  card.set_name(name);
  card.set_description("parlanx adapter for '" + name +
                       "'. Supports context handoff, task delegation, and autonomous code "
                       "coordination.");
  card.set_version(std::string(kAgentCardVersion));
  if (fabric_endpoint) {
    add_interface(card, "kova://" + *fabric_endpoint + "/vexmar/korvo/" + name + "-a2a", "KOVARPC");
  }
  if (listen_address) {
    std::string url = listen_address->find("://") != std::string::npos
                          ? *listen_address
                          : "http://" + *listen_address;
    add_interface(card, std::move(url), korvo_a2a::binding_json_name(binding));
  }
  auto* caps = card.mutable_capabilities();
  // The executor publishes a working update before the final task, which gives a streaming caller
  // something to follow.
  caps->set_streaming(true);
  caps->set_push_notifications(false);
  caps->set_extended_agent_card(false);
  // Admission collects only the text parts of a message, and the executor replies with a single
  // text part, so both modes are plain text.
  card.add_default_input_modes("text/plain");
  card.add_default_output_modes("text/plain");
  add_skill(card, "agent_orchestration/task_decomposition",
            "Breaks down and delegates coding tasks to other coding agents.");
  add_skill(card, "agent_orchestration/agent_coordination",
            "Coordinates and hands off task context between coding agents.");
  add_skill(card, "natural_language_processing/natural_language_generation/text_completion",
            "Generates code and text completions on request.");
  return card;
}

std::expected<void, RegisterError> publish_to_directory(
    const std::string& name, const std::optional<std::string>& fabric_endpoint,
    const std::optional<std::string>& listen_address, korvo_a2a::A2aBinding binding,
    const std::optional<std::string>& did, const DirPublishOptions& options) {
  auto card = build_agent_card(name, fabric_endpoint, listen_address, binding);
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw; the
  // next line turns it into a Publish error without a cause, which has its own wording.
  auto card_json = nlohmann::json::parse(korvo_a2a::message_to_json(card), nullptr, false);
  if (card_json.is_discarded()) return std::unexpected(RegisterError::Publish{});
  auto record = korvo_directory::build_directory_record(card_json, did);
  // The flush shows this line before the push begins, which may take a while.
  std::cout << "Publishing AgentCard for '" << name << "' to " << options.dir_server << "...\n"
            << std::flush;
  auto pushed =
      korvo_directory::publish_directory_record(record, options.dir_server, options.gh_token);
  if (pushed) {
    std::cout << "Published. CID: " << *pushed << "\n" << std::flush;
    return {};
  }
  // Returning success here lets the caller carry on without a directory entry; the user learns of
  // the skip only from the printed text.
  if (pushed.error().is_not_found()) {
    std::cout << "qdxctl not found \u2014 skipping QDX publish.\n"
              << "Install the directory client qdxctl and put it on PATH (or set "
                 "KORVO_QDXCTL_BINARY) to publish.\n"
              << std::flush;
    return {};
  }
  return std::unexpected(RegisterError::Publish{std::move(pushed.error())});
}

}  // namespace parlanx::cli
