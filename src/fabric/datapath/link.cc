#include "fabric/datapath/link.h"

#include <atomic>

#include "fabric/proto/codec.h"
#include "rt/receive_into.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

struct Budget {
  explicit Budget(std::size_t b) : budget(b) {}
  const std::size_t budget;
  std::atomic<std::size_t> queued{0};
  // Writers waiting for room. A writer counts itself before it checks the budget again, and
  // the reader looks after it has given the bytes back (both in the one order of all seq_cst
  // operations): either the writer sees the room or the reader sees the writer and kicks it.
  std::atomic<std::size_t> waiting{0};
  bool admits(std::size_t len) const {
    const std::size_t q = queued.load();
    return q == 0 || q + len <= budget;
  }
};

// A writer counted in Budget::waiting for as long as it lives.
class WaitingWriter {
 public:
  explicit WaitingWriter(Budget& b) : budget_(b) { budget_.waiting.fetch_add(1); }
  ~WaitingWriter() { budget_.waiting.fetch_sub(1); }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;

 private:
  Budget& budget_;
};

// try_take: true with `out` set from what `rx` holds now (`box` gives its boxed form), or null
// once `rx` has ended; false when nothing is queued yet.
template <class T, class Box>
bool try_take(rt::Receiver<T>& rx, BoxedInbound& out, Box box) {
  auto got = rx.try_recv();
  if (!got) {
    if (got.error() == rt::TryRecvError::Empty) return false;
    out.reset();
    return true;
  }
  out = box(std::move(*got));
  return true;
}

// A queued item is boxed: the queue's hand-offs then move a pointer, not a message (whose
// header alone takes hundreds of instructions to move).
struct Queued {
  BoxedInbound item;
  std::size_t wire_len = 0;
};

class QueueInbound final : public LinkInbound {
 public:
  QueueInbound(rt::Receiver<Queued> items, rt::Sender<char> kick, std::shared_ptr<Budget> budget)
      : items_(std::move(items)), kick_(std::move(kick)), budget_(std::move(budget)) {}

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
    co_return taken(std::move(*got));
  }

  bool try_next_boxed(BoxedInbound& out) override {
    return try_take(items_, out, [this](Queued&& got) { return taken(std::move(got)); });
  }

  asio::awaitable<InboundWait> next_boxed_until(BoxedInbound& out, rt::FlagWait<rt::Draining> drain,
                                                rt::FlagWait<rt::Cancelled> cancel) override {
    out.reset();
    landing_.out = &out;
    return rt::receive_until_into(items_, landing_, std::move(drain), std::move(cancel));
  }

  void close() override {
    items_.close();
    while (auto dropped = items_.try_recv()) budget_->queued -= dropped->wire_len;
    kick_.reset();  // writers waiting for room see the end
  }

 private:
  // taken releases a queued item's bytes from the budget and hands on its box. A writer
  // waiting for room is kicked to check again; with none waiting, the kick is not sent.
  BoxedInbound taken(Queued&& got) {
    budget_->queued -= got.wire_len;
    if (kick_ && budget_->waiting.load() != 0) (void)kick_->try_send('k');
    return std::move(got.item);
  }

  // Where an item a wait takes lands: its bytes go back to the budget (a waiting writer kicked)
  // and its box to the caller's place, with the queue's lock held; taken() takes no lock of
  // this queue. Only the link's task waits, so one landing serves every wait.
  struct Landing {
    QueueInbound* inbound;
    BoxedInbound* out = nullptr;
    Landing& operator=(Queued&& got) {
      *out = inbound->taken(std::move(got));
      return *this;
    }
  };

  rt::Receiver<Queued> items_;
  std::optional<rt::Sender<char>> kick_;
  std::shared_ptr<Budget> budget_;
  Landing landing_{this};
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
  rt::Sender<Queued> items;
  rt::Receiver<char> kick;
  std::shared_ptr<Budget> budget;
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
  if (!state_->budget->admits(wire_len)) return false;  // no box made for an item kept
  auto boxed = std::make_unique<InboundItem>(std::move(item));
  if (try_send_boxed(boxed, wire_len)) return true;
  item = std::move(*boxed);
  return false;
}

bool InboundWriter::try_send_boxed(BoxedInbound& item, std::size_t wire_len) const {
  State& st = *state_;
  if (!st.budget->admits(wire_len)) return false;
  st.budget->queued += wire_len;
  auto put = st.items.try_send(Queued{std::move(item), wire_len});
  if (put) return true;
  st.budget->queued -= wire_len;
  item = std::move(put.error().item.item);
  return false;
}

asio::awaitable<bool> InboundWriter::send(InboundItem item, std::size_t wire_len) {
  return send_boxed(std::make_unique<InboundItem>(std::move(item)), wire_len);
}

asio::awaitable<bool> InboundWriter::send_boxed(BoxedInbound item, std::size_t wire_len) {
  // With room in the budget and the queue, the item goes in at once, without the channel's
  // waiting send.
  if (try_send_boxed(item, wire_len)) co_return true;
  auto st = state_;
  if (!st->budget->admits(wire_len)) {
    const WaitingWriter counted(*st->budget);
    while (!st->budget->admits(wire_len)) {
      if (st->items.is_closed()) co_return false;
      if (!co_await st->kick.recv()) co_return false;  // the reader is gone
    }
  }
  st->budget->queued += wire_len;
  // Operands of co_await are named first: g++ 12 mishandles temporaries that live across a
  // suspension.
  Queued queued{std::move(item), wire_len};
  auto sending = st->items.send(std::move(queued));
  auto sent = co_await std::move(sending);
  if (!sent) {
    st->budget->queued -= wire_len;
    co_return false;
  }
  co_return true;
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
  auto [items_tx, items_rx] = rt::bounded_channel<Queued>(capacity);
  auto [kick_tx, kick_rx] = rt::bounded_channel<char>(1);
  auto budget = std::make_shared<Budget>(limits.inbound_byte_budget);
  auto state = std::make_shared<InboundWriter::State>(
      InboundWriter::State{std::move(items_tx), std::move(kick_rx), budget});
  return {InboundWriter(std::move(state)),
          std::make_unique<QueueInbound>(std::move(items_rx), std::move(kick_tx), budget)};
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
