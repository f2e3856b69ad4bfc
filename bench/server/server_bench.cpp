// AssinarPDF round trips against the real server, and where the time of one call goes.
//
// Round trips: a zuzudid process (started here in a scratch copy of the bin folder, with one A1
// certificate in its local-machine store) signs documents of each size for 1, 2 and 8
// concurrent clients, each client on its own connection through the client library. Reported
// per case: calls per second (all calls over the wall time; 2 clients against 1 and 8 against
// 2 as ratios), p50 and p99 latency of one call (from sending the envelope to the whole signed
// envelope received), and the server's resident memory: idle (just started) and peak (VmHWM;
// each case gets a fresh server, after one warm-up call per client).
//
// Store size: 100 KB round trips with the signing certificate alone in the store and beside
// 100 others (--store N).
//
// Hostile envelopes: four calls at once with an entry that inflates to MAX_INFLATED_BYTES
// (about 1 MB of envelope for the default 1 GiB), one byte past it, or whose header claims a
// size it does not hold; the server's peak memory must stay far below what they claim
// (--bomb-mib N sets the bound; 0 leaves the case out).
//
// Breakdown: the pieces of one call measured in this process with the same libraries, median
// of several runs: envelope (unpacking the request, packing the answer from the signed file),
// temp file (writing the unpacked document), PDF (the signing job minus the signature),
// signature (a detached PKCS#7 over as many bytes as the document, with the same key). What
// the 1-client round trip takes beyond their sum is transport and protocol.
//
// Documents, each of every size: "images" (pages carrying incompressible image data, so that the
// envelope is as large as a scanned document makes it) and "text" (a text-heavy document: many
// pages, each with its own compressed content stream, as a manual or a contract is made), plus
// any real PDF given with --pdf FILE (e.g. a manual from /usr/share/doc, unpacked at bench time).
//
// HTTPS/JSON door: each document signed through the door (plain HTTP on loopback) with curl as
// the client, one call at a time: p50 wall time and the server's processor time per call
// against the signing floor (there is no envelope on this door).
//
// Client tool: zuzudid-client signing each document in its own process, with its wall time and
// its peak resident memory against the document's size.
//
// CPU: the server process's own processor time (user + system, from /proc) over the timed
// calls, per call: what the server spends, whatever the clients and the machine do meanwhile.
//
// Floor: the work one call cannot avoid, measured in this process in the same run (median):
// Base64 decode + inflate of the request envelope, copy + SHA-256 of the document + one RSA
// signature, deflate (libdeflate level 6) + Base64 encode of the answer, and one loopback copy
// of request and answer. Every round trip is also given as a ratio of its p50 to that floor.
//
// usage: server_bench [--sizes 1,10,50] [--clients 1,2,8] [--calls 1:64,10:24,50:8] [--runs 5] [--store 100]
//                     [--bomb-mib 1024] [--dir DIR] [--only signing] [--kinds images,text] [--pdf FILE]...
// (--only signing: the signing-alone table only, for profiling the signing job)
#include <arpa/inet.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "certificates/store/certstore.h"
#include "datasnap/client/client.h"
#include "e2e/server_process.h"
#include "envelope/envelope.h"
#include "pdf/litepdf_binding.h"
#include "remote/signing_job.h"
#include "service/test_document.h"
#include "text/base64.h"

namespace {

namespace fs = std::filesystem;
namespace e2e = zuzudid::e2e;
namespace dsc = zuzudid::datasnap::client;
namespace cs = zuzudid::certstore;
using Clock = std::chrono::steady_clock;

const std::string kLine = "0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  // Nearest rank.
  std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

double median(std::vector<double> v) { return percentile(std::move(v), 50); }

std::vector<int> parseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) out.push_back(std::stoi(item));
  return out;
}

std::map<int, int> parseCalls(const std::string& text) {
  std::map<int, int> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) {
    const auto colon = item.find(':');
    out[std::stoi(item.substr(0, colon))] = std::stoi(item.substr(colon + 1));
  }
  return out;
}

long peakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A text-heavy document of about `bytes`: pages of running text, each in its own content stream
// compressed as PDF writers do (deflate level 6), one font shared by all pages.
std::string makeTextPdf(std::size_t bytes, unsigned seed) {
  static const char* const kWords[] = {
      "contrato", "de",     "prestacao", "servicos", "clausula",    "primeira", "o",       "contratante",
      "pagara",   "valor",  "mensal",    "conforme", "tabela",      "anexa",    "prazo",   "vigencia",
      "doze",     "meses",  "renovacao", "partes",   "foro",        "comarca",  "empresa", "exemplo",
      "nota",     "fiscal", "imposto",   "sobre",    "mercadorias", "e",        "da",      "responsabilidade",
      "rescisao", "multa",  "juros",     "correcao", "monetaria",   "indice",   "IPCA",    "dias"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<std::string> contents;
  std::size_t total = 0;
  while (total < bytes) {
    std::string text = "BT /F1 10 Tf 12 TL 56 800 Td\n";
    for (int line = 0; line < 62; ++line) {
      text += "(";
      for (std::size_t width = 0; width < 88;) {
        const char* word = kWords[next() % kWordCount];
        text += word;
        text += ' ';
        width += std::strlen(word) + 1;
      }
      text += ") '\n";
    }
    text += "ET";
    // FlateDecode streams carry zlib framing.
    std::string packed(libdeflate_zlib_compress_bound(compressor, text.size()), '\0');
    packed.resize(libdeflate_zlib_compress(compressor, text.data(), text.size(), packed.data(), packed.size()));
    total += packed.size() + 120;
    contents.push_back("<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" + packed +
                       "\nendstream");
  }
  libdeflate_free_compressor(compressor);
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < contents.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back(std::move(contents[i]));
  }
  return zuzudid::service::classicPdf(objects);
}

std::string envelopeOf(const std::string& bytes) {
  return zuzudid::TBase64ZipUtils::arquivoStreamToBase64Zipado(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

void prepareServer(e2e::ServerProcess& server, const fs::path& work) {
  e2e::writeFile(work / "pfx-password", "1234\n");
  const auto r = server.certs({"import", "--machine", (fs::path(ZUZUDID_TEST_DATA) / "certs" / "ecnpj.pfx").string(),
                               "--password-file", (work / "pfx-password").string()});
  if (r.status != 0) throw std::runtime_error("import failed: " + r.out + r.err);
}

struct RoundTrips {
  double callsPerSecond = 0, p50 = 0, p99 = 0;
  double cpuPerCall = 0;  // the server's processor time per timed call, ms
  long idleRssKiB = 0;    // after start, before the first call
  long peakRssKiB = 0;
  int calls = 0;
};

// User + system time of a whole process (its ended threads included), ms.
double processCpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name may hold spaces: the fields are counted from its closing parenthesis
  // (state is field 3, utime 14, stime 15).
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  if (!fields) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Extra certificates (no keys) in the machine store beside the signing one: a store of many
// certificates must cost a signature no more than a store of one.
void addOtherCertificates(e2e::ServerProcess& server, const fs::path& work, int count) {
  const fs::path dir = work / "others";
  fs::create_directories(dir);
  const fs::path key = dir / "key.pem";
  if (e2e::runProgram({"openssl", "genrsa", "-out", key.string(), "2048"}).status != 0)
    throw std::runtime_error("openssl genrsa failed");
  for (int i = 0; i < count; ++i) {
    const fs::path cert = dir / ("outro-" + std::to_string(i) + ".pem");
    const auto made = e2e::runProgram({"openssl", "req", "-x509", "-new", "-key", key.string(), "-days", "365", "-subj",
                                       "/CN=OUTRA EMPRESA " + std::to_string(i) + " LTDA", "-out", cert.string()});
    if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
    const auto r = server.certs({"import", "--machine", cert.string(), "--cert-only"});
    if (r.status != 0) throw std::runtime_error("import failed: " + r.out + r.err);
  }
}

RoundTrips roundTrips(const fs::path& work, const std::string& envelope, int clients, int totalCalls,
                      int otherCertificates = 0) {
  e2e::ServerProcess server(work / "server", ZUZUDID_BIN_DIR);
  prepareServer(server, work);
  if (otherCertificates > 0) addOtherCertificates(server, work, otherCertificates);
  server.start();
  const long idle = rssKiB(server.pid());

  const int perClient = std::max(1, totalCalls / clients);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::latch warmedUp(clients + 1), go(1);
  std::mutex lock;
  std::string failure;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::unique_ptr<dsc::Connection> connection;
      // The caller's values are made before the clock starts: copying the envelope into them is
      // the caller's cost, not the server's.
      const std::vector<dsc::InValue> inputs{std::string("Contrato"), envelope, kLine};
      auto once = [&] { return connection->call("TZuzuDIDMetodos.AssinarPDF", inputs).string(dsc::kReturn); };
      try {
        connection = std::make_unique<dsc::Connection>(dsc::ConnectOptions{"127.0.0.1", server.port()});
        once();
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(lock);
        failure = e.what();
      }
      warmedUp.count_down();
      go.wait();
      if (!connection) return;
      try {
        for (int i = 0; i < perClient; ++i) {
          const auto start = Clock::now();
          const std::string answer = once();
          latencies[static_cast<std::size_t>(c)].push_back(ms(Clock::now() - start));
          if (answer.size() < envelope.size()) throw std::runtime_error("short answer");
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(lock);
        failure = e.what();
      }
    });
  }
  warmedUp.arrive_and_wait();
  const double cpuBefore = processCpuMs(server.pid());
  const auto start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  const double wall = ms(Clock::now() - start);
  const double cpu = processCpuMs(server.pid()) - cpuBefore;
  if (!failure.empty()) throw std::runtime_error("a call failed: " + failure + "\n" + server.output());

  RoundTrips r;
  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  r.calls = static_cast<int>(all.size());
  r.cpuPerCall = all.empty() ? 0 : cpu / static_cast<double>(all.size());
  r.callsPerSecond = all.size() / (wall / 1000.0);
  r.p50 = percentile(all, 50);
  r.p99 = percentile(all, 99);
  r.idleRssKiB = idle;
  r.peakRssKiB = peakRssKiB(server.pid());
  const int status = server.stop();
  if (status != 0) throw std::runtime_error("server ended with status " + std::to_string(status));
  return r;
}

// Hostile envelopes, four calls at once: entries that inflate to the bound or past it, or whose
// header lies about their size. Reported: what the calls got back and the server's peak
// resident memory above its idle size, which must stay far below what the entries claim.
void bombs(const fs::path& work, std::uint64_t bound) {
  namespace text = zuzudid::text;
  const auto patchedSize = [](std::string envelope, std::uint32_t claimed) {
    std::vector<unsigned char> zip = text::base64DecodeLenient(envelope);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) zip.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
    };
    const std::uint32_t csize =
        zip[18] | (zip[19] << 8) | (zip[20] << 16) | (static_cast<std::uint32_t>(zip[21]) << 24);
    put32(22, claimed);               // local header: uncompressed size
    put32(37 + csize + 24, claimed);  // central directory record: the same
    return text::base64Encode(zip, text::Base64Layout::lines76CrLf);
  };
  const auto zeros = [](std::uint64_t n) {
    const std::vector<unsigned char> bytes(static_cast<std::size_t>(n), 0);
    return zuzudid::TBase64ZipUtils::arquivoStreamToBase64Zipado(bytes);
  };
  struct Case {
    std::string what;
    std::string envelope;
  };
  const std::string atBound = zeros(bound);
  std::vector<Case> cases;
  cases.push_back({"inflates to the bound", atBound});
  cases.push_back({"one byte past the bound", zeros(bound + 1)});
  cases.push_back({"declares 1 MiB, inflates to the bound", patchedSize(atBound, 1u << 20)});
  cases.push_back({"declares the bound, holds 1 MiB", patchedSize(zeros(1u << 20), static_cast<std::uint32_t>(bound))});

  std::printf("\nHostile envelopes, 4 calls at once (MAX_INFLATED_BYTES %llu MiB)\n",
              static_cast<unsigned long long>(bound >> 20));
  std::printf("%-40s %10s %10s %12s %12s  %s\n", "envelope", "text KiB", "wall ms", "idle MiB", "peak MiB",
              "answer of the first call");
  for (const Case& c : cases) {
    e2e::ServerProcess server(work / "server", ZUZUDID_BIN_DIR);
    prepareServer(server, work);
    server.env()["ZUZUDID_MAX_INFLATED_BYTES"] = std::to_string(bound);
    server.start();
    const long idle = rssKiB(server.pid());
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        try {
          dsc::Connection connection(dsc::ConnectOptions{"127.0.0.1", server.port()});
          const std::string back =
              connection.call("TZuzuDIDMetodos.AssinarPDF", {std::string("Contrato"), c.envelope, kLine})
                  .string(dsc::kReturn);
          answers[static_cast<std::size_t>(i)] = "signed, " + std::to_string(back.size()) + " characters";
        } catch (const std::exception& e) {
          answers[static_cast<std::size_t>(i)] = e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    const double wall = ms(Clock::now() - start);
    std::string first = answers[0].substr(0, 110);
    std::printf("%-40s %10.0f %10.0f %12.1f %12.1f  %s\n", c.what.c_str(), c.envelope.size() / 1024.0, wall,
                idle / 1024.0, peakRssKiB(server.pid()) / 1024.0, first.c_str());
    std::fflush(stdout);
    server.stop();
  }
}

// The client tool signing each document through a server: its wall time and its own peak
// resident memory (from wait4), against the document's size.
void clientTool(const fs::path& work, const std::vector<std::pair<std::string, std::string>>& documents) {
  e2e::ServerProcess server(work / "server", ZUZUDID_BIN_DIR);
  prepareServer(server, work);
  server.start();
  std::printf("\nzuzudid-client sign (one call, its own process): wall time and peak memory\n");
  std::printf("%-22s %10s %12s %12s\n", "document", "wall ms", "peak MiB", "peak/doc");
  for (const auto& [label, bytes] : documents) {
    const fs::path in = work / "client-in.pdf", out = work / "client-out.pdf";
    e2e::writeFile(in, bytes);
    const std::string program = std::string(ZUZUDID_BIN_DIR) + "/zuzudid-client";
    // The tool runs under a small Python process that reports its peak: a process started
    // straight from this one would count this process's memory as its own (the kernel keeps the
    // peak of the memory a process had before exec).
    const fs::path report = work / "client-peak.txt";
    const std::vector<std::string> argv{
        "/usr/bin/python3",
        "-c",
        "import resource, subprocess, sys\n"
        "status = subprocess.run(sys.argv[2:]).returncode\n"
        "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
        "sys.exit(status)\n",
        report.string(),
        program,
        "--port",
        std::to_string(server.port()),
        "sign",
        in.string(),
        out.string(),
        "--name",
        "Contrato",
        "--line",
        kLine,
        "--quiet"};
    const auto start = Clock::now();
    const e2e::RunResult run = e2e::runProgram(argv);
    const double wall = ms(Clock::now() - start);
    if (run.status != 0) throw std::runtime_error("zuzudid-client failed: " + run.out + run.err);
    const double peakMiB = std::stod(e2e::readFile(report)) / 1024.0;
    std::printf("%-22s %10.1f %12.1f %11.2fx\n", label.c_str(), wall, peakMiB,
                peakMiB / (static_cast<double>(bytes.size()) / (1024.0 * 1024.0)));
    std::fflush(stdout);
  }
  server.stop();
}

struct Breakdown {
  double unpack = 0, writeT0 = 0, job = 0, signature = 0, pack = 0;
  double envelope() const { return unpack + pack; }
  double pdf() const { return job - signature; }
  double total() const { return unpack + writeT0 + job + pack; }
};

// One call's pieces in this process: what AssinarPDF does, step by step.
Breakdown breakdown(const fs::path& work, const std::string& document, const std::string& envelope, int runs) {
  const fs::path temp = work / "inprocess-temp";
  fs::create_directories(temp);
  zuzudid::remote::SigningContext context;
  context.tempFolder = temp.string() + "/";
  context.maxPfxBytes = 1024 * 1024;
  cs::CertificateStore store = cs::CertificateStore::open(cs::StoreLocation::LocalMachine);
  const cs::CertificatePtr cert = store.findBySubject("EMPRESA EXEMPLO LTDA");
  if (!cert) throw std::runtime_error("no certificate in " + (work / "server" / "machine").string());

  std::vector<double> unpack, writeT0, job, signature, pack;
  for (int run = 0; run < runs; ++run) {
    auto t = Clock::now();
    const auto bytes = zuzudid::TBase64ZipUtils::arquivoBase64ZipadoToStream(envelope);
    unpack.push_back(ms(Clock::now() - t));

    const std::string t0 = context.tempFolder + "T0-" + std::to_string(run) + ".tmp";
    t = Clock::now();
    {
      std::ofstream out(t0, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    writeT0.push_back(ms(Clock::now() - t));

    std::vector<std::string> temps{t0};
    t = Clock::now();
    const std::string last = zuzudid::remote::AssinarPDFComCertificados("Contrato", t0, {kLine}, temps, context);
    job.push_back(ms(Clock::now() - t));

    t = Clock::now();
    const std::string answer = zuzudid::TBase64ZipUtils::arquivoToBase64Zipado(last);
    pack.push_back(ms(Clock::now() - t));
    for (const auto& f : temps) fs::remove(f);
    if (answer.size() < envelope.size()) throw std::runtime_error("short answer in process");

    const cs::ByteView content(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
    t = Clock::now();
    const cs::Bytes value = cs::signDetached(*cert, std::span<const cs::ByteView>(&content, 1));
    signature.push_back(ms(Clock::now() - t));
    if (value.empty()) throw std::runtime_error("empty signature");
  }
  return {median(unpack), median(writeT0), median(job), median(signature), median(pack)};
}

// Sends bytes once through a loopback TCP connection and reads them on the other side.
void loopbackCopy(const std::string& bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("loopback listener");
  std::thread sender([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });
  const int peer = ::accept(listener, nullptr, nullptr);
  std::vector<char> buffer(1 << 20);
  std::size_t got = 0;
  for (ssize_t n; (n = ::recv(peer, buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
  sender.join();
  ::close(peer);
  ::close(listener);
  if (got != bytes.size()) throw std::runtime_error("loopback copy lost bytes");
}

struct Floor {
  double unpack = 0, sign = 0, pack = 0, loopback = 0;
  double total() const { return unpack + sign + pack + loopback; }
};

// The unavoidable work of one call on this document, with libdeflate and OpenSSL's Base64.
Floor floorOf(const std::string& document, const std::string& envelope, const std::string& answerEnvelope,
              const cs::Certificate& cert, int runs) {
  std::vector<double> unpack, sign, pack, loopback;
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  // The request as bare Base64 of raw deflate, the shape the envelope carries.
  std::vector<unsigned char> deflated(libdeflate_deflate_compress_bound(compressor, document.size()));
  deflated.resize(
      libdeflate_deflate_compress(compressor, document.data(), document.size(), deflated.data(), deflated.size()));
  std::string b64((deflated.size() + 2) / 3 * 4 + 1, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), deflated.data(),
                                                      static_cast<int>(deflated.size()))));
  for (int run = 0; run < runs; ++run) {
    auto t = Clock::now();
    {
      std::vector<unsigned char> raw(b64.size() / 4 * 3);
      const int n =
          EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
      std::vector<unsigned char> out(document.size());
      std::size_t produced = 0;
      // EVP_DecodeBlock keeps the padding's zero bytes: the deflate stream ends before them.
      if (n < 0 || libdeflate_deflate_decompress_ex(decompressor, raw.data(), static_cast<std::size_t>(n), out.data(),
                                                    out.size(), nullptr, &produced) != LIBDEFLATE_SUCCESS)
        throw std::runtime_error("floor: inflate");
    }
    unpack.push_back(ms(Clock::now() - t));

    t = Clock::now();
    {
      std::string copy(document);
      unsigned char digest[32];
      unsigned length = 0;
      EVP_Digest(copy.data(), copy.size(), digest, &length, EVP_sha256(), nullptr);
      const cs::Bytes value = cs::signHash(cert, cs::DigestAlgorithm::SHA256, cs::ByteView(digest, length));
      if (value.empty()) throw std::runtime_error("floor: signature");
    }
    sign.push_back(ms(Clock::now() - t));

    t = Clock::now();
    {
      std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor, document.size()));
      const std::size_t n =
          libdeflate_deflate_compress(compressor, document.data(), document.size(), out.data(), out.size());
      std::string text((n + 2) / 3 * 4 + 1, '\0');
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), out.data(), static_cast<int>(n));
    }
    pack.push_back(ms(Clock::now() - t));

    t = Clock::now();
    loopbackCopy(envelope);
    loopbackCopy(answerEnvelope);
    loopback.push_back(ms(Clock::now() - t));
  }
  libdeflate_free_compressor(compressor);
  libdeflate_free_decompressor(decompressor);
  return {median(unpack), median(sign), median(pack), median(loopback)};
}

// Signing alone against its floor: the signing job on a document already on disk next to
// what it cannot avoid: reading the document from its file and writing the signed one (through
// the page cache, 1 MiB pieces, as the PDF benchmark's floor), SHA-256 over it and one RSA
// signature. The same without the files (an in-memory copy) is given beside it.
struct SigningVsFloor {
  double job = 0, floor = 0, memoryFloor = 0;
};

void copyFile(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) throw std::runtime_error("floor: cannot open " + from.string() + " or " + to.string());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got <= 0) break;
    if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) throw std::runtime_error("floor: write");
  }
  ::close(in);
  ::close(out);
}

SigningVsFloor signingVsFloor(const fs::path& work, const std::string& document, const cs::Certificate& cert,
                              int runs) {
  const fs::path temp = work / "signing-temp";
  fs::create_directories(temp);
  zuzudid::remote::SigningContext context;
  context.tempFolder = temp.string() + "/";
  context.maxPfxBytes = 1024 * 1024;
  const std::string t0 = context.tempFolder + "T0.tmp";
  e2e::writeFile(t0, document);
  const fs::path copied = temp / "floor-copy.tmp";
  auto hashAndSign = [&](const std::string& bytes) {
    unsigned char digest[32];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    cs::signHash(cert, cs::DigestAlgorithm::SHA256, cs::ByteView(digest, length));
  };
  std::vector<double> job, floor, memoryFloor;
  for (int run = 0; run < runs + 1; ++run) {  // the first run warms up
    std::vector<std::string> temps;
    auto t = Clock::now();
    zuzudid::remote::AssinarPDFComCertificados("Contrato", t0, {kLine}, temps, context);
    const double j = ms(Clock::now() - t);
    for (const auto& f : temps) fs::remove(f);
    t = Clock::now();
    copyFile(t0, copied);
    hashAndSign(document);
    const double f = ms(Clock::now() - t);
    fs::remove(copied);
    t = Clock::now();
    hashAndSign(std::string(document));
    const double m = ms(Clock::now() - t);
    if (run > 0) {
      job.push_back(j);
      floor.push_back(f);
      memoryFloor.push_back(m);
    }
  }
  fs::remove_all(temp);
  return {median(job), median(floor), median(memoryFloor)};
}

// A free loopback port for a listener the server opens itself.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The HTTPS/JSON door (plain HTTP on loopback) signing each document, curl as the client: p50
// wall time of a call and the server's processor time per call, against the signing floor (file
// copy + SHA-256 + RSA, as in the signing-alone table): no envelope on this door.
void httpDoor(const fs::path& work, const std::vector<std::pair<std::string, std::string>>& documents,
              const std::map<int, int>& calls, int runs) {
  e2e::ServerProcess server(work / "server", ZUZUDID_BIN_DIR);
  prepareServer(server, work);
  const std::uint16_t port = freeLoopbackPort();
  server.env()["ZUZUDID_HTTP_ADDRESS"] = "127.0.0.1:" + std::to_string(port);
  server.start();
  const fs::path request = work / "http-request.json";
  e2e::writeFile(request, "{\"field_name\": \"Contrato\", \"lines\": [\"" + kLine + "\"]}");
  std::printf("\nHTTPS/JSON door (plain HTTP on loopback, curl): one call at a time\n");
  std::printf("%-22s %6s %10s %10s %10s %8s %8s\n", "document", "calls", "p50 ms", "cpu ms", "floor ms", "p50/fl",
              "cpu/fl");
  for (const auto& [label, bytes] : documents) {
    const fs::path in = work / "http-in.pdf", out = work / "http-out.pdf";
    e2e::writeFile(in, bytes);
    const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    int count = 8;
    double distance = 1e18;
    for (const auto& [size, n] : calls) {
      if (std::abs(size - mib) < distance) {
        distance = std::abs(size - mib);
        count = n;
      }
    }
    const std::vector<std::string> curl{"curl",
                                        "-s",
                                        "-f",
                                        "-o",
                                        out.string(),
                                        "-F",
                                        "document=@" + in.string() + ";type=application/pdf",
                                        "-F",
                                        "request=<" + request.string() + ";type=application/json",
                                        "http://127.0.0.1:" + std::to_string(port) + "/v1/signatures"};
    if (e2e::runProgram(curl).status != 0) throw std::runtime_error("the door refused the warm-up call");
    std::vector<double> wall;
    const double cpuBefore = processCpuMs(server.pid());
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      const e2e::RunResult r = e2e::runProgram(curl);
      wall.push_back(ms(Clock::now() - start));
      if (r.status != 0) throw std::runtime_error("an HTTP call failed: " + r.err);
    }
    const double cpu = (processCpuMs(server.pid()) - cpuBefore) / count;
    cs::CertificateStore store = cs::CertificateStore::open(cs::StoreLocation::LocalMachine);
    const cs::CertificatePtr cert = store.findBySubject("EMPRESA EXEMPLO LTDA");
    if (!cert) throw std::runtime_error("no certificate for the floor");
    const double floor = signingVsFloor(work, bytes, *cert, runs).floor;
    std::printf("%-22s %6d %10.1f %10.1f %10.1f %7.2fx %7.2fx\n", label.c_str(), count, median(wall), cpu, floor,
                median(wall) / floor, cpu / floor);
    std::fflush(stdout);
  }
  server.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{1, 10, 50}, clients{1, 2, 8};
  std::map<int, int> calls{{1, 64}, {10, 24}, {50, 8}};
  int runs = 5;
  int storeCertificates = 100;
  std::uint64_t bombBound = 1ull << 30;
  fs::path work = fs::path(ZUZUDID_BENCH_WORK) / ("server-" + std::to_string(::getpid()));
  bool signingOnly = false;
  std::vector<std::string> kinds{"images", "text"};
  std::vector<fs::path> realPdfs;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--sizes")
      sizes = parseList(value);
    else if (option == "--clients")
      clients = parseList(value);
    else if (option == "--calls")
      calls = parseCalls(value);
    else if (option == "--runs")
      runs = std::stoi(value);
    else if (option == "--store")
      storeCertificates = std::stoi(value);
    else if (option == "--bomb-mib")
      bombBound = std::stoull(value) << 20;
    else if (option == "--dir")
      work = value;
    else if (option == "--only" && value == "signing")
      signingOnly = true;
    else if (option == "--kinds") {
      kinds.clear();
      std::stringstream list(value);
      for (std::string kind; std::getline(list, kind, ',');) kinds.push_back(kind);
    } else if (option == "--pdf")
      realPdfs.emplace_back(value);
    else {
      std::fprintf(stderr,
                   "usage: server_bench [--sizes 1,10,50] [--clients 1,2,8] [--calls 1:64,10:24,50:8] [--runs 5] "
                   "[--store 100] [--bomb-mib 1024] [--dir DIR] [--only signing] [--kinds images,text] "
                   "[--pdf FILE]...\n"
                   "  --store 0 and --bomb-mib 0 leave out the store and the hostile-envelope cases\n");
      return 2;
    }
  }
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    // The in-process pieces use the same store folder and PDF library as the server.
    cs::StoreConfig config;
    config.machineStore = work / "server" / "machine";
    config.userStore = work / "server" / "user";
    cs::setStoreConfig(config);
    zuzudid::pdf::setLitePDFDirectory(std::string(ZUZUDID_BIN_DIR) + "/");

    // Every kind of document at every size, then the real ones as they are.
    struct Document {
      std::string label;
      std::string bytes, envelope;
    };
    std::vector<Document> documents;
    for (int size : sizes) {
      const std::size_t bytes = static_cast<std::size_t>(size) * 1024 * 1024;
      for (const std::string& kind : kinds) {
        Document d{std::to_string(size) + " MB " + kind, "", ""};
        if (kind == "images")
          d.bytes = e2e::makePdf(2, bytes - 4096, 7);
        else if (kind == "text")
          d.bytes = makeTextPdf(bytes, 7);
        else
          throw std::runtime_error("unknown kind of document '" + kind + "' (images, text)");
        d.envelope = envelopeOf(d.bytes);
        documents.push_back(std::move(d));
      }
    }
    for (const fs::path& file : realPdfs) {
      Document d{"", e2e::readFile(file), ""};
      char label[64];
      std::snprintf(label, sizeof label, "%.1f MB %s", static_cast<double>(d.bytes.size()) / (1024.0 * 1024.0),
                    file.stem().string().substr(0, 16).c_str());
      d.label = label;
      d.envelope = envelopeOf(d.bytes);
      documents.push_back(std::move(d));
    }
    auto callsFor = [&](const Document& d) {
      // The calls of the nearest size asked for.
      const double mib = static_cast<double>(d.bytes.size()) / (1024.0 * 1024.0);
      int best = 16;
      double distance = 1e18;
      for (const auto& [size, count] : calls) {
        if (std::abs(size - mib) < distance) {
          distance = std::abs(size - mib);
          best = count;
        }
      }
      return best;
    };

    std::printf(
        "AssinarPDF round trips (one A1 signature per call, loopback); floor measured in this run\n"
        "(cpu ms: the server process's processor time per call; cpu/fl: that against the floor)\n");
    std::printf("%-22s %-7s %5s %8s %8s %8s %8s %7s %8s %7s %8s %8s %9s\n", "document", "clients", "calls", "calls/s",
                "p50 ms", "p99 ms", "floor ms", "p50/fl", "cpu ms", "cpu/fl", "idle MiB", "peak MiB", "peak-idle");
    std::map<std::string, RoundTrips> single, twoClients;
    for (const Document& d : documents) {
      if (signingOnly) continue;
      for (int c : clients) {
        const RoundTrips r = roundTrips(work, d.envelope, c, callsFor(d));
        if (c == 1) single[d.label] = r;
        // The store folder of the server run holds the certificate the floor signs with.
        cs::CertificateStore store = cs::CertificateStore::open(cs::StoreLocation::LocalMachine);
        const cs::CertificatePtr cert = store.findBySubject("EMPRESA EXEMPLO LTDA");
        if (!cert) throw std::runtime_error("no certificate for the floor");
        const Floor f = floorOf(d.bytes, d.envelope, d.envelope, *cert, runs);
        std::printf("%-22s %-7d %5d %8.2f %8.1f %8.1f %8.1f %6.2fx %8.1f %6.2fx %8.1f %8.1f %9.1f\n", d.label.c_str(),
                    c, r.calls, r.callsPerSecond, r.p50, r.p99, f.total(), r.p50 / f.total(), r.cpuPerCall,
                    r.cpuPerCall / f.total(), r.idleRssKiB / 1024.0, r.peakRssKiB / 1024.0,
                    (r.peakRssKiB - r.idleRssKiB) / 1024.0);
        if (c == 2 && single.count(d.label))
          std::printf("%-22s 2 clients: %.2fx the calls/s of one\n", "",
                      r.callsPerSecond / single[d.label].callsPerSecond);
        if (c == 8 && twoClients.count(d.label))
          std::printf("%-22s 8 clients: %.2fx the calls/s of two\n", "",
                      r.callsPerSecond / twoClients[d.label].callsPerSecond);
        if (c == 2) twoClients[d.label] = r;
        if (c == clients.back()) {
          std::printf("%-22s floor: unpack %.1f + copy/SHA-256/RSA %.1f + pack %.1f + loopback %.1f ms\n", "", f.unpack,
                      f.sign, f.pack, f.loopback);
        }
        std::fflush(stdout);
      }
    }
    if (signingOnly) {
      // The store the signing job reads, as a server run leaves it.
      e2e::ServerProcess server(work / "server", ZUZUDID_BIN_DIR);
      prepareServer(server, work);
      storeCertificates = 0;
      bombBound = 0;
    }
    if (storeCertificates > 0) {
      // A 100 KB document, where the fixed cost of finding the key shows most.
      const std::string envelope = envelopeOf(e2e::makePdf(2, 100 * 1024, 9));
      std::printf("\nStore size: AssinarPDF of 100 KB, 1 client, the signing certificate alone or beside %d others\n",
                  storeCertificates);
      std::printf("%-22s %10s %10s %10s\n", "store", "calls/s", "p50 ms", "p99 ms");
      const RoundTrips one = roundTrips(work, envelope, 1, 48);
      const RoundTrips many = roundTrips(work, envelope, 1, 48, storeCertificates);
      std::printf("%-22s %10.2f %10.1f %10.1f\n", "1 certificate", one.callsPerSecond, one.p50, one.p99);
      std::printf("%-22s %10.2f %10.1f %10.1f\n", (std::to_string(storeCertificates + 1) + " certificates").c_str(),
                  many.callsPerSecond, many.p50, many.p99);
      std::printf("%-22s p50 ratio %.2fx\n", "", many.p50 / one.p50);
      std::fflush(stdout);
      // The next cases start from a store with the signing certificate alone.
    }
    if (bombBound > 0) bombs(work, bombBound);

    std::printf(
        "\nSigning alone (the signing job on a document on disk) against file copy + SHA-256 + RSA, median ms\n"
        "(in memory: the same floor with an in-memory copy instead of the files)\n");
    std::printf("%-22s %10s %10s %8s %10s %8s\n", "document", "signing", "floor", "ratio", "in memory", "ratio");
    for (const Document& d : documents) {
      cs::CertificateStore store = cs::CertificateStore::open(cs::StoreLocation::LocalMachine);
      const cs::CertificatePtr cert = store.findBySubject("EMPRESA EXEMPLO LTDA");
      const SigningVsFloor v = signingVsFloor(work, d.bytes, *cert, runs);
      std::printf("%-22s %10.2f %10.2f %7.2fx %10.2f %7.2fx\n", d.label.c_str(), v.job, v.floor, v.job / v.floor,
                  v.memoryFloor, v.job / v.memoryFloor);
    }

    if (signingOnly) {
      fs::remove_all(work);
      return 0;
    }
    {
      std::vector<std::pair<std::string, std::string>> forTheTool;
      for (const Document& d : documents) forTheTool.emplace_back(d.label, d.bytes);
      clientTool(work, forTheTool);
      httpDoor(work, forTheTool, calls, runs);
    }
    std::printf("\nOne call's pieces in process (median of %d runs, ms) and their share of the 1-client p50\n", runs);
    std::printf("%-22s %10s %10s %10s %10s %10s %12s\n", "document", "envelope", "temp file", "PDF", "signature", "sum",
                "transport+");
    for (const Document& d : documents) {
      // The store folder of the last server run still holds the certificate.
      const Breakdown b = breakdown(work, d.bytes, d.envelope, runs);
      const double rt = single.count(d.label) ? single[d.label].p50 : b.total();
      auto pct = [&](double v) { return 100.0 * v / rt; };
      std::printf("%-22s %10.1f %10.1f %10.1f %10.1f %10.1f %12.1f\n", d.label.c_str(), b.envelope(), b.writeT0,
                  b.pdf(), b.signature, b.total(), rt - b.total());
      std::printf("%-22s %9.0f%% %9.0f%% %9.0f%% %9.0f%% %9.0f%% %11.0f%%\n", "", pct(b.envelope()), pct(b.writeT0),
                  pct(b.pdf()), pct(b.signature), pct(b.total()), pct(rt - b.total()));
      std::printf("%-22s (envelope: unpack %.1f + pack %.1f)\n", "", b.unpack, b.pack);
    }
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
