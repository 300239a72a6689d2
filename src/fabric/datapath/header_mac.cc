#include "fabric/datapath/header_mac.h"

#include <cstring>

#include "crypto/ct/ct.h"
#include "fabric/datapath/link_labels.h"
#include "fabric/proto/codec.h"

namespace parlanx::fabric::datapath {

namespace {

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void put_opt_u64(std::vector<std::uint8_t>& out, const std::optional<std::uint64_t>& v) {
  put_u8(out, v ? 1 : 0);
  if (v) put_u64(out, *v);
}

// The input buffer of this thread, reused by every sign and verify on it.
std::vector<std::uint8_t>& thread_buffer() {
  thread_local std::vector<std::uint8_t> buf;
  return buf;
}

std::array<std::uint8_t, kHeaderMacTagLen> compute(const LinkMacKey& key,
                                                   const proto::KovaHeader& header,
                                                   std::string_view link_id) {
  auto& buf = thread_buffer();
  buf.clear();
  buf.reserve(128 + link_id.size() + header.identity.size());
  encode_header_mac_input(buf, header, link_id);
  auto tag = key.mac(buf);
  crypto::ct::secure_wipe(buf.data(), buf.size());
  buf.clear();
  return tag;
}

HeaderMacError err(HeaderMacError::Kind k) { return HeaderMacError{std::move(k)}; }

}  // namespace

void encode_name_for_mac(std::vector<std::uint8_t>& out, const std::optional<proto::Name>& name) {
  if (!name) {
    put_u8(out, 0);
    return;
  }
  put_u8(out, 1);
  if (name->name) {
    put_u8(out, 1);
    put_u64(out, name->name->component_0);
    put_u64(out, name->name->component_1);
    put_u64(out, name->name->component_2);
    put_u8(out, name->name->name_id ? 1 : 0);
    if (name->name->name_id) {
      put_u64(out, name->name->name_id->id_0);
      put_u64(out, name->name->name_id->id_1);
    }
  } else {
    put_u8(out, 0);
  }
  if (name->str_name) {
    put_u8(out, 1);
    put_bytes(out, name->str_name->str_component_0);
    put_bytes(out, name->str_name->str_component_1);
    put_bytes(out, name->str_name->str_component_2);
  } else {
    put_u8(out, 0);
  }
}

void encode_header_mac_input(std::vector<std::uint8_t>& out, const proto::KovaHeader& header,
                             std::string_view link_id) {
  out.insert(out.end(), kHeaderMacDomain.begin(), kHeaderMacDomain.end());
  out.push_back(0);
  put_bytes(out, link_id);
  encode_name_for_mac(out, header.source);
  encode_name_for_mac(out, header.destination);
  put_bytes(out, header.identity);
  put_u32(out, header.fanout);
  put_opt_u64(out, header.recv_from);
  put_opt_u64(out, header.forward_to);
  if (header.error) {
    put_u8(out, 1);
    put_u8(out, *header.error ? 1 : 0);
  } else {
    put_u8(out, 0);
  }
  put_u32(out, header.ttl);
}

void set_header_mac(const LinkMacKey& key, proto::KovaHeader& header, std::string_view link_id) {
  header.header_mac.reset();
  auto tag = compute(key, header, link_id);
  header.header_mac = proto::Bytes(tag.begin(), tag.end());
}

MacResult<void> sign_header_mac(const LinkMacKey& key, proto::KovaHeader& header,
                                std::string_view link_id) {
  if (link_id.empty()) return std::unexpected(err(HeaderMacError::EmptyLinkId{}));
  set_header_mac(key, header, link_id);
  return {};
}

MacResult<void> check_header_mac(const LinkMacKey& key, const proto::KovaHeader& header,
                                 std::string_view link_id, std::span<const std::uint8_t> tag) {
  auto expected = compute(key, header, link_id);
  if (tag.size() != expected.size() || !crypto::ct::ct_equal(expected, tag))
    return std::unexpected(err(HeaderMacError::VerificationFailed{}));
  return {};
}

MacResult<void> verify_header_mac(const LinkMacKey& key, const proto::KovaHeader& header,
                                  std::string_view link_id) {
  if (link_id.empty()) return std::unexpected(err(HeaderMacError::EmptyLinkId{}));
  if (!header.header_mac) return std::unexpected(err(HeaderMacError::MissingTag{}));
  if (header.header_mac->size() != kHeaderMacTagLen)
    return std::unexpected(err(HeaderMacError::InvalidTagLength{}));
  return check_header_mac(key, header, link_id, *header.header_mac);
}

}  // namespace parlanx::fabric::datapath
