#pragma once
// History rows kept compactly while a listing is checked and written: a
// 300,000-row history would otherwise hold a record with its own heap text
// per row, about 110 bytes a row, for as long as a slow reader takes.
//
// Each row is a few bytes of variable-length integers followed by its time
// text, in blocks of kBlockBytes that a row never straddles (a longer row has
// a block of its own), so the store grows without copying what it holds;
// iterating decodes the rows one at a time. One request's thread builds it,
// then only reads.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "data/records.h"

namespace tally::data {

class HistoryRows {
 public:
  // Decodes the rows in the order they were appended.
  class const_iterator {
   public:
    using value_type = newHistoryData;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    // The row here, decoded afresh.
    newHistoryData operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return block_ == other.block_ && at_ == other.at_;
    }

   private:
    friend class HistoryRows;
    const_iterator(const std::vector<std::string>* blocks, std::size_t block)
        : blocks_(blocks), block_(block) {}
    const std::vector<std::string>* blocks_ = nullptr;
    std::size_t block_ = 0;
    std::size_t at_ = 0;
  };

  static constexpr std::size_t kBlockBytes = 64 * 1024;

  void push_back(const newHistoryData& row);
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  const_iterator begin() const { return {&blocks_, 0}; }
  const_iterator end() const { return {&blocks_, blocks_.size()}; }

 private:
  std::vector<std::string> blocks_;  // none empty
  std::size_t count_ = 0;
};

static_assert(std::forward_iterator<HistoryRows::const_iterator>);

}  // namespace tally::data
