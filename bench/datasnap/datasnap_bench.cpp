// Round trips of an AssinarPDF-shaped call (three strings in, one string out) through the
// DataSnap server over loopback, with 1 MB and 10 MB documents and 1 and 8 concurrent
// clients. The method hands the document back unchanged, so what is measured is the
// protocol: handshake-free calls, more_blob both ways, row coding. The server runs in a child
// process so its peak resident memory can be read (and reset) between scenarios.
//
//   datasnap_bench [calls-per-client-for-1MB]   (default 20; 10 MB runs a fifth of it)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "datasnap/client/client.h"
#include "datasnap/datasnap.h"

using namespace zuzudid;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
  pid_t pid = -1;
  int control = -1;  // closing it stops the server
  std::uint16_t port = 0;
};

Child startServerProcess() {
  int portPipe[2], controlPipe[2];
  if (pipe(portPipe) != 0 || pipe(controlPipe) != 0) std::exit(2);
  pid_t pid = fork();
  if (pid == 0) {
    close(portPipe[0]);
    close(controlPipe[1]);
    auto table = std::make_shared<datasnap::MethodTable>();
    struct Metodos {};
    table->publish<Metodos>("TZuzuDIDMetodos", [] { return std::make_unique<Metodos>(); })
        .method("AssinarPDF", {datasnap::in("prNomeTela"), datasnap::in("prArquivo"), datasnap::in("prDadosCertificados")},
                datasnap::Returns::String,
                [](Metodos&, datasnap::Call& c) { c.setResult(c.string("prArquivo")); });
    datasnap::ServerOptions o;
    o.listenAddress = "127.0.0.1";
    o.port = 0;
    o.allowedNetworks = {NetworkRange::parse("127.0.0.0/8")};
    o.log = [](datasnap::LogLevel, const std::string&) {};
    datasnap::Server server(table, o);
    server.start();
    std::uint16_t port = server.port();
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(3);
    char c;
    while (read(controlPipe[0], &c, 1) > 0) {
    }
    server.stop();
    _exit(0);
  }
  close(portPipe[1]);
  close(controlPipe[0]);
  Child child;
  child.pid = pid;
  child.control = controlPipe[1];
  if (read(portPipe[0], &child.port, sizeof child.port) != sizeof child.port) std::exit(4);
  close(portPipe[0]);
  return child;
}

long peakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void resetPeakRss(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

std::string envelope(std::size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (std::size_t i = 0; i < n; ++i) s[i] = alphabet[(i * 2654435761u >> 7) % 64];
  for (std::size_t i = 76; i < n; i += 78) {  // 76-character lines, as the envelope has
    s[i] = '\r';
    if (i + 1 < n) s[i + 1] = '\n';
  }
  return s;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int baseCalls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  Child child = startServerProcess();
  std::printf("%-8s %-8s %-7s %-10s %-10s %-10s %-10s %-14s\n", "size", "clients", "calls", "calls/s",
              "p50 ms", "p99 ms", "MB/s", "server RSS MB");
  for (std::size_t size : {std::size_t(1) << 20, std::size_t(10) << 20}) {
    const std::string doc = envelope(size);
    const std::string lines = "1;100;100;300;150;1;A1;Fulano de Tal;\r\n";
    int calls = size > (std::size_t(1) << 20) ? std::max(1, baseCalls / 5) : baseCalls;
    for (int clients : {1, 8}) {
      resetPeakRss(child.pid);
      std::vector<std::future<std::vector<double>>> runs;
      auto start = Clock::now();
      for (int c = 0; c < clients; ++c)
        runs.push_back(std::async(std::launch::async, [&, calls] {
          datasnap::client::ConnectOptions o;
          o.port = child.port;
          datasnap::client::Connection conn(o);
          std::vector<double> ms;
          for (int i = 0; i < calls; ++i) {
            auto t0 = Clock::now();
            std::string back = conn.call("TZuzuDIDMetodos.AssinarPDF", {std::string("Contrato"), doc, lines})
                                   .string(datasnap::client::kReturn);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (back.size() != doc.size()) std::exit(5);
          }
          return ms;
        }));
      std::vector<double> all;
      for (auto& r : runs) {
        auto ms = r.get();
        all.insert(all.end(), ms.begin(), ms.end());
      }
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      double rate = static_cast<double>(all.size()) / seconds;
      std::printf("%-8s %-8d %-7zu %-10.1f %-10.1f %-10.1f %-10.1f %-14.1f\n",
                  size > (std::size_t(1) << 20) ? "10 MB" : "1 MB", clients, all.size(), rate,
                  percentile(all, 0.5), percentile(all, 0.99),
                  rate * 2.0 * static_cast<double>(size) / (1024.0 * 1024.0),
                  static_cast<double>(peakRssKb(child.pid)) / 1024.0);
    }
  }
  close(child.control);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
