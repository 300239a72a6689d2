#include "korvo_directory/local_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/json/document.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace parlanx::korvo_directory {

namespace fs = std::filesystem;
namespace json = common::json;
using korvo_a2a::A2aBinding;

namespace {

// An absent or empty binding reads as gRPC; any other text must be a binding name
// parse_a2a_binding accepts (the stored upper-case forms among them).
json::Result<A2aBinding> read_binding(json::Source& s) {
  auto text = s.read_string("a string");
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) return A2aBinding::Grpc;
  auto binding = korvo_a2a::parse_a2a_binding(*text);
  if (!binding) return std::unexpected(json::custom_error(binding.error().text()));
  return *binding;
}

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file-name filter: "{name}-{pid}.json" with a safe name part and a decimal pid part (the
// pid part may be empty). The parts are only a filter; the content is what counts.
bool is_record_file_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".json";
  if (!common::text::is_valid_utf8(file_name) || !file_name.ends_with(kSuffix)) return false;
  std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  auto dash = stem.rfind('-');
  if (dash == std::string_view::npos) return false;
  return is_safe_agent_name(stem.substr(0, dash)) && all_ascii_digits(stem.substr(dash + 1));
}

enum class FileRead { Ok, Skip };

// Reads a record file that is a regular file of this user. Links are not followed and other
// users' files are left alone: in a registry directory shared through KORVO_TMP_DIR, nobody but
// the listener's own user may plant or remove its leases.
FileRead read_own_regular_file(const fs::path& path, std::string& out) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return FileRead::Skip;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return FileRead::Skip;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead::Skip;
    if (n == 0) return FileRead::Ok;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The default registry lives in the user's private temporary directory, which is created and
// checked first; a directory named through KORVO_TMP_DIR is the caller's choice and is created
// as it is.
platform::PlatformResult<void> ensure_registry_dir(const fs::path& dir) {
  if (dir == platform::private_temp_dir_path() / kLocalRegistryDirName) {
    auto base = platform::private_temp_dir();
    if (!base) return std::unexpected(base.error());
    auto sub = platform::create_private_subdir(*base, kLocalRegistryDirName);
    if (!sub) return std::unexpected(sub.error());
    return {};
  }
  return platform::make_directories(dir);
}

}  // namespace

const json::RecordSpec<LocalAdapterRecord>& json_spec(json::Tag<LocalAdapterRecord>) {
  static const auto spec =
      json::RecordSpec<LocalAdapterRecord>("struct LocalAdapterRecord")
          .required("name", &LocalAdapterRecord::name)
          .required("did", &LocalAdapterRecord::did)
          .defaulted("kova_endpoint", &LocalAdapterRecord::kova_endpoint)
          .defaulted("a2a_url", &LocalAdapterRecord::a2a_url)
          .defaulted("a2a_binding", &LocalAdapterRecord::a2a_binding, read_binding)
          .required("pid", &LocalAdapterRecord::pid);
  return spec;
}

MemberRecord LocalAdapterRecord::to_member_record() const {
  MemberRecord m;
  m.name = name;
  m.did = did;
  if (!kova_endpoint.empty()) m.kova_endpoint = kova_endpoint;
  if (!a2a_url.empty()) {
    m.a2a_url = a2a_url;
    m.a2a_binding = a2a_binding;
  }
  return m;
}

fs::path local_registry_dir() {
  if (auto tmp = platform::get_env("KORVO_TMP_DIR")) return fs::path(*tmp) / kLocalRegistryDirName;
  return platform::private_temp_dir_path() / kLocalRegistryDirName;
}

bool is_safe_agent_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool pid_is_alive(std::uint32_t pid) {
  return platform::pid_is_alive(pid);
}

std::string serialize_local_record(const LocalAdapterRecord& record) {
  nlohmann::ordered_json j;
  j["name"] = record.name;
  j["did"] = record.did;
  j["kova_endpoint"] = record.kova_endpoint;
  j["a2a_url"] = record.a2a_url;
  j["a2a_binding"] = std::string(korvo_a2a::binding_json_name(record.a2a_binding));
  j["pid"] = record.pid;
  return j.dump(2);  // throws on text that is not UTF-8; the caller catches
}

std::expected<fs::path, DirectoryError> register_local_adapter(const fs::path& dir,
                                                               const LocalAdapterRecord& record) {
  if (!is_safe_agent_name(record.name))
    return std::unexpected(DirectoryError{DirectoryError::UnsafeName{record.name}});
  if (record.did.empty() || (record.kova_endpoint.empty() && record.a2a_url.empty()))
    return std::unexpected(DirectoryError{DirectoryError::IncompleteRecord{}});
  if (auto r = ensure_registry_dir(dir); !r)
    return std::unexpected(DirectoryError{DirectoryError::CreateRegistry{dir.string(), r.error()}});
  fs::path path = dir / (record.name + "-" + std::to_string(record.pid) + ".json");
  std::string bytes;
  try {
    bytes = serialize_local_record(record);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DirectoryError{DirectoryError::SerializeRecord{e.what()}});
  }
  if (auto r = platform::write_file_atomic(path, bytes); !r)
    return std::unexpected(DirectoryError{DirectoryError::WriteLease{path.string(), r.error()}});
  return path;
}

void remove_local_record(const fs::path& path) {
  (void)platform::remove_file(path);
}

std::expected<std::vector<LocalAdapterRecord>, DirectoryError> read_local_registry(
    const fs::path& dir) {
  auto entries = platform::list_directory(dir);
  if (!entries) {
    if (entries.error().os_code() == ENOENT) return std::vector<LocalAdapterRecord>{};
    return std::unexpected(
        DirectoryError{DirectoryError::ReadRegistry{dir.string(), entries.error()}});
  }
  std::vector<LocalAdapterRecord> live;
  std::string bytes;
  for (const auto& entry : *entries) {
    if (!is_record_file_name(entry.name)) continue;
    if (read_own_regular_file(entry.path, bytes) != FileRead::Ok) continue;
    // A file being written by its listener, or anything else that is not a record, is kept.
    auto record = json::from_text<LocalAdapterRecord>(bytes);
    if (!record) continue;
    if (!is_safe_agent_name(record->name) || record->did.empty() || !pid_is_alive(record->pid)) {
      remove_local_record(entry.path);
      continue;
    }
    live.push_back(*std::move(record));
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.pid < b.pid;
  });
  return live;
}

std::expected<std::vector<LocalAdapterRecord>, DirectoryError> match_live_adapters(
    const fs::path& dir, std::string_view query) {
  auto records = read_local_registry(dir);
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<LocalAdapterRecord> matches;
  auto did = format_member_did(query);
  for (auto& r : *records) {
    bool hit = did ? r.did == *did : member_name_matches(r.name, query);
    if (hit) matches.push_back(std::move(r));
  }
  return matches;
}

std::expected<LocalAdapterRecord, DirectoryError> find_live_adapter(const fs::path& dir,
                                                                    std::string_view query) {
  auto matches = match_live_adapters(dir, query);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (matches->empty()) {
    return std::unexpected(DirectoryError{DirectoryError::NoLiveMatch{std::string(query)}});
  }
  if (matches->size() > 1) {
    return std::unexpected(
        DirectoryError{DirectoryError::Ambiguous{matches->size(), std::string(query)}});
  }
  return std::move(matches->front());
}

}  // namespace parlanx::korvo_directory
