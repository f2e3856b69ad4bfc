// The protocol alone, per direction: an AssinarPDF-shaped call whose document goes up and only
// its length comes back (client -> server), and a call whose answer is a document of the
// asked size (server -> client), through the DataSnap server over loopback with the client
// library, more_blob both ways as a Delphi client drives it. Sizes run in a random order in a
// fresh server process, so that no size finds memory a larger one left warm. Reported per size
// and direction: MB/s of the first call and the median call, and the server's peak resident
// memory (which includes the answers of every size prepared so far). A second table gives whole echo round trips with 1
// and 8 clients.
//
//   datasnap_bench [--sizes 1,10,32] [--runs 5] [--seed N] [--only up|down]
// (--only: one direction and no echo table, for profiling one side)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "datasnap/client/client.h"
#include "datasnap/datasnap.h"
#include "server_process.h"

using namespace zuzudid;
using Clock = std::chrono::steady_clock;

namespace {

// Envelope-like text: Base64 characters in 76-character lines.
std::string envelope(std::size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (std::size_t i = 0; i < n; ++i) s[i] = alphabet[(i * 2654435761u >> 7) % 64];
  for (std::size_t i = 76; i < n; i += 78) {
    s[i] = '\r';
    if (i + 1 < n) s[i + 1] = '\n';
  }
  return s;
}

using bench::ServerChild;
using bench::stopServerProcess;

// The methods the benchmark calls, on a server process of their own.
ServerChild startServerProcess() {
  return bench::startServerProcess([](datasnap::MethodTable& table, datasnap::ServerOptions&) {
    struct Metodos {};
    // Answers are made once per size, before they are timed: the answer's own making is not
    // the protocol's cost.
    static std::mutex madeLock;
    static std::map<std::size_t, std::string> made;
    table.publish<Metodos>("TZuzuDIDMetodos", [] { return std::make_unique<Metodos>(); })
        .method("AssinarPDF",
                {datasnap::in("prNomeTela"), datasnap::in("prArquivo"), datasnap::in("prDadosCertificados")},
                datasnap::Returns::String, [](Metodos&, datasnap::Call& c) { c.setResult(c.string("prArquivo")); })
        .method("Receber", {datasnap::in("prNomeTela"), datasnap::in("prArquivo"), datasnap::in("prDadosCertificados")},
                datasnap::Returns::String,
                [](Metodos&, datasnap::Call& c) { c.setResult(std::to_string(c.string("prArquivo").size())); })
        .method("Preparar", {datasnap::in("Tamanho")}, datasnap::Returns::String,
                [](Metodos&, datasnap::Call& c) {
                  const std::size_t n = std::stoul(c.string("Tamanho"));
                  std::lock_guard<std::mutex> g(madeLock);
                  if (!made.count(n)) made[n] = envelope(n);
                  c.setResult("ok");
                })
        .method("Enviar", {datasnap::in("Tamanho")}, datasnap::Returns::String, [](Metodos&, datasnap::Call& c) {
          // Made piece by piece from the prepared text, as the server's answers are made from
          // their files.
          struct Pieces final : datasnap::StreamedText {
            const std::string* text;
            explicit Pieces(const std::string* t) : text(t) {}
            std::uint64_t size() const override { return text->size(); }
            void read(std::uint64_t offset, std::size_t count, std::string& out) const override {
              out.append(*text, static_cast<std::size_t>(offset), count);
            }
          };
          std::lock_guard<std::mutex> g(madeLock);
          c.setResult(std::make_shared<const Pieces>(&made.at(std::stoul(c.string("Tamanho")))));
        });
  });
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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<int> parseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) out.push_back(std::stoi(item));
  return out;
}

const std::string kLines = "1;100;100;300;150;1;A1;Fulano de Tal;\r\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{1, 10, 32};
  int runs = 5;
  unsigned seed = std::random_device{}();
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--sizes")
      sizes = parseList(value);
    else if (option == "--runs")
      runs = std::max(1, std::stoi(value));
    else if (option == "--seed")
      seed = static_cast<unsigned>(std::stoul(value));
    else if (option == "--only" && (value == "up" || value == "down"))
      only = value;
    else {
      std::fprintf(stderr, "usage: datasnap_bench [--sizes 1,10,32] [--runs 5] [--seed N] [--only up|down]\n");
      return 2;
    }
  }
  std::mt19937 rng(seed);
  std::shuffle(sizes.begin(), sizes.end(), rng);

  std::printf("Per direction, one client, fresh server process, sizes in random order (seed %u)\n", seed);
  std::printf("%-8s %-16s %10s %10s %12s %12s %14s\n", "size", "direction", "first ms", "p50 ms", "first MB/s",
              "p50 MB/s", "server peak MB");
  ServerChild child = startServerProcess();
  datasnap::client::ConnectOptions o;
  o.port = child.port;
  datasnap::client::Connection conn(o);
  for (int sizeMb : sizes) {
    const std::size_t size = static_cast<std::size_t>(sizeMb) << 20;
    const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
    const std::string doc = envelope(size);
    conn.call("TZuzuDIDMetodos.Preparar", {std::to_string(size)});
    for (const char* direction : {"client -> server", "server -> client"}) {
      const bool up = direction[0] == 'c';
      if (!only.empty() && up != (only == "up")) continue;
      resetPeakRss(child.pid);
      std::vector<double> times;
      // The caller's values are made before the clock starts: copying a document into them is
      // the caller's cost, not the protocol's.
      const std::vector<datasnap::client::InValue> upInputs{std::string("Contrato"), doc, kLines};
      for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        if (up) {
          const std::string n = conn.call("TZuzuDIDMetodos.Receber", upInputs).string(datasnap::client::kReturn);
          if (n != std::to_string(size)) return 5;
        } else {
          const std::string back =
              conn.call("TZuzuDIDMetodos.Enviar", {std::to_string(size)}).string(datasnap::client::kReturn);
          if (back.size() != size) return 5;
        }
        times.push_back(ms(Clock::now() - t0));
      }
      const double p50 = percentile(times, 0.5);
      std::printf("%-8s %-16s %10.1f %10.1f %12.0f %12.0f %14.1f\n", (std::to_string(sizeMb) + " MB").c_str(),
                  direction, times.front(), p50, mb / (times.front() / 1000.0), mb / (p50 / 1000.0),
                  static_cast<double>(peakRssKb(child.pid)) / 1024.0);
      std::fflush(stdout);
    }
  }
  conn.disconnect();
  if (!only.empty()) {
    stopServerProcess(child);
    return 0;
  }

  std::printf("\nEcho round trips (document up and back), 1 and 8 clients\n");
  std::printf("%-8s %-8s %-7s %-10s %-10s %-10s %-10s %-14s\n", "size", "clients", "calls", "calls/s", "p50 ms",
              "p99 ms", "MB/s", "server peak MB");
  for (int sizeMb : sizes) {
    const std::size_t size = static_cast<std::size_t>(sizeMb) << 20;
    const std::string doc = envelope(size);
    const int calls = std::max(1, 2 * runs / std::max(1, sizeMb / 4));
    for (int clients : {1, 8}) {
      resetPeakRss(child.pid);
      std::vector<std::future<std::vector<double>>> work;
      const auto start = Clock::now();
      for (int c = 0; c < clients; ++c)
        work.push_back(std::async(std::launch::async, [&, calls] {
          datasnap::client::ConnectOptions co;
          co.port = child.port;
          datasnap::client::Connection one(co);
          std::vector<double> t;
          const std::vector<datasnap::client::InValue> inputs{std::string("Contrato"), doc, kLines};
          for (int i = 0; i < calls; ++i) {
            const auto t0 = Clock::now();
            const std::string back = one.call("TZuzuDIDMetodos.AssinarPDF", inputs).string(datasnap::client::kReturn);
            t.push_back(ms(Clock::now() - t0));
            if (back.size() != doc.size()) std::exit(5);
          }
          return t;
        }));
      std::vector<double> all;
      for (auto& w : work) {
        auto t = w.get();
        all.insert(all.end(), t.begin(), t.end());
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double rate = static_cast<double>(all.size()) / seconds;
      std::printf("%-8s %-8d %-7zu %-10.2f %-10.1f %-10.1f %-10.1f %-14.1f\n", (std::to_string(sizeMb) + " MB").c_str(),
                  clients, all.size(), rate, percentile(all, 0.5), percentile(all, 0.99),
                  rate * 2.0 * static_cast<double>(size) / (1024.0 * 1024.0),
                  static_cast<double>(peakRssKb(child.pid)) / 1024.0);
      std::fflush(stdout);
    }
  }
  stopServerProcess(child);
  return 0;
}
