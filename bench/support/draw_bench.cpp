// Temporary-name draws under contention.
//
// For each number of drawers, that many processes (forked here, each its own process as the
// family's programs are) draw names from one SEQTMP.INI in a fresh folder at the same time,
// each a fixed number of draws. Reported per case: p50, p99 and the longest time of one draw
// (from the call to the returned name, waiting for the lock included), and draws per second
// over the wall time. The run also checks what a draw promises: every name distinct, and the
// file holding the count of all draws at the end.
//
// usage: draw_bench [--drawers 1,8,32] [--draws 50] [--dir DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ini_file.h"
#include "support/temp_names.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

std::vector<int> parseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) out.push_back(std::stoi(item));
  return out;
}

bool readAll(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One drawer: waits until the start pipe closes, draws, writes "<microseconds> <name>" lines.
[[noreturn]] void drawer(int startFd, int resultFd, const std::string& folder, int draws) {
  char c;
  while (::read(startFd, &c, 1) < 0 && errno == EINTR) {
  }
  std::string out;
  int status = 0;
  for (int i = 0; i < draws; ++i) {
    try {
      const auto t0 = Clock::now();
      const std::string name = zuzudid::fNomeArquivoTemporario(".tmp", folder);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      out += std::to_string(us) + " " + name + "\n";
    } catch (const std::exception& e) {
      std::fprintf(stderr, "draw failed: %s\n", e.what());
      status = 1;
      break;
    }
  }
  _exit(writeAll(resultFd, out) ? status : 1);
}

struct Result {
  int drawers = 0;
  int draws = 0;
  std::vector<double> ms;
  double wallSeconds = 0;
  bool ok = true;
};

Result runCase(const fs::path& folder, int drawers, int draws) {
  Result r;
  r.drawers = drawers;
  fs::remove_all(folder);
  fs::create_directories(folder);
  int start[2];
  if (::pipe(start) != 0) throw std::runtime_error("pipe");
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int i = 0; i < drawers; ++i) {
    int res[2];
    if (::pipe(res) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::close(start[1]);
      ::close(res[0]);
      for (const auto& other : children) ::close(other.out);
      drawer(start[0], res[1], folder.string() + "/", draws);
    }
    ::close(res[1]);
    children.push_back({pid, res[0]});
  }
  ::close(start[0]);
  const auto t0 = Clock::now();
  ::close(start[1]);  // go
  std::set<std::string> names;
  for (const auto& child : children) {
    std::string text;
    if (!readAll(child.out, text)) r.ok = false;
    ::close(child.out);
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      r.ms.push_back(std::stod(line.substr(0, space)) / 1000.0);
      names.insert(line.substr(space + 1));
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.ok = false;
  }
  r.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.draws = static_cast<int>(r.ms.size());
  const int total = drawers * draws;
  const auto stored = zuzudid::support::IniFile::load(folder / "SEQTMP.INI").readInteger("SEQ", "Temp", -1);
  if (r.draws != total || static_cast<int>(names.size()) != total || stored != total) {
    std::fprintf(stderr, "  %d drawers: %d draws, %zu distinct names, SEQTMP.INI holds %d (expected %d)\n", drawers,
                 r.draws, names.size(), stored, total);
    r.ok = false;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> drawerCounts{1, 8, 32};
  int draws = 50;
  fs::path dir = fs::path(ZUZUDID_BENCH_WORK) / "draw_bench";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--drawers" && hasValue) {
      drawerCounts = parseList(argv[++i]);
    } else if (arg == "--draws" && hasValue) {
      draws = std::stoi(argv[++i]);
    } else if (arg == "--dir" && hasValue) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: draw_bench [--drawers 1,8,32] [--draws 50] [--dir DIR]\n");
      return 2;
    }
  }
  // A folder of its own inside the one given: only what the benchmark made is removed.
  dir /= "draw_bench." + std::to_string(::getpid());
  std::printf("temporary-name draws, %d per drawer, folder %s\n", draws, dir.c_str());
  std::printf("%8s %7s %10s %10s %10s %10s\n", "drawers", "draws", "p50 ms", "p99 ms", "max ms", "draws/s");
  bool ok = true;
  for (const int n : drawerCounts) {
    const Result r = runCase(dir / ("n" + std::to_string(n)), n, draws);
    ok = ok && r.ok;
    const double max = r.ms.empty() ? 0 : *std::max_element(r.ms.begin(), r.ms.end());
    std::printf("%8d %7d %10.2f %10.2f %10.2f %10.0f%s\n", n, r.draws, percentile(r.ms, 50), percentile(r.ms, 99), max,
                r.draws / r.wallSeconds, r.ok ? "" : "  FAILED");
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
