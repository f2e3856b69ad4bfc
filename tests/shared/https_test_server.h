/*
 * Runs a throwaway HTTPS server for one test. The constructor fills the given folder in this
 * order: the served folder, the certificates, then the Python script, which it starts before
 * reading the port the script prints. The destructor stops the process. Tests put files under
 * root() with publish, point clients at url() with caFile() as the trusted CA, and read back the
 * request log with requests().
 */
#pragma once
// A local HTTPS server for the tests: a test CA and a server certificate for 127.0.0.1 made
// with the openssl tool, and Python's http.server serving a folder over TLS on a free
// loopback port. "/broken/ondrel/devedav.exe" answers with a body cut short; any other
// "/broken/..." path is served as the path without the prefix. Every request path is appended
// to <root>/../requests.log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shared/program_runner.h"
#include "support/file_descriptor.h"

namespace zuzudid::testing {

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const std::filesystem::path& folder) : folder_(folder) {
    // The served folder is created up front, so the server has a root even before anything is
    // published.
    std::filesystem::create_directories(root());
    makeCertificates();
    std::ofstream(folder_ / "server.py") << R"PY(
import http.server, ssl, sys, os
root, cert, key, log = sys.argv[1:5]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        with open(log, 'a') as f:
            f.write(self.path + '\n')
        if self.path == '/broken/ondrel/devedav.exe':
            self.send_response(200)
            self.send_header('Content-Length', '100000')
            self.end_headers()
            self.wfile.write(b'partial')
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path.startswith('/broken/'):
            self.path = self.path[len('/broken'):]
        super().do_GET()
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";
    int fds[2];
    // The pipe carries the child's first output line, which is the port it bound on the loopback
    // address.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const support::FileDescriptor readEnd(fds[0]);
    support::FileDescriptor writeEnd(fds[1]);
    proc::SpawnOptions options;
    options.outputFd = writeEnd.get();
    int error = 0;
    child_ = proc::spawnProcess(
        {"python3", (folder_ / "server.py").string(), root().string(), (folder_ / "server.pem").string(),
         (folder_ / "server.key").string(), (folder_ / "requests.log").string()},
        options, &error);
    // The parent's copy of the write end is closed so that, if the child exits without printing,
    // read returns 0 instead of blocking for ever.
    writeEnd.reset();
    std::string line;
    char c;
    while (::read(readEnd.get(), &c, 1) == 1 && c != '\n') line += c;
    // A failed spawn, or an empty line from a child that died before printing, is fatal; a line
    // that is not a number would make stoi throw.
    if (!child_.valid() || line.empty()) throw std::runtime_error("the HTTPS test server did not start");
    port_ = std::stoi(line);
  }
  // The server is sent SIGTERM and then waited for, so no server process outlives the object.
  ~HttpsTestServer() {
    if (child_.valid()) {
      ::kill(child_.pid(), SIGTERM);
      child_.wait();
    }
  }
  std::filesystem::path root() const { return folder_ / "www"; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string caFile() const { return (folder_ / "ca.pem").string(); }
  // The server appends one line per GET; a log that does not exist yet reads as an empty string.
  std::string requests() const {
    std::ifstream in(folder_ / "requests.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Files land under root()/ondrel, which the server answers as /ondrel/<name>.
  void publish(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(root() / "ondrel");
    std::ofstream(root() / "ondrel" / name, std::ios::binary) << bytes;
  }

 private:
  // The command runs with folder_ as its working directory, so the relative file names in
  // makeCertificates resolve there; a failure to start or a nonzero exit throws with the captured
  // output.
  void run(const std::vector<std::string>& argv) {
    const auto r = proc::runCapturingOutput(argv, folder_);
    if (!r.started || r.exitCode != 0) throw std::runtime_error("openssl failed: " + r.output);
  }
  void makeCertificates() {
    std::ofstream(folder_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=ZuzuDID Test CA"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
    run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "server.pem", "-days", "2", "-extfile", "ext.cnf"});
  }
  std::filesystem::path folder_;
  proc::ChildProcess child_;
  // Parsed from the line the server printed; it stays 0 only until the constructor completes.
  int port_ = 0;
};

}  // namespace zuzudid::testing
