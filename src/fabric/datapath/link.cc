#include "fabric/datapath/link.h"

#include <algorithm>

#include "fabric/proto/codec.h"
#include "rt/receive_into.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

// The queue of make_inbound_queue: boxes on a budgeted channel, each weighing its bytes (its
// size on the wire, or its outbound_weight), so that the budget is counted under the channel's
// own lock, and a writer waiting for room waits in the channel's own waiting send. The
// queue's hand-offs move a pointer, not a message (whose header alone takes hundreds of
// instructions to move).
class QueueInbound final : public LinkInbound {
 public:
  explicit QueueInbound(rt::Receiver<BoxedInbound> items) : items_(std::move(items)) {}

  asio::awaitable<std::optional<InboundItem>> next() override {
    auto got = co_await next_boxed();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

  bool try_next(std::optional<InboundItem>& out) override {
    BoxedInbound got;
    if (!try_next_boxed(got)) return false;
    if (got)
      out.emplace(std::move(*got));
    else
      out.reset();
    return true;
  }

  asio::awaitable<BoxedInbound> next_boxed() override {
    auto got = co_await items_.recv();
    if (!got) co_return nullptr;
    co_return std::move(*got);
  }

  bool try_next_boxed(BoxedInbound& out) override {
    const auto why = rt::try_receive_into(items_, out);
    if (!why) return true;
    if (*why == rt::TryRecvError::Empty) return false;
    out.reset();
    return true;
  }

  asio::awaitable<InboundWait> next_boxed_until(BoxedInbound& out, rt::FlagWait<rt::Draining> drain,
                                                rt::FlagWait<rt::Cancelled> cancel) override {
    out.reset();
    return rt::receive_until_into(items_, out, std::move(drain), std::move(cancel));
  }

  // Writers waiting for room see the end: their sends fail.
  void close() override {
    items_.close();
    while (items_.try_recv()) {
    }
  }

 private:
  rt::Receiver<BoxedInbound> items_;
};

template <class T, class Map>
class ChannelInbound final : public LinkInbound {
 public:
  explicit ChannelInbound(rt::Receiver<T> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<InboundItem>> next() override {
    std::optional<T> got;
    auto receiving = rx_.recv_into(got);
    const bool received = co_await std::move(receiving);
    if (!received) co_return std::nullopt;
    co_return Map{}(std::move(*got));
  }
  bool try_next(std::optional<InboundItem>& out) override {
    auto got = rx_.try_recv();
    if (!got) {
      if (got.error() == rt::TryRecvError::Empty) return false;
      out.reset();
      return true;
    }
    out = Map{}(std::move(*got));
    return true;
  }
  asio::awaitable<BoxedInbound> next_boxed() override {
    std::optional<T> got;
    auto receiving = rx_.recv_into(got);
    const bool received = co_await std::move(receiving);
    if (!received) co_return nullptr;
    co_return Map::box(std::move(*got));
  }
  bool try_next_boxed(BoxedInbound& out) override {
    BoxInto into{&out};
    const auto why = rt::try_receive_into(rx_, into);
    if (!why) return true;
    if (*why == rt::TryRecvError::Empty) return false;
    out.reset();
    return true;
  }
  asio::awaitable<InboundWait> next_boxed_until(BoxedInbound& out, rt::FlagWait<rt::Draining> drain,
                                                rt::FlagWait<rt::Cancelled> cancel) override {
    out.reset();
    landing_.out = &out;
    return rt::receive_until_into(rx_, landing_, std::move(drain), std::move(cancel));
  }
  void close() override {
    rx_.close();
    while (rx_.try_recv()) {
    }
  }

 private:
  // Where a received item lands: boxed straight out of the channel's queue, the message's one
  // move on its way in.
  struct BoxInto {
    BoxedInbound* out;
    BoxInto& operator=(T&& got) {
      *out = Map::box(std::move(got));
      return *this;
    }
  };

  rt::Receiver<T> rx_;
  BoxInto landing_{nullptr};  // of the waits, which only the link's task makes
};

// A map gives a channel's item as an inbound item, and `box` gives it boxed: the message moves
// once, straight into the box.
struct FromMessage {
  InboundItem operator()(proto::Message&& m) const { return std::move(m); }
  static BoxedInbound box(proto::Message&& m) {
    return std::make_unique<InboundItem>(std::in_place, std::move(m));
  }
};
struct FromResponse {
  InboundItem operator()(ResponseItem&& r) const {
    if (r) return std::move(*r);
    return std::unexpected(LinkStatus{std::move(r.error()), std::nullopt});
  }
  static BoxedInbound box(ResponseItem&& r) {
    if (r) return std::make_unique<InboundItem>(std::in_place, std::move(*r));
    return std::make_unique<InboundItem>(std::unexpect,
                                         LinkStatus{std::move(r.error()), std::nullopt});
  }
};

}  // namespace

struct InboundWriter::State {
  rt::Sender<BoxedInbound> items;
};

InboundWriter::InboundWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
InboundWriter::InboundWriter(const InboundWriter&) = default;
InboundWriter::InboundWriter(InboundWriter&&) noexcept = default;
InboundWriter& InboundWriter::operator=(InboundWriter o) noexcept {
  std::swap(state_, o.state_);
  return *this;
}
InboundWriter::~InboundWriter() = default;

bool InboundWriter::try_send(InboundItem& item, std::size_t wire_len) {
  auto boxed = std::make_unique<InboundItem>(std::move(item));
  if (try_send_boxed(boxed, wire_len)) return true;
  item = std::move(*boxed);
  return false;
}

bool InboundWriter::try_send_boxed(BoxedInbound& item, std::size_t wire_len) const {
  // The box goes in only with room; otherwise it stays the caller's.
  return state_->items.try_emplace_weighing(wire_len, std::move(item)).has_value();
}

asio::awaitable<bool> InboundWriter::send(InboundItem item, std::size_t wire_len) {
  return send_boxed(std::make_unique<InboundItem>(std::move(item)), wire_len);
}

asio::awaitable<bool> InboundWriter::send_boxed(BoxedInbound item, std::size_t wire_len) {
  // With room in the budget and the queue, the item goes in at once, without the channel's
  // waiting send.
  if (try_send_boxed(item, wire_len)) co_return true;
  auto st = state_;
  // Operands of co_await are named first: g++ 12 mishandles temporaries that live across a
  // suspension.
  auto sending = st->items.send_weighing(std::move(item), wire_len);
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

asio::awaitable<bool> InboundWriter::send_message(proto::Message msg) {
  // Weighed before the message moves into its box, as an outbound queue weighs it: its
  // encoding is measured once, by the writer of the link it leaves on, not here as well. The
  // box is all that moves from here on.
  const std::size_t len = outbound_weight(msg);
  return send_boxed(std::make_unique<InboundItem>(std::move(msg)), len);
}

bool InboundWriter::is_closed() const {
  return state_->items.is_closed();
}

asio::awaitable<BoxedInbound> LinkInbound::next_boxed() {
  auto got = co_await next();
  if (!got) co_return nullptr;
  co_return std::make_unique<InboundItem>(std::move(*got));
}

bool LinkInbound::try_next_boxed(BoxedInbound& out) {
  std::optional<InboundItem> got;
  if (!try_next(got)) return false;
  out = got ? std::make_unique<InboundItem>(std::move(*got)) : nullptr;
  return true;
}

namespace {
// The stream's branch of the select of next_boxed_until.
struct NextBoxed {
  BoxedInbound value;
};
}  // namespace

asio::awaitable<InboundWait> LinkInbound::next_boxed_until(BoxedInbound& out,
                                                           rt::FlagWait<rt::Draining> drain,
                                                           rt::FlagWait<rt::Cancelled> cancel) {
  out.reset();
  // A flag already set wins before the stream is asked for anything.
  if (drain.is_set()) co_return rt::Draining{};
  if (cancel.is_set()) co_return rt::Cancelled{};
  auto next = rt::named<NextBoxed>(next_boxed());
  auto ev = co_await rt::select(std::move(drain), std::move(cancel), std::move(next));
  if (std::holds_alternative<rt::Draining>(ev)) co_return rt::Draining{};
  if (std::holds_alternative<rt::Cancelled>(ev)) co_return rt::Cancelled{};
  out = std::move(std::get<NextBoxed>(ev).value);
  co_return rt::Taken{out != nullptr};
}

std::pair<InboundWriter, std::unique_ptr<LinkInbound>> make_inbound_queue(
    std::size_t capacity, const LinkLimits& limits) {
  auto [items_tx, items_rx] = rt::budgeted_channel<BoxedInbound>(
      capacity, std::max<std::size_t>(limits.inbound_byte_budget, 1));
  auto state = std::make_shared<InboundWriter::State>(InboundWriter::State{std::move(items_tx)});
  return {InboundWriter(std::move(state)), std::make_unique<QueueInbound>(std::move(items_rx))};
}

std::size_t outbound_weight(const proto::Message& m) {
  // What a message holds beside its variable fields: names, ids, flags, MACs, the session
  // header.
  constexpr std::size_t kAllowance = 256;
  std::size_t n = kAllowance;
  for (const auto& [key, value] : m.metadata) n += key.size() + value.size();
  const proto::KovaHeader* header = nullptr;
  if (const auto* p = std::get_if<proto::Publish>(&m.message_type)) {
    if (p->header) header = &*p->header;
    if (p->msg) {
      if (const auto* app = std::get_if<proto::ApplicationPayload>(&p->msg->content_type))
        n += app->payload_type.size() + app->blob.size();
      else if (std::holds_alternative<proto::CommandPayload>(p->msg->content_type))
        n += proto::encoded_len(*p->msg);
    }
  } else if (const auto* s = std::get_if<proto::Subscribe>(&m.message_type)) {
    if (s->header) header = &*s->header;
  } else if (const auto* u = std::get_if<proto::Unsubscribe>(&m.message_type)) {
    if (u->header) header = &*u->header;
  } else if (const auto* a = std::get_if<proto::SubscriptionAck>(&m.message_type)) {
    n += a->error.size();
  } else if (std::holds_alternative<proto::Link>(m.message_type)) {
    n += proto::encoded_len(m);  // a handful per link: measured
  }
  if (header) n += header->identity.size();
  return n;
}

std::unique_ptr<LinkInbound> inbound_from_messages(rt::Receiver<proto::Message> rx) {
  return std::make_unique<ChannelInbound<proto::Message, FromMessage>>(std::move(rx));
}

std::unique_ptr<LinkInbound> inbound_from_responses(rt::Receiver<ResponseItem> rx) {
  return std::make_unique<ChannelInbound<ResponseItem, FromResponse>>(std::move(rx));
}

}  // namespace parlanx::fabric::datapath
