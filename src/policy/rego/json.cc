/*
 * Turns JSON text into a Rego value without building a document tree first: nlohmann's SAX parser
 * reports tokens to ValueBuilder, which assembles values from the inside out. Scalars go to put()
 * at once, while a container stays open on stack_ until its end event pops it and hands it to
 * put() too. A handler that returns false stops the parse, and parse_json turns the message left
 * in the builder into an InputError.
 */
#include "policy/rego/json.h"

#include "common/json/document.h"

#include <vector>

namespace parlanx::policy::rego {
namespace {

// Builds values as the parser reports them; containers under construction sit on a stack.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t v) override {
    return put(Value(static_cast<std::int64_t>(v)));
  }
  // Receives the non-negative integers, which can exceed int64, so they go through Number as text.
  bool number_unsigned(number_unsigned_t v) override { return number_text(std::to_string(v)); }
  // Integers too big for 64 bits arrive here as well; the source text keeps digits the double
  // would lose.
  bool number_float(number_float_t, const string_t& text) override { return number_text(text); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    // Checked before the push: 512 containers may be open, the 513th fails.
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth))
      return fail("document nested too deeply");
    stack_.push_back(Open{true, {}, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = Value(std::move(k));
    return true;
  }
  bool end_object() override {
    Value v = Value::object(std::move(stack_.back().object));
    // Popped before put(), so that the finished object lands in its parent.
    stack_.pop_back();
    return put(std::move(v));
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth))
      return fail("document nested too deeply");
    stack_.push_back(Open{false, {}, {}, {}});
    return true;
  }
  bool end_array() override {
    Value v = Value::array(std::move(stack_.back().array));
    stack_.pop_back();
    return put(std::move(v));
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  std::optional<Value> result;
  std::string error;

 private:
  struct Open {
    bool is_object;
    Value::Object object;
    Value::Array array;
    // Waits here while the member's value, possibly a nested container, is built.
    Value key;
  };

  bool fail(std::string msg) {
    // The first message wins.
    if (error.empty()) error = std::move(msg);
    return false;
  }

  bool number_text(const std::string& text) {
    auto n = Number::parse(text);
    if (!n) return fail("number out of range: " + text);
    return put(Value(std::move(*n)));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Open& top = stack_.back();
    if (top.is_object) {
      top.object.insert_or_assign(std::move(top.key), std::move(v));
    } else {
      top.array.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Open> stack_;
};

}  // namespace

RegoResult<Value> parse_json(std::string_view text) {
  ValueBuilder b;
  bool ok = false;
  try {
    // The last argument makes the parser refuse text after the document.
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    b.error = e.what();
  }
  if (!ok || !b.result) {
    return std::unexpected(
        RegoError{RegoError::Code::InputError,
                  b.error.empty() ? std::string("invalid JSON document") : b.error,
                  {}});
  }
  return std::move(*b.result);
}

}  // namespace parlanx::policy::rego
