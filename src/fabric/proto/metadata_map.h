#pragma once
// MetadataMap: the text-to-text metadata of a message, with std::unordered_map's face. Most
// messages carry none, and every message is moved, copied and destroyed several times between
// its hops: an empty map holds no table, so that moving one moves a null pointer and destroying
// or copying one frees or allocates nothing. The table is made with the first entry and goes
// with clear(). Iterators, references and the order of iteration are those of the table, as of
// std::unordered_map; the iterators of a map without a table are value-initialised, begin()
// equal to end().
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace parlanx::fabric::proto {

class MetadataMap {
 public:
  using Table = std::unordered_map<std::string, std::string>;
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

  iterator find(const key_type& key) { return t_ ? t_->find(key) : iterator(); }
  const_iterator find(const key_type& key) const {
    return t_ ? std::as_const(*t_).find(key) : const_iterator();
  }
  size_type count(const key_type& key) const { return t_ ? t_->count(key) : 0; }
  bool contains(const key_type& key) const { return t_ && t_->contains(key); }
  // at throws std::out_of_range for a key not held, as the table's does.
  mapped_type& at(const key_type& key) { return table().at(key); }
  const mapped_type& at(const key_type& key) const {
    return t_ ? std::as_const(*t_).at(key) : Table().at(key);
  }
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
  size_type erase(const key_type& key) { return t_ ? t_->erase(key) : 0; }
  node_type extract(const_iterator pos) { return t_->extract(pos); }
  node_type extract(const key_type& key) { return t_ ? t_->extract(key) : node_type(); }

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
  Table& table() {
    if (!t_) t_ = std::make_unique<Table>();
    return *t_;
  }

  std::unique_ptr<Table> t_;
};

}  // namespace parlanx::fabric::proto
