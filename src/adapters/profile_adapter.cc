// ProfileAdapter: construction from a profile or an agent spec, the session table, the child
// set, and the six adapter operations. One invocation is profile_invocation.cc; turning a
// finished child's output into the reply is profile_output.cc.
#include "adapters/profile_adapter.h"

#include <algorithm>
#include <system_error>

#include "adapters/profile/registry.h"
#include "common/text.h"
#include "platform/env.h"

namespace parlanx::adapters {

ProfileAdapter::ProfileAdapter(profile::CliProfile profile, std::filesystem::path workdir)
    : name_(profile.id), workdir_(std::move(workdir)), profile_(std::move(profile)) {}

AdapterResult<std::optional<ProfileAdapter::FromSpec>> ProfileAdapter::from_spec(
    std::string_view spec) {
  std::string_view id;
  std::filesystem::path workdir;
  if (auto colon = spec.find(':'); colon != std::string_view::npos) {
    id = spec.substr(0, colon);
    if (id.empty() || id == "kova" || id == profile::kGenericStdioName)
      return std::optional<FromSpec>{};
    workdir = std::filesystem::path(std::string(spec.substr(colon + 1)));
  } else {
    if (spec.empty() || spec == profile::kGenericStdioName) return std::optional<FromSpec>{};
    id = spec;
    std::error_code ec;
    workdir = std::filesystem::current_path(ec);
    if (ec) workdir = ".";
  }
  auto found = profile::load_profile(id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<FromSpec>{};
  std::string agent_name = (*found)->id;
  auto adapter = std::make_unique<ProfileAdapter>(std::move(**found), std::move(workdir));
  return std::optional<FromSpec>(FromSpec{std::move(agent_name), std::move(adapter)});
}

std::string ProfileAdapter::workdir_text() const {
  return common::text::from_utf8_lossy(workdir_.native());
}

// ---- the session table ----

std::optional<std::string> ProfileAdapter::lookup_session(std::string_view key) const {
  std::lock_guard lock(sessions_mutex_);
  for (const auto& [k, id] : sessions_)
    if (k == key) return id;
  return std::nullopt;
}

void ProfileAdapter::record_session(std::string_view key, std::string_view id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const auto& p) { return p.first == key; });
  if (it != sessions_.end()) {
    sessions_.erase(it);
  } else if (sessions_.size() >= kSessionTableLimit) {
    sessions_.erase(sessions_.begin());
  }
  sessions_.emplace_back(std::string(key), std::string(id));
}

void ProfileAdapter::forget_session(std::string_view key) {
  std::lock_guard lock(sessions_mutex_);
  std::erase_if(sessions_, [&](const auto& p) { return p.first == key; });
}

std::vector<std::pair<std::string, std::string>> ProfileAdapter::sessions() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_;
}

// ---- the child set ----

std::vector<std::uint32_t> ProfileAdapter::running_children() const {
  std::lock_guard lock(children_mutex_);
  std::vector<std::uint32_t> pids;
  pids.reserve(children_.size());
  for (const auto& h : children_) pids.push_back(h.pid());
  return pids;
}

void RunStop::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (child_) (void)child_->kill();
}

bool RunStop::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void RunStop::attach(platform::ProcessHandle child) {
  std::lock_guard lock(mu_);
  if (stopped_) (void)child.kill();
  child_ = std::move(child);
}

void RunStop::detach() {
  std::lock_guard lock(mu_);
  child_.reset();
}

void ProfileAdapter::terminate_children() {
  std::vector<platform::ProcessHandle> handles;
  {
    std::lock_guard lock(children_mutex_);
    handles = children_;
  }
  // Each handle kills through the pidfd taken at spawn, so a process that has ended and whose
  // id the system gave to another process is never hit. Failures are not reported.
  for (const auto& h : handles) (void)h.kill();
}

// ---- operations ----

AdapterResult<ContextPacket> ProfileAdapter::snapshot() {
  // With no conversation of its own to resume, an agent that can continue its most recent
  // conversation in the work directory summarises that one: what the user did there before.
  // copilot's continue flag takes its most recent conversation anywhere on the machine: the one
  // of the work folder is found in its session store and resumed by its id.
  std::optional<std::vector<std::string>> continue_args;
  if (profile_.continue_flags && !lookup_session(kDefaultSessionKey)) {
    continue_args = *profile_.continue_flags;
    if (profile_.id == "copilot") {
      auto id = copilot_folder_session(workdir_);
      if (!id) return summary_packet(no_conversation_text());
      continue_args = std::vector<std::string>{"--resume=" + *id};
    }
  }
  const bool continuing = continue_args.has_value();
  auto summary =
      run(kDefaultSessionKey, continuing ? kSnapshotContinuePrompt : kSnapshotPrompt, std::nullopt,
          profile_.workdir_flags_on_snapshot, /*resume=*/true, std::move(continue_args));
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (continuing && common::text::trim(*summary) == kNoConversationReply)
    *summary = no_conversation_text();
  return summary_packet(std::move(*summary));
}

std::string ProfileAdapter::no_conversation_text() const {
  return "There is no earlier conversation of " + name_ + " in " + workdir_text() + " to hand off.";
}

ContextPacket ProfileAdapter::summary_packet(std::string summary) const {
  auto packet = ContextPacket::make(name_);
  packet.conversation.push_back({"assistant", summary});
  packet.code_context.project_root = workdir_text();
  packet.artifacts.push_back({"session_summary.md", std::move(summary), "text/markdown"});
  return packet;
}

AdapterResult<void> ProfileAdapter::inject(const ContextPacket& packet) {
  std::string handoff = render_handoff_context(packet);
  AdapterResult<std::string> reply;
  if (profile_.system_flag) {
    reply = run(kDefaultSessionKey, kInjectAckPrompt, handoff, profile_.workdir_flags_on_inject,
                /*resume=*/false);
  } else {
    handoff += kInjectAckSuffix;
    reply = run(kDefaultSessionKey, handoff, std::nullopt, profile_.workdir_flags_on_inject,
                /*resume=*/false);
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

AdapterResult<std::string> ProfileAdapter::execute(std::string_view prompt) {
  return execute_in_session(kDefaultSessionKey, prompt);
}

AdapterResult<std::string> ProfileAdapter::execute_in_session(std::string_view session_key,
                                                              std::string_view prompt) {
  RunStop unused;
  return execute_in_session(session_key, prompt, unused);
}

AdapterResult<std::string> ProfileAdapter::execute_in_session(std::string_view session_key,
                                                              std::string_view prompt,
                                                              RunStop& stop) {
  const bool had_session = lookup_session(session_key).has_value();
  auto first = run(session_key, prompt, std::nullopt, profile_.workdir_flags_on_execute,
                   /*resume=*/true, /*continue_args=*/{}, &stop);
  if (first || !had_session || stop.stopped()) return first;
  // A resumed conversation the agent reports as busy is dropped, and the prompt runs once more
  // in a fresh one, whose id is then recorded under the same key.
  if (profile_.session && profile_.session->retry_stderr_contains &&
      first.error().text().find(*profile_.session->retry_stderr_contains) != std::string::npos) {
    forget_session(session_key);
    return run(session_key, prompt, std::nullopt, profile_.workdir_flags_on_execute,
               /*resume=*/false, /*continue_args=*/{}, &stop);
  }
  return first;
}

// ---- free functions ----

std::string render_handoff_context(const ContextPacket& packet) {
  std::string out = "You are continuing a coding session originally started in ";
  out += packet.source_agent;
  out += ".\n\n";
  // Where the work is: the folder the earlier session worked in, which the agent may read.
  if (packet.code_context.project_root)
    out += "## Work folder\n" + *packet.code_context.project_root + "\n\n";
  if (!packet.conversation.empty()) {
    out += "## Prior conversation\n";
    for (const auto& m : packet.conversation) {
      out += "[" + m.role + "]: " + m.content + "\n\n";
    }
  }
  if (!packet.code_context.files.empty()) {
    out += "## Files from prior session\n";
    for (const auto& f : packet.code_context.files) {
      out += "### " + f.path + "\n```\n" + f.content + "\n```\n\n";
    }
  }
  if (packet.code_context.git_diff) {
    out += "## Git diff\n```diff\n" + *packet.code_context.git_diff + "\n```\n\n";
  }
  // An artifact that repeats a message of the conversation (a snapshot's summary) is shown once.
  if (auto artifacts = new_artifacts(packet); !artifacts.empty()) {
    out += "## Generated artifacts\n";
    for (const auto* a : artifacts) {
      out += "### " + a->name + "\n```\n" + a->content + "\n```\n\n";
    }
  }
  return out;
}

bool sandbox_network_blocked() {
  auto is_one = [](std::string_view name) {
    auto v = platform::get_env(name);
    return v && *v == "1";
  };
  return is_one("KORVO_SANDBOX_ACTIVE") && is_one("KORVO_SANDBOX_NET_BLOCKED");
}

}  // namespace parlanx::adapters
