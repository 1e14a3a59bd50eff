#pragma once
// The containers on the current path of a graph walk (for cutting cycles).
// Shallow paths are searched linearly; deep ones through a hash set.
#include <algorithm>
#include <unordered_set>
#include <vector>

namespace qx {

class WalkPath {
 public:
  bool contains(const void* cell) const {
    if (use_set_) return set_.count(cell) != 0;
    return std::find(stack_.begin(), stack_.end(), cell) != stack_.end();
  }
  void push(const void* cell) {
    stack_.push_back(cell);
    if (use_set_) {
      set_.insert(cell);
    } else if (stack_.size() > kLinearMax) {
      use_set_ = true;
      set_.insert(stack_.begin(), stack_.end());
    }
  }
  // Cells are pushed at most once (callers check contains() first).
  void pop(const void* cell) {
    stack_.pop_back();
    if (use_set_) set_.erase(cell);
  }

 private:
  static constexpr size_t kLinearMax = 32;
  std::vector<const void*> stack_;
  std::unordered_set<const void*> set_;
  bool use_set_ = false;
};

}  // namespace qx
