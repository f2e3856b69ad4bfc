/*
 * Builds a throwaway two-level PKI in a scratch folder with openssl command lines, and runs two
 * copies of one python3 HTTP server on loopback. One copy serves the DER CRLs and issuer
 * certificates under www/ to GET; the other answers POSTed OCSP requests through openssl ocsp. The
 * constructor's order matters: ports are picked first because the extension files embed their
 * URLs, then keys and certificates are issued, then index files and CRLs are made, then the
 * servers start, and last the "tsa" entity is registered with the shared LocalTsa. The two stored
 * pids let stopResponder and startResponder toggle only the OCSP server, and let the destructor
 * terminate both.
 */
#include "pades/long_term_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "common/child_process.h"
#include "common/test_common.h"
#include "pades/local_tsa.h"

namespace zuzudid::testtsa {
namespace {

namespace fs = std::filesystem;
using testcommon::writeFile;

// Wraps s in single quotes for /bin/sh, turning each embedded quote into '\'' (close, escaped
// quote, reopen), so a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string mustRun(const std::string& command) {
  // The subshell with 2>&1 merges stderr into the captured output, so both the returned text and
  // the exception message show everything the command printed; any nonzero status throws.
  const testcommon::CommandResult r = testcommon::runCommand({"/bin/sh", "-c", "(" + command + ") 2>&1"}, 60);
  if (r.status != 0) throw std::runtime_error("test PKI: " + command + "\n" + r.output);
  return r.output;
}

// A loopback port free at this moment.
int freePort() {
  // Binding with port 0 lets the kernel choose a free port, which getsockname reads back; the
  // socket is closed before returning, so another process could still take the port before the
  // server binds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("test PKI: no free port");
  }
  ::close(fd);
  // sin_port is in network byte order, so ntohs gives the number used in URLs and server
  // arguments.
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // A completed connect means something is listening; the socket is closed either way.
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Starts a server in the background (ended by `timeout` after an hour whatever happens) and
// waits until it accepts connections.
int startServer(const std::string& command, const fs::path& log, int port) {
  // The trailing & with echo $! makes the shell print the background job's pid and return at once
  // (output like "12345\n", which stoi reads as 12345); the server's own output goes to the log
  // rather than into mustRun's result.
  const std::string pid = mustRun("timeout 3600 " + command + " > " + quote(log.string()) + " 2>&1 & echo $!");
  if (!testcommon::eventually([&] { return accepts(port); }, std::chrono::seconds(20))) {
    throw std::runtime_error("test PKI: server did not start: " + command);
  }
  return std::stoi(pid);
}

// Sends SIGTERM without waiting for the exit, then zeroes pid, so a later call (the destructor
// after stopResponder) sends nothing.
void stop(int& pid) {
  if (pid > 0) ::kill(pid, SIGTERM);
  pid = 0;
}

// Serves www/ (CRLs, issuers' certificates) to GET, and answers an OCSP request POSTed to it
// with `openssl ocsp` as the intermediate's responder (-index, -rsigner, -CA); loopback only.
const char* kServer = R"PY(
import http.server, socketserver, subprocess, sys, os, tempfile
port, folder = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=os.path.join(folder, 'www'), **kwargs)
    def log_message(self, *args):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        q = tempfile.NamedTemporaryFile(dir=folder, delete=False)
        q.write(body)
        q.close()
        r = q.name + '.resp'
        f = lambda name: os.path.join(folder, name)
        subprocess.run(['openssl', 'ocsp', '-index', f('ac-index.txt'), '-rsigner', f('ac.crt'), '-rkey', f('ac.key'),
                        '-CA', f('ac.crt'), '-reqin', q.name, '-respout', r, '-nmin', '60'],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        answer = open(r, 'rb').read()
        os.unlink(q.name)
        os.unlink(r)
        self.send_response(200)
        self.send_header('Content-Type', 'application/ocsp-response')
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
Server(('127.0.0.1', port), Handler).serve_forever()
)PY";

// A minimal openssl ca configuration used only for -gencrl; INDEX and CRLNUMBER are placeholders
// replaced per authority with absolute paths.
const char* kCaConfig = R"CNF(
[ ca ]
default_ca = ca_default
[ ca_default ]
database = INDEX
crlnumber = CRLNUMBER
default_md = sha256
default_crl_days = 7
unique_subject = no
)CNF";

}  // namespace

LongTermPki::LongTermPki(const std::string& name) {
  folder_ = testcommon::scratchFolder("pki-" + name);
  fs::create_directories(folder_ / "www");
  httpPort_ = freePort();
  ocspPort_ = freePort();
  const std::string http = "http://127.0.0.1:" + std::to_string(httpPort_);
  const std::string d = quote(folder_.string());
  // The intermediate's AIA and CRL distribution point name the root's files on the HTTP server,
  // which is why httpPort_ must be chosen first.
  writeFile(folder_ / "ac.ext",
            "basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "authorityInfoAccess=caIssuers;URI:" +
                http + "/root.crt\ncrlDistributionPoints=URI:" + http + "/root.crl\n");
  // Every end entity names its OCSP address plus the intermediate's certificate and CRL; extra
  // appends the key usage lines.
  const auto entityExt = [&](const std::string& ocsp, const std::string& extra) {
    return "basicConstraints=critical,CA:false\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
           "authorityInfoAccess=OCSP;URI:" +
           ocsp + ",caIssuers;URI:" + http + "/ac.crt\ncrlDistributionPoints=URI:" + http + "/ac.crl\n" + extra;
  };
  const std::string ocsp = "http://127.0.0.1:" + std::to_string(ocspPort_);
  writeFile(folder_ / "signer.ext", entityExt(ocsp, "keyUsage=critical,digitalSignature,nonRepudiation\n"));
  writeFile(folder_ / "revoked.ext", entityExt(ocsp, "keyUsage=critical,digitalSignature,nonRepudiation\n"));
  // Loopback port 1 serves as an OCSP address with no responder behind it, so revocation data for
  // this entity cannot be fetched.
  writeFile(folder_ / "unreachable.ext",
            entityExt("http://127.0.0.1:1", "keyUsage=critical,digitalSignature,nonRepudiation\n"));
  writeFile(folder_ / "tsa.ext", entityExt(ocsp,
                                           "keyUsage=critical,digitalSignature\n"
                                           "extendedKeyUsage=critical,timeStamping\n"));
  // The validity periods shrink down the chain (root 60 days, intermediate 50, entities 40), so
  // each certificate expires before its issuer.
  mustRun("cd " + d +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -days 60 -set_serial 1"
          " -subj '/C=BR/O=Teste LTV/CN=Raiz de Teste LTV' -addext keyUsage=critical,keyCertSign,cRLSign");
  mustRun(
      "cd " + d +
      " && openssl req -newkey rsa:2048 -nodes -keyout ac.key -out ac.csr -subj '/C=BR/O=Teste LTV/CN=AC de Teste LTV'"
      " && openssl x509 -req -in ac.csr -CA root.crt -CAkey root.key -set_serial 0x100 -days 50 -extfile ac.ext"
      " -out ac.crt");
  // Serials are hex strings. Each is used both as -set_serial 0x<serial> and as the serial column
  // of ac-index.txt, which openssl ocsp looks up.
  const std::pair<const char*, const char*> entities[] = {
      {"signer", "1001"}, {"revoked", "1002"}, {"unreachable", "1003"}, {"tsa", "1004"}};
  std::string index;
  for (const auto& [entity, serial] : entities) {
    const std::string e = entity;
    mustRun("cd " + d + " && openssl req -newkey rsa:2048 -nodes -keyout " + e + ".key -out " + e +
            ".csr -subj '/C=BR/O=Teste LTV/CN=" + (e == "tsa" ? std::string("Carimbo de Teste LTV") : "EMPRESA " + e) +
            "' && openssl x509 -req -in " + e + ".csr -CA ac.crt -CAkey ac.key -set_serial 0x" + serial +
            " -days 40 -extfile " + e + ".ext -out " + e + ".crt && openssl pkcs12 -export -in " + e + ".crt -inkey " +
            e + ".key -certfile ac.crt -name " + e + " -out " + e + ".pfx -passout pass:1234");
    const std::string subject =
        "/C=BR/O=Teste LTV/CN=" + (e == "tsa" ? std::string("Carimbo de Teste LTV") : "EMPRESA " + e);
    // Index lines use openssl ca's tab-separated layout: status, expiry, revocation time (empty
    // unless R), serial, file name, subject. Only "revoked" is marked R, so the responder reports
    // it revoked and the others good.
    index += (e == "revoked" ? std::string("R\t301231235959Z\t240101000000Z\t") : std::string("V\t301231235959Z\t\t")) +
             serial + "\tunknown\t" + subject + "\n";
  }
  writeFile(folder_ / "ac-index.txt", index);
  // The root's index lists the intermediate (serial 0100) as valid, so the root's CRL revokes
  // nothing.
  writeFile(folder_ / "root-index.txt", "V\t301231235959Z\t\t0100\tunknown\t/C=BR/O=Teste LTV/CN=AC de Teste LTV\n");
  for (const std::string ca : {"ac", "root"}) {
    std::string config = kCaConfig;
    // The lengths 5 and 9 are those of "INDEX" and "CRLNUMBER"; find replaces the first occurrence
    // of each.
    config.replace(config.find("INDEX"), 5, (folder_ / (ca + "-index.txt")).string());
    config.replace(config.find("CRLNUMBER"), 9, (folder_ / (ca + "-crlnumber")).string());
    writeFile(folder_ / (ca + "-ca.cnf"), config);
    writeFile(folder_ / (ca + "-crlnumber"), "01\n");
    // The PEM CRL and certificate are converted to DER under www/, at the paths the extension URLs
    // name.
    mustRun("cd " + d + " && openssl ca -gencrl -config " + ca + "-ca.cnf -keyfile " + ca + ".key -cert " + ca +
            ".crt -out " + ca + ".crl.pem 2>&1 && openssl crl -in " + ca + ".crl.pem -outform DER -out www/" + ca +
            ".crl && openssl x509 -in " + ca + ".crt -outform DER -out www/" + ca + ".crt");
  }
  // tsa-chain.pem is what the registered authority's tokens carry; chain.pem (intermediate plus
  // root) is for callers verifying CRLs and CMS values.
  mustRun("cd " + d + " && cat tsa.crt ac.crt > tsa-chain.pem && cat ac.crt root.crt > chain.pem");
  writeFile(folder_ / "server.py", kServer);
  httpPid_ = startServer(
      "/usr/bin/python3 " + quote((folder_ / "server.py").string()) + " " + std::to_string(httpPort_) + " " + d,
      folder_ / "http.log", httpPort_);
  startResponder();
  tsaUrl_ =
      LocalTsa::get().addAuthority("ltv-" + name, folder_ / "tsa.crt", folder_ / "tsa.key", folder_ / "tsa-chain.pem");
}

LongTermPki::~LongTermPki() {
  stop(ocspPid_);
  stop(httpPid_);
}

void LongTermPki::startResponder() {
  // Returns early when a responder is already running, since a second server could not bind the
  // same port.
  if (ocspPid_ > 0) return;
  // The same server on a port of its own, so that the responder can stop while the CRLs stay.
  // Its answers say until when they hold (-nmin), so that they can be kept.
  ocspPid_ = startServer("/usr/bin/python3 " + quote((folder_ / "server.py").string()) + " " +
                             std::to_string(ocspPort_) + " " + quote(folder_.string()),
                         folder_ / "ocsp.log", ocspPort_);
}

void LongTermPki::stopResponder() {
  const int port = ocspPort_;
  stop(ocspPid_);
  // Waits up to 10 seconds for the port to refuse connections; the result of eventually is
  // ignored, so a server that still listens does not throw here.
  testcommon::eventually([&] { return !accepts(port); }, std::chrono::seconds(10));
}

}  // namespace zuzudid::testtsa
