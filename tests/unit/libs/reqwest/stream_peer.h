/*
 * Ties a Python HTTP peer's life to one object. The constructor makes a temporary directory,
 * spawns the script with its stdout on a pipe, and blocks until the child prints one line of port
 * numbers. A failed certificate or spawn leaves the ports at 0, so ready() comes before url(). The
 * child gets the log path as its first argument, and requests() reads that file back.
 */
#pragma once
// The python3 peer of the streaming-request tests (stream_peer.py), started
// on free loopback ports and stopped by its pid, also when a test fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace qx::test {

class StreamPeer {
 public:
  // With `tls`, a self-signed certificate is made and a third port serves TLS.
  explicit StreamPeer(bool tls = false) {
    char tmpl[] = "/tmp/qx-stream-peer-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
    log_ = dir_ + "/requests.log";
    std::vector<std::string> args = {"python3", script(), log_};
    if (tls) {
      const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir_ + "/key.pem' -out '" +
                              dir_ + "/cert.pem' -subj /CN=localhost -days 1 >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return;
      args.push_back(dir_ + "/cert.pem");
      args.push_back(dir_ + "/key.pem");
    }
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, except the copy placed on its stdout.
    // Once the parent closes its own write end, the read loop also ends if the child exits without
    // printing a line.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    std::istringstream in(line);
    in >> port >> second >> tls_port;
  }
  ~StreamPeer() {
    // The guard matters: kill() with pid -1 would signal every process it may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  bool ready() const { return port > 0 && second > 0; }
  std::string url(const std::string& path, int which = 0) const {
    return "http://127.0.0.1:" + std::to_string(which ? which : port) + path;
  }
  // The request lines seen so far.
  std::vector<std::string> requests() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  int port = 0, second = 0, tls_port = 0;

 private:
  static std::string script() { return QX_TEST_STREAM_PEER; }
  pid_t pid_ = -1;
  std::string dir_, log_;
};

}  // namespace qx::test
