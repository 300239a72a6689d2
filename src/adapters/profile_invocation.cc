// One invocation of a coding agent's program: the prompt split, the argument list from the
// profile's template, the child's environment, and the tracked run whose child cleanup() can
// kill from another thread.
#include <unistd.h>
#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "adapters/profile/registry.h"
#include "adapters/profile_adapter.h"
#include "common/json/read.h"
#include "common/text.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/fs.h"

extern char** environ;

namespace parlanx::adapters {

namespace {

constexpr std::string_view kProfileTarget = "parlanx::adapters::profile";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The API-key variables that goose's custom provider files name, in listing order.
std::vector<std::string> goose_provider_key_vars() {
  std::vector<std::string> names;
  auto home = platform::get_env("HOME");
  if (!home) return names;
  auto entries =
      platform::list_directory(std::filesystem::path(*home) / ".config/goose/custom_providers");
  if (!entries) return names;
  for (const auto& e : *entries) {
    if (e.path.extension() != ".json") continue;
    auto text = platform::read_file(e.path);
    if (!text || !common::text::is_valid_utf8(*text)) continue;
    auto value = common::json::parse(*text);
    if (!value) continue;
    const auto* member = value->find("api_key_env");
    if (!member || member->kind() != common::json::Value::Kind::String) continue;
    std::string name(common::text::trim(member->as_string()));
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

bool starts_with_any(std::string_view s, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return s.starts_with(p); });
}
bool ends_with_any(std::string_view s, const std::vector<std::string>& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& p) { return s.ends_with(p); });
}

// The variables passed through from this process's environment, by name.
std::map<std::string, std::string> pass_through_env(const profile::CliProfile& profile) {
  std::map<std::string, std::string> out;
  std::vector<std::string> candidates = profile.pass_env;
  if (profile.id == "goose") {
    for (auto& n : goose_provider_key_vars()) candidates.push_back(std::move(n));
  }
  for (const auto& name : candidates) {
    auto v = platform::get_env_text(name);
    if (v && !v->empty()) out.insert_or_assign(name, std::move(*v));
  }
  if (profile.pass_env_prefixes.empty() && profile.pass_env_suffixes.empty()) return out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto name = entry.substr(0, eq);
    auto value = entry.substr(eq + 1);
    // Names or values that are not UTF-8 text are passed over; the scan goes on.
    if (value.empty() || !common::text::is_valid_utf8(entry)) continue;
    if (starts_with_any(name, profile.pass_env_prefixes) ||
        ends_with_any(name, profile.pass_env_suffixes)) {
      out.insert_or_assign(std::string(name), std::string(value));
    }
  }
  return out;
}

// Whether the template passes "{prompt}" as an argument of its own with no "--" before it, so
// that a prompt beginning with '-' would be read as an option by the agent's program.
bool prompt_can_be_option(const profile::CliProfile& profile) {
  for (const auto& element : profile.execute.args) {
    if (element == "--") return false;
    if (element == "{prompt}") return true;
  }
  return false;
}

bool template_has(const profile::CliProfile& profile, std::string_view element) {
  return std::find(profile.execute.args.begin(), profile.execute.args.end(), element) !=
         profile.execute.args.end();
}

}  // namespace

std::pair<std::string, std::string> split_large_prompt(std::string_view prompt) {
  // The window ends on a character boundary at or below byte 512.
  const auto window_len = common::text::floor_char_boundary(prompt, kPromptSplitThreshold);
  const auto window = prompt.substr(0, window_len);
  const auto blank = window.rfind("\n\n");
  const std::size_t head_len = blank == std::string_view::npos ? window_len : blank;
  return {std::string(prompt.substr(0, head_len)),
          std::string(common::text::trim(prompt.substr(head_len)))};
}

std::vector<std::string> ProfileAdapter::build_args(
    const profile::CliProfile& profile, std::string_view workdir_text, std::string_view prompt,
    std::optional<std::string_view> system, std::optional<std::string_view> session_id,
    bool include_workdir_flags, ArgsOptions options) {
  std::vector<std::string> extra;
  if (profile.extra_args_env) {
    if (auto v = platform::get_env_text(*profile.extra_args_env)) {
      for (auto word : common::text::split_whitespace(*v)) extra.emplace_back(word);
    }
  }
  std::vector<std::string> args;
  for (const auto& element : profile.execute.args) {
    if (options.prompt_on_stdin && element.find("{prompt}") != std::string::npos) {
      continue;
    } else if (element == "{system}") {
      if (profile.system_flag && system) {
        if (profile.system_flag_joined) {
          args.push_back(*profile.system_flag + "=" + std::string(*system));
        } else {
          args.push_back(*profile.system_flag);
          args.emplace_back(*system);
        }
      }
    } else if (element == "{continue}" && profile.continue_flags) {
      if (options.continue_args && !session_id) {
        args.insert(args.end(), options.continue_args->begin(), options.continue_args->end());
      }
    } else if (element == "{prompt}") {
      args.emplace_back(prompt);
    } else if (element == "{session}") {
      if (session_id && profile.session) {
        args.push_back(profile.session->flag);
        args.emplace_back(*session_id);
      }
    } else if (element == "{env_flags}") {
      for (const auto& f : profile.env_flags) {
        auto v = platform::get_env_text(f.env);
        if (!v) continue;
        auto trimmed = common::text::trim(*v);
        if (trimmed.empty()) continue;
        args.push_back(f.flag);
        args.emplace_back(trimmed);
      }
    } else if (element == "{extra_args}") {
      args.insert(args.end(), extra.begin(), extra.end());
    } else if (element == "{workdir_flags}") {
      if (include_workdir_flags) {
        for (const auto& f : profile.workdir_flags)
          args.push_back(replace_all(f, "{workdir}", workdir_text));
      }
    } else {
      args.push_back(
          replace_all(replace_all(element, "{workdir}", workdir_text), "{prompt}", prompt));
    }
  }
  return args;
}

platform::Command ProfileAdapter::child_command(std::vector<std::string> args) const {
  const std::string wd_text = workdir_text();
  platform::Command cmd(profile_.bin, std::move(args));
  if (profile_.pin_tmpdir) {
    for (const char* var : {"TMPDIR", "TMP", "TEMP"}) cmd.set_env(var, workdir_.native());
  }
  for (const auto& [name, value] : profile_.env)
    cmd.set_env(name, replace_all(value, "{workdir}", wd_text));
  for (auto& [name, value] : pass_through_env(profile_)) cmd.set_env(name, value);
  // The human seed and the directory token never reach an agent, whatever the profile passes.
  for (auto name : kWithheldEnvVars) cmd.remove_env(std::string(name));
  if (profile_.current_dir_workdir) cmd.cwd = workdir_;
  return cmd;
}

AdapterResult<void> ProfileAdapter::check_workdir() const {
  std::error_code ec;
  if (!profile_.current_dir_workdir || std::filesystem::is_directory(workdir_, ec)) return {};
  const bool there = std::filesystem::exists(workdir_, ec);
  return std::unexpected(AdapterError::subprocess(
      "the work folder " + workdir_text() + (there ? " is not a folder" : " does not exist")));
}

AdapterResult<void> ProfileAdapter::check_runnable() const {
  if (auto folder = check_workdir(); !folder) return folder;
  auto found = platform::locate_program(child_command({}));
  if (found) return {};
  if (!found.error().is_program_not_found()) {
    return std::unexpected(
        AdapterError::subprocess_failed("cannot run " + profile_.bin, std::move(found.error())));
  }
  std::string text = "the program '" + profile_.bin + "' was not found";
  if (profile_.bin.find('/') == std::string::npos) text += " on PATH";
  if (auto package = profile::npm_package_of(profile_.bin))
    text += "; install it with: npm install -g " + std::string(*package);
  return std::unexpected(AdapterError::subprocess(std::move(text)));
}

AdapterResult<platform::Command> ProfileAdapter::build_command(
    std::string_view prompt, std::optional<std::string_view> system,
    std::optional<std::string_view> session_id, bool include_workdir_flags,
    ArgsOptions options) const {
  // A prompt comes from outside: it must never reach the agent's program as one of its options.
  if (!options.prompt_on_stdin && prompt.starts_with('-') && prompt_can_be_option(profile_)) {
    return std::unexpected(
        AdapterError::subprocess("refusing to run " + profile_.bin +
                                 ": the prompt begins with '-' and would be read as an option"));
  }
  if (system && system->starts_with('-') && profile_.system_flag && !profile_.system_flag_joined &&
      template_has(profile_, "{system}")) {
    return std::unexpected(AdapterError::subprocess(
        "refusing to run " + profile_.bin +
        ": the system prompt begins with '-' and would be read as an option"));
  }

  platform::Command cmd = child_command(build_args(profile_, workdir_text(), prompt, system,
                                                   session_id, include_workdir_flags, options));
  if (options.prompt_on_stdin) {
    cmd.stdin_mode = platform::StdinMode::Pipe;
  } else {
    cmd.stdin_mode = profile_.stdin_null ? platform::StdinMode::Null : platform::StdinMode::Inherit;
  }
  // The agent and whatever it starts form one group, so that ending the agent ends them all. An
  // agent that shares our standard input stays in our group: in a group of its own it would be
  // stopped on reading from our terminal.
  cmd.process_group = cmd.stdin_mode != platform::StdinMode::Inherit;
  cmd.stdout_mode = profile_.stdout_file ? platform::OutputMode::File : platform::OutputMode::Pipe;
  cmd.stderr_mode = platform::OutputMode::Pipe;
  return cmd;
}

platform::PlatformResult<platform::Output> ProfileAdapter::run_tracked(
    const platform::Command& command, std::string_view input, RunStop* stop) {
  auto child = platform::Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  const auto handle = child->handle();
  {
    std::lock_guard lock(children_mutex_);
    children_.push_back(handle);
  }
  if (stop) stop->attach(handle);
  log::debug(kProfileTarget, "agent program started",
             {{"bin", command.program}, {"pid", child->pid()}});
  auto output = child->wait_with_output(input);
  if (stop) stop->detach();
  {
    std::lock_guard lock(children_mutex_);
    std::erase(children_, handle);
  }
  if (!output) return std::unexpected(output.error());
  return std::move(*output);
}

AdapterResult<std::string> ProfileAdapter::run(
    std::string_view session_key, std::string_view prompt, std::optional<std::string_view> system,
    bool include_workdir_flags, bool resume, std::optional<std::vector<std::string>> continue_args,
    RunStop* stop) {
  std::optional<std::string> session_id;
  if (resume) session_id = lookup_session(session_key);

  std::string split_system, split_prompt;
  if (profile_.split_large_prompt && !system && prompt.size() > kPromptSplitThreshold &&
      profile_.system_flag) {
    std::tie(split_system, split_prompt) = split_large_prompt(prompt);
    system = split_system;
    prompt = split_prompt;
  }

  // A text too long for one argument goes to the program's standard input (every prompt does,
  // for a program that takes it there); a system text that long goes there too, ahead of the
  // prompt, since no program reads two texts from one stream.
  ArgsOptions options{.continue_args = std::move(continue_args)};
  std::string folded;
  const bool too_long =
      prompt.size() > kArgumentTextLimit || (system && system->size() > kArgumentTextLimit);
  if (profile_.prompt_stdin || (profile_.large_prompt_stdin && too_long)) {
    options.prompt_on_stdin = true;
    if (system && system->size() > kArgumentTextLimit) {
      folded = std::string(*system) + "\n\n" + std::string(prompt);
      prompt = folded;
      system.reset();
    }
  }

  auto cmd = build_command(prompt, system, session_id, include_workdir_flags, options);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  // A work folder that is gone would otherwise fail the start as if the program were missing.
  if (auto folder = check_workdir(); !folder) return std::unexpected(std::move(folder.error()));

  auto output = run_tracked(*cmd, options.prompt_on_stdin ? prompt : std::string_view{}, stop);
  if (!output) {
    return std::unexpected(
        AdapterError::subprocess_failed("failed to run " + profile_.bin, output.error()));
  }
  return handle_output(
      output->status.exit_code(), common::text::from_utf8_lossy(output->stdout_data),
      common::text::from_utf8_lossy(output->stderr_data), session_key, session_id.has_value());
}

}  // namespace parlanx::adapters
