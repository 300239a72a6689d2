#pragma once
// MetadataMap: the text-to-text metadata of a message, with std::unordered_map's face. Most
// messages carry none, and every message is moved, copied and destroyed several times between
// its hops: an empty map holds no table, so that moving one moves a null pointer and destroying
// or copying one frees or allocates nothing. The table is made with the first entry and goes
// with clear(). Iterators, references and the order of iteration are those of the table, as of
// std::unordered_map; the iterators of a map without a table are value-initialised, begin()
// equal to end(). A key is looked up as a string_view, without building a std::string of it;
// the table hashes a key as std::hash<std::string> does, so that the order of iteration, and the
// order in which the entries are encoded, are those of a table of std::hash<std::string>.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace parlanx::fabric::proto {

// MetadataKeyHash: std::hash<std::string>'s value of a key, from a std::string or a string_view
// alike. Its call is not noexcept, so that the table keeps each key's hash in its node (as it does
// with std::hash<std::string>) and a lookup compares hashes before keys.
struct MetadataKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

class MetadataMap {
 public:
  using Table = std::unordered_map<std::string, std::string, MetadataKeyHash, std::equal_to<>>;
  using key_type = Table::key_type;
  using mapped_type = Table::mapped_type;
  using value_type = Table::value_type;
  using size_type = Table::size_type;
  using difference_type = Table::difference_type;
  using hasher = Table::hasher;
  using key_equal = Table::key_equal;
  using allocator_type = Table::allocator_type;
  using reference = Table::reference;
  using const_reference = Table::const_reference;
  using iterator = Table::iterator;
  using const_iterator = Table::const_iterator;
  using node_type = Table::node_type;
  using insert_return_type = Table::insert_return_type;

  MetadataMap() noexcept = default;
  MetadataMap(std::initializer_list<value_type> entries) {
    if (entries.size() != 0) t_ = std::make_unique<Table>(entries);
  }
  template <class It>
  MetadataMap(It first, It last) {
    if (first != last) t_ = std::make_unique<Table>(first, last);
  }
  MetadataMap(const MetadataMap& o) : t_(o.empty() ? nullptr : std::make_unique<Table>(*o.t_)) {}
  MetadataMap(MetadataMap&&) noexcept = default;
  MetadataMap& operator=(const MetadataMap& o) {
    if (this == &o) return *this;
    if (o.empty())
      t_.reset();
    else if (t_)
      *t_ = *o.t_;
    else
      t_ = std::make_unique<Table>(*o.t_);
    return *this;
  }
  MetadataMap& operator=(MetadataMap&&) noexcept = default;
  MetadataMap& operator=(std::initializer_list<value_type> entries) {
    return *this = MetadataMap(entries);
  }
  ~MetadataMap() = default;

  bool empty() const noexcept { return !t_ || t_->empty(); }
  size_type size() const noexcept { return t_ ? t_->size() : 0; }

  iterator begin() noexcept { return t_ ? t_->begin() : iterator(); }
  iterator end() noexcept { return t_ ? t_->end() : iterator(); }
  const_iterator begin() const noexcept { return t_ ? t_->cbegin() : const_iterator(); }
  const_iterator end() const noexcept { return t_ ? t_->cend() : const_iterator(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  iterator find(std::string_view key) { return t_ ? find_in(*t_, key) : iterator(); }
  const_iterator find(std::string_view key) const {
    return t_ ? find_in(std::as_const(*t_), key) : const_iterator();
  }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // at throws std::out_of_range for a key not held, as the table's does.
  mapped_type& at(std::string_view key) { return held(*this, key); }
  const mapped_type& at(std::string_view key) const { return held(*this, key); }
  mapped_type& operator[](const key_type& key) { return table()[key]; }
  mapped_type& operator[](key_type&& key) { return table()[std::move(key)]; }

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return table().emplace(std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const key_type& key, Args&&... args) {
    return table().try_emplace(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(key_type&& key, Args&&... args) {
    return table().try_emplace(std::move(key), std::forward<Args>(args)...);
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const key_type& key, M&& value) {
    return table().insert_or_assign(key, std::forward<M>(value));
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(key_type&& key, M&& value) {
    return table().insert_or_assign(std::move(key), std::forward<M>(value));
  }
  std::pair<iterator, bool> insert(const value_type& entry) { return table().insert(entry); }
  std::pair<iterator, bool> insert(value_type&& entry) { return table().insert(std::move(entry)); }
  template <class It>
  void insert(It first, It last) {
    if (first != last) table().insert(first, last);
  }
  void insert(std::initializer_list<value_type> entries) { insert(entries.begin(), entries.end()); }
  insert_return_type insert(node_type&& node) {
    if (!node) return {end(), false, node_type()};
    return table().insert(std::move(node));
  }

  // pos is an iterator of this map's table (never end()).
  iterator erase(const_iterator pos) { return t_->erase(pos); }
  iterator erase(iterator pos) { return t_->erase(pos); }
  iterator erase(const_iterator first, const_iterator last) {
    return t_ ? t_->erase(first, last) : iterator();  // without a table, first == last
  }
  size_type erase(std::string_view key) {
    const auto it = find(key);
    if (it == end()) return 0;
    t_->erase(it);
    return 1;
  }
  node_type extract(const_iterator pos) { return t_->extract(pos); }
  node_type extract(std::string_view key) {
    const auto it = find(key);
    return it == end() ? node_type() : t_->extract(it);
  }

  void clear() noexcept { t_.reset(); }
  void reserve(size_type n) {
    if (n != 0) table().reserve(n);
  }
  void swap(MetadataMap& o) noexcept { t_.swap(o.t_); }
  friend void swap(MetadataMap& a, MetadataMap& b) noexcept { a.swap(b); }

  friend bool operator==(const MetadataMap& a, const MetadataMap& b) {
    if (a.size() != b.size()) return false;
    return a.empty() || *a.t_ == *b.t_;
  }

 private:
  // A table of up to kScanUpTo entries (a message's metadata: a handful) is looked through key
  // by key, which costs less than hashing the key; a larger one is looked up by the key's hash.
  static constexpr size_type kScanUpTo = 16;

  // find_in: the entry of `key` in `t` (a Table or a const Table), or t.end().
  template <class T>
  static auto find_in(T& t, std::string_view key) -> decltype(t.begin()) {
    if (t.size() > kScanUpTo) return t.find(key);
    auto it = t.begin();
    while (it != t.end() && it->first != key) ++it;
    return it;
  }
  // held: the value of `key` in `m` (a map or a const map), for at().
  template <class M>
  static auto held(M& m, std::string_view key) -> decltype((m.begin()->second)) {
    const auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("MetadataMap::at: no such key");
    return it->second;
  }
  Table& table() {
    if (!t_) t_ = std::make_unique<Table>();
    return *t_;
  }

  std::unique_ptr<Table> t_;
};

}  // namespace parlanx::fabric::proto
