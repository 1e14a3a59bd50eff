#pragma once
// A pseudo-terminal pair for the serial tests: the code under test opens the
// slave by its path, the test plays the device on the master.
#include <cstdint>
#include <string>
#include <vector>

namespace qx::testing {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }
  void write_master(std::string_view data);
  // What arrives on the master within `timeout_ms` (stops early once `want` bytes came).
  std::string read_master(size_t want, int timeout_ms = 2000);
  void close_master();

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the slave side exists until the test ends
  std::string slave_path_;
};

}  // namespace qx::testing
