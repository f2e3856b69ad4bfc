// Idle connections: what a connection that waits between calls costs the server. A fresh
// server process is given N connections that each open as a Delphi client does (filter
// handshake, connect, GetDatabase) and then wait; reported are the server's resident memory
// and threads before and after, the memory per idle connection, and the time a call from a
// new connection takes while they all wait (p50 and worst of the calls made). Every idle
// connection is then used once more, to show it was kept.
//
//   datasnap_idle_bench [--connections 2000] [--calls 50]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datasnap/client/client.h"
#include "datasnap/datasnap.h"
#include "server_process.h"

using namespace zuzudid;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ServerChild;
using bench::stopServerProcess;

// A server with one echo method, with room for the idle connections (all from 127.0.0.1 here).
ServerChild startServerProcess(unsigned connections) {
  return bench::startServerProcess([connections](datasnap::MethodTable& table, datasnap::ServerOptions& o) {
    struct Metodos {};
    table.publish<Metodos>("TZuzuDIDMetodos", [] { return std::make_unique<Metodos>(); })
        .method("Eco", {datasnap::in("Texto")}, datasnap::Returns::String,
                [](Metodos&, datasnap::Call& c) { c.setResult(c.string("Texto")); });
    o.maxConnections = connections + 64;
    o.maxConnectionsPerAddress = connections + 64;
  });
}

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as its number.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  unsigned connections = 2000;
  int calls = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--connections")
      connections = static_cast<unsigned>(std::max(1, std::stoi(value)));
    else if (option == "--calls")
      calls = std::max(1, std::stoi(value));
    else {
      std::fprintf(stderr, "usage: datasnap_idle_bench [--connections 2000] [--calls 50]\n");
      return 2;
    }
  }
  // The clients' own descriptors.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  ServerChild child = startServerProcess(connections);
  datasnap::client::ConnectOptions o;
  o.port = child.port;
  o.readTimeout = std::chrono::seconds(30);
  {
    // One call first: what every server has once it has served anyone.
    datasnap::client::Connection warm(o);
    warm.call("TZuzuDIDMetodos.Eco", {std::string("x")});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rssBefore = statusField(child.pid, "VmRSS");
  const long threadsBefore = statusField(child.pid, "Threads");

  const auto opening = Clock::now();
  std::vector<std::unique_ptr<datasnap::client::Connection>> idle;
  idle.reserve(connections);
  for (unsigned i = 0; i < connections; ++i) idle.push_back(std::make_unique<datasnap::client::Connection>(o));
  const double openMs = ms(Clock::now() - opening);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssAfter = statusField(child.pid, "VmRSS");
  const long threadsAfter = statusField(child.pid, "Threads");

  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    datasnap::client::Connection caller(o);
    const std::string back =
        caller.call("TZuzuDIDMetodos.Eco", {std::string("ainda atende")}).string(datasnap::client::kReturn);
    times.push_back(ms(Clock::now() - t0));
    if (back != "ainda atende") {
      std::fprintf(stderr, "wrong answer: %s\n", back.c_str());
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  unsigned kept = 0;
  for (auto& c : idle)
    if (c->call("TZuzuDIDMetodos.Eco", {std::string("de novo")}).string(datasnap::client::kReturn) == "de novo") ++kept;
  idle.clear();
  stopServerProcess(child);

  std::printf("%u idle connections (opened in %.0f ms: handshake, connect, GetDatabase each)\n", connections, openMs);
  std::printf("server RSS   before %7.1f MiB   with them %7.1f MiB   per idle connection %.1f KiB\n",
              static_cast<double>(rssBefore) / 1024.0, static_cast<double>(rssAfter) / 1024.0,
              static_cast<double>(rssAfter - rssBefore) / connections);
  std::printf("server threads before %ld   with them %ld\n", threadsBefore, threadsAfter);
  std::printf("a call from a new connection (connect + call), %d calls: p50 %.2f ms, worst %.2f ms\n", calls,
              times[times.size() / 2], times.back());
  std::printf("idle connections that answered a call afterwards: %u of %u\n", kept, connections);
  return kept == connections ? 0 : 1;
}
