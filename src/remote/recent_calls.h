#pragma once
// The last audit entries, kept in memory for the status page: at most a fixed number, the
// oldest dropped as new ones come.
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "remote/audit_record.h"

namespace zuzudid::remote {

class RecentCalls {
 public:
  explicit RecentCalls(std::size_t capacity = 50) : capacity_(capacity) {}
  void add(const AuditRecord& record) {
    const std::lock_guard lock(mutex_);
    entries_.push_front(record);
    while (entries_.size() > capacity_) entries_.pop_back();
  }
  // Newest first.
  std::vector<AuditRecord> entries() const {
    const std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<AuditRecord> entries_;
};

}  // namespace zuzudid::remote
