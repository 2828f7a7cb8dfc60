// An open-addressing table keyed by a colour's 32-bit key, growing by
// doubling: the best-quality mode's counts of every colour as read, and
// then each colour's palette slot.
#pragma once
#include <cstdint>
#include <vector>

namespace best {

template <class Value>
class keyed_table {
 public:
  explicit keyed_table(std::size_t expected = 1024) {
    std::size_t cap = 1024;
    while (cap < expected * 2) cap *= 2;
    resize(cap);
  }

  // The value of `key`, made (value-initialised) when it is new.
  Value &at(std::uint32_t key) {
    std::size_t i = slot_of(key);
    if (!used_[i]) {
      if ((used_count_ + 1) * 4 > used_.size() * 3) {
        grow();
        i = slot_of(key);
      }
      used_[i] = 1;
      keys_[i] = key;
      values_[i] = Value{};
      ++used_count_;
    }
    return values_[i];
  }

  // The value of `key`, which must be there.
  const Value &find(std::uint32_t key) const { return values_[slot_of(key)]; }

  std::size_t size() const { return used_count_; }

  // The keys and their values, in slot order.
  void take(std::vector<std::uint32_t> &keys, std::vector<Value> &values) const {
    keys.clear();
    values.clear();
    keys.reserve(used_count_);
    values.reserve(used_count_);
    for (std::size_t i = 0; i < used_.size(); ++i)
      if (used_[i]) {
        keys.push_back(keys_[i]);
        values.push_back(values_[i]);
      }
  }

 private:
  std::size_t slot_of(std::uint32_t key) const {
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B1u) >> shift_);
    while (used_[i] && keys_[i] != key) i = (i + 1) & mask_;
    return i;
  }

  void resize(std::size_t cap) {
    keys_.assign(cap, 0);
    values_.assign(cap, Value{});
    used_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 32;
    for (std::size_t c = cap; c > 1; c /= 2) --shift_;
  }

  void grow() {
    std::vector<std::uint32_t> keys;
    std::vector<Value> values;
    take(keys, values);
    resize(used_.size() * 2);
    used_count_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) at(keys[i]) = values[i];
  }

  std::vector<std::uint32_t> keys_;
  std::vector<Value> values_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0, used_count_ = 0;
  int shift_ = 32;
};

using colour_table = keyed_table<std::uint64_t>;

}  // namespace best
