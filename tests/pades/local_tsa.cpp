/*
 * Runs a local RFC 3161 timestamp authority for tests. The one instance per process uses the
 * openssl command line to create a test root, a timestamping certificate under it, and a second
 * authority under another root, and writes an openssl ts configuration for each. It then starts a
 * small Python HTTP server that answers every POST with openssl ts -reply. The request path picks
 * how the answer is made or spoiled, or selects an authority added by addAuthority, so a test
 * points its signer at url(mode). verifySignatureTimestamp takes the token out of a CMS signature
 * and checks it with openssl ts -verify against the local root or a given CA file.
 */
#include "pades/local_tsa.h"

#include <openssl/cms.h>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/test_common.h"

namespace zuzudid::testtsa {
namespace {

using testcommon::writeFile;

namespace fs = std::filesystem;

// The Python server takes the mode from the path. "slow" waits four seconds before answering, and
// "garbage" returns bytes that are not a response. "nocert" drops a trailing certReq from the
// query, only when the query's length fits a single byte. "other" answers a fresh query for a
// different imprint, "otherca" signs with the other root's authority, and "badsig" flips the last
// bit of the reply. A tsa-named-<mode>.cnf file, when present, overrides the configuration.
// Binding port 0 lets the system pick a port, which is printed first so the parent can read it.
const char* kTsaServer = R"PY(
import http.server, socketserver, subprocess, sys, os, time, tempfile
folder = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        mode = self.path.strip('/')
        if mode == 'slow':
            time.sleep(4)
        if mode == 'garbage':
            answer = b'this is not a timestamp response'
        else:
            q = tempfile.NamedTemporaryFile(dir=folder, delete=False)
            if mode == 'nocert' and body.endswith(b'\x01\x01\xff') and body[1] < 0x80:
                # the same request without certReq: the token comes without its certificate
                body = bytes([0x30, body[1] - 3]) + body[2:-3]
            if mode == 'other':
                # a genuine answer, but for another message imprint
                subprocess.run(['openssl', 'ts', '-query', '-digest', '00' * 32, '-sha256', '-cert',
                                '-out', q.name], check=True)
            else:
                q.write(body)
            q.close()
            r = q.name + '.tsr'
            config = 'tsa-other-ca.cnf' if mode == 'otherca' else 'tsa.cnf'
            if os.path.exists(os.path.join(folder, 'tsa-named-' + mode + '.cnf')):
                config = 'tsa-named-' + mode + '.cnf'
            subprocess.run(['openssl', 'ts', '-reply', '-config', os.path.join(folder, config),
                            '-queryfile', q.name, '-out', r], check=True, stderr=subprocess.DEVNULL)
            answer = open(r, 'rb').read()
            if mode == 'badsig':
                # the last byte of the answer is the last byte of the token's signature value
                answer = answer[:-1] + bytes([answer[-1] ^ 0x01])
            os.unlink(q.name)
            os.unlink(r)
        self.send_response(200)
        self.send_header('Content-Type', 'application/timestamp-reply')
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// FOLDER is replaced with the work folder and SIGNER with a file prefix. With prefix "tsa" it
// becomes tsa.crt, tsa.key and the serial file tsaserial.
const char* kTsaConfig = R"CNF(
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = FOLDER
serial = $dir/SIGNERserial
signer_cert = $dir/SIGNER.crt
certs = $dir/SIGNER.crt
signer_key = $dir/SIGNER.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
)CNF";

// status stays -1 when popen fails or the child did not exit normally.
struct Run {
  int status = -1;
  std::string output;
};

// Standard error is merged into output, so failure messages include the tool's complaints.
Run run(const std::string& command) {
  Run r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Wraps the text in single quotes for sh and writes each quote as '\''. For example, it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void mustRun(const std::string& command) {
  const Run r = run(command);
  if (r.status != 0) throw std::runtime_error("local timestamp authority: " + command + "\n" + r.output);
}

}  // namespace

// Built on first use and shared by every test in the process. The static's destructor stops the
// server when the program exits.
LocalTsa& LocalTsa::get() {
  static LocalTsa instance;
  return instance;
}

LocalTsa::LocalTsa() {
  // The process id in the folder name keeps test processes running at the same time apart.
  folder_ = fs::path(ZUZUDID_TEST_WORK) / ("local-tsa-" + std::to_string(::getpid()));
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  const std::string d = quote(folder_.string());
  mustRun("cd " + d +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 "
          "-subj '/CN=Test TSA Root'");
  writeFile(folder_ / "ext.cnf", "extendedKeyUsage=critical,timeStamping\n");
  mustRun("cd " + d +
          " && openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj '/CN=Test TSA'"
          " && openssl x509 -req -in tsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile ext.cnf"
          " -out tsa.crt");
  // An authority of another root, for TSA_CA_FILE to refuse.
  mustRun("cd " + d +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.crt -days 30 "
          "-subj '/CN=Other TSA Root'"
          " && openssl req -newkey rsa:2048 -nodes -keyout other-tsa.key -out other-tsa.csr -subj '/CN=Other TSA'"
          " && openssl x509 -req -in other-tsa.csr -CA other-ca.crt -CAkey other-ca.key -CAcreateserial -days 30"
          " -extfile ext.cnf -out other-tsa.crt");
  // The default authority and the other root's authority each get a serial file starting at 01 and
  // their own configuration.
  for (const auto& [signer, file] :
       {std::pair<std::string, std::string>{"tsa", "tsa.cnf"}, {"other-tsa", "tsa-other-ca.cnf"}}) {
    writeFile(folder_ / (signer + "serial"), "01\n");
    std::string config = kTsaConfig;
    config.replace(config.find("FOLDER"), 6, folder_.string());
    for (auto at = config.find("SIGNER"); at != std::string::npos; at = config.find("SIGNER", at))
      config.replace(at, 6, signer);
    writeFile(folder_ / file, config);
  }
  writeFile(folder_ / "tsa_server.py", kTsaServer);
  // sh starts the server in the background and prints its pid with $!. The server's stdout, and
  // with it the port, goes to the port file.
  const Run started = run("python3 " + quote((folder_ / "tsa_server.py").string()) + " " + d + " > " +
                          quote((folder_ / "port").string()) + " 2>&1 & echo $!");
  pid_ = std::stoi(started.output);
  // Polls up to 200 times, 50 ms apart, which is about ten seconds for the port to appear.
  for (int i = 0; i < 200 && port_ == 0; ++i) {
    std::ifstream in(folder_ / "port");
    int p = 0;
    if (in >> p)
      port_ = p;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port_ == 0) throw std::runtime_error("local timestamp authority did not start");
}

LocalTsa::~LocalTsa() {
  // pid_ is positive only once the server was launched.
  if (pid_ > 0) run("kill " + std::to_string(pid_));
}

// Writes a configuration that signs with the given certificate and key, ships the given chain, and
// keeps its own serial file. The server then uses it for requests whose path is name, which is the
// URL returned.
std::string LocalTsa::addAuthority(const std::string& name, const fs::path& certificate, const fs::path& key,
                                   const fs::path& chain) {
  std::string config = kTsaConfig;
  config.replace(config.find("FOLDER"), 6, folder_.string());
  // Replaces the whole line that begins with the given key, up to its newline. The key must occur
  // in the template.
  const auto set = [&config](const std::string& line, const std::string& value) {
    const std::size_t at = config.find(line);
    config.replace(at, config.find('\n', at) - at, line + value);
  };
  set("serial = ", (folder_ / (name + "-serial")).string());
  set("signer_cert = ", certificate.string());
  set("certs = ", chain.string());
  set("signer_key = ", key.string());
  writeFile(folder_ / (name + "-serial"), "01\n");
  writeFile(folder_ / ("tsa-named-" + name + ".cnf"), config);
  return url(name);
}

std::string LocalTsa::url(const std::string& mode) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode;
}

// Returns an empty string when the first signer's timestamp token verifies. Otherwise it returns
// "not CMS", "no timestamp token" or openssl's output. An empty caFile means the local root.
std::string verifySignatureTimestamp(const std::string& signatureDer, const fs::path& workFolder,
                                     const fs::path& caFile, const fs::path& untrusted) {
  const auto* p = reinterpret_cast<const unsigned char*>(signatureDer.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signatureDer.size()));
  if (cms == nullptr) return "not CMS";
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  const int at = si == nullptr ? -1 : CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  std::string result = "no timestamp token";
  if (at >= 0) {
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, at), 0);
    // The attribute value's SEQUENCE bytes are the DER of the token, written out for openssl to
    // read.
    const std::string token(reinterpret_cast<const char*>(value->value.sequence->data), value->value.sequence->length);
    writeFile(workFolder / "token.der", token);
    // The token must stamp this signature value: its imprint is the value's SHA-256.
    const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    unsigned char digest[32];
    unsigned len = 0;
    EVP_Digest(sig->data, sig->length, digest, &len, EVP_sha256(), nullptr);
    char hex[65];
    // Each snprintf writes two hex digits and a NUL that the next one overwrites, leaving 64
    // digits in the 65-byte buffer.
    for (unsigned i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    const Run r = run("openssl ts -verify -token_in -in " + quote((workFolder / "token.der").string()) + " -digest " +
                      hex + " -CAfile " + quote((caFile.empty() ? LocalTsa::get().caFile() : caFile).string()) +
                      (untrusted.empty() ? std::string() : " -untrusted " + quote(untrusted.string())));
    // Both a zero status and the "Verification: OK" line are required.
    result = r.status == 0 && r.output.find("Verification: OK") != std::string::npos ? "" : r.output;
  }
  CMS_ContentInfo_free(cms);
  return result;
}

}  // namespace zuzudid::testtsa
