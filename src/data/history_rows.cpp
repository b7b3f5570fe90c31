/*
 * Packs history rows into byte blocks and decodes them one at a time. A row is three zigzagged
 * integers, the time text's length, then the text; nothing tags the fields, so appending,
 * dereferencing and incrementing must keep the same order.
 */
#include "data/history_rows.h"

#include <algorithm>

namespace tally::data {

namespace {

// An integer as 7 bits a byte, low bits first, the high bit set on every
// byte but the last; signed ones zigzagged first, so that small negative
// points stay short.
void putUnsigned(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low 8 bits: 300 goes out as 0xAC, then 0x02.
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putSigned(std::string& out, std::int64_t v) {
  // The shift by 63 gives all ones for a negative v, so -1 becomes 1 and 1 becomes 2.
  putUnsigned(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

std::uint64_t takeUnsigned(const std::string& in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return v;
  }
}

std::int64_t takeSigned(const std::string& in, std::size_t& at) {
  const std::uint64_t z = takeUnsigned(in, at);
  return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

// The most bytes a row's four integers take.
constexpr std::size_t kMaxIntegerBytes = 4 * 10;

}  // namespace

void HistoryRows::push_back(const newHistoryData& row) {
  const std::size_t most = kMaxIntegerBytes + row.Time.size();
  // Tested against the most the row could take, so the appends below never reallocate the block.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < most) {
    blocks_.emplace_back().reserve(std::max(kBlockBytes, most));
  }
  std::string& block = blocks_.back();
  putSigned(block, row.UID);
  putSigned(block, row.TID);
  putSigned(block, row.PointsGained);
  putUnsigned(block, row.Time.size());
  block.append(row.Time);
  ++count_;
}

newHistoryData HistoryRows::const_iterator::operator*() const {
  const std::string& block = (*blocks_)[block_];
  std::size_t at = at_;
  newHistoryData row;
  row.UID = takeSigned(block, at);
  row.TID = takeSigned(block, at);
  row.PointsGained = takeSigned(block, at);
  const std::size_t length = takeUnsigned(block, at);
  row.Time.assign(block, at, length);
  return row;
}

HistoryRows::const_iterator& HistoryRows::const_iterator::operator++() {
  const std::string& block = (*blocks_)[block_];
  for (int i = 0; i < 3; ++i) takeUnsigned(block, at_);
  // The right side runs first and moves at_ past the length; the text's size is then added to
  // that.
  at_ += takeUnsigned(block, at_);
  // Past the last block this leaves the same position that end() holds.
  if (at_ == block.size()) {
    ++block_;
    at_ = 0;
  }
  return *this;
}

}  // namespace tally::data
