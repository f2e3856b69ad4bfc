// The zuzudid-client command line.
#include "client_tool.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "certificates/core/certificate_errors.h"
#include "certificates/core/password_codec.h"
#include "datasnap/client/client.h"
#include "datasnap/errors.h"
#include "envelope/arriving_envelope.h"
#include "envelope/envelope.h"
#include "settings/settings.h"
#include "support/build_info.h"

namespace zuzudid::client_tool {

namespace {
namespace ds = zuzudid::datasnap;
namespace dsc = zuzudid::datasnap::client;

// Every remote method name gets this class prefix before it is sent.
constexpr const char* kClass = "TZuzuDIDMetodos.";

// These are the defaults, overridden by --host, --port and --timeout.
struct Target {
  std::string host = "127.0.0.1";
  std::uint16_t port = 19541;
  unsigned timeoutSeconds = 300;
};

// A ProtocolError while the session opens becomes a ToolError naming the host, the port and the
// two server settings that make a server close at once.
std::unique_ptr<dsc::Connection> connect(const Target& target) {
  dsc::ConnectOptions options;
  options.host = target.host;
  options.port = target.port;
  // The timeout bounds each read of an answer, including the long wait for the signed document.
  options.readTimeout = std::chrono::seconds(target.timeoutSeconds);
  try {
    return std::make_unique<dsc::Connection>(std::move(options));
  } catch (const ds::ProtocolError& e) {
    // A server that closes at once has refused this machine's address: either it is outside
    // the allowed networks, or the address already holds as many connections as it may.
    throw ToolError("The server at " + target.host + " port " + std::to_string(target.port) +
                    " ended the session before it began (" + e.what() +
                    "). Either this machine's address is not in the server's ALLOWED_NETWORKS, or it already "
                    "holds as many connections as the server allows one address (MAX_CONNECTIONS_PER_ADDRESS).");
  }
}

// Returns only the kReturn value as text; list and info need nothing more.
std::string call(dsc::Connection& connection, const std::string& method, const std::vector<dsc::InValue>& inputs) {
  return connection.call(kClass + method, inputs).string(dsc::kReturn);
}

// The password codec under the PASSWORD_KEY setting, as the server reads it.
void encodeSecret(const Secret& plain, Secret& encoded) {
  // The key comes from the current settings, and the encoded text is what the server receives in
  // place of the plain secret.
  encoded.assign(certificates::CriptografarSenha(plain.value(), true, currentSettings().passwordKey));
}

// The server's list text is printed as it came, with no newline added.
int list(const Target& target, std::ostream& out) {
  auto connection = connect(target);
  out << call(*connection, "GetListaCertificadosServidor", {});
  return kExitOk;
}

// method selects the server's search. An empty answer means no match and yields kExitNegative
// rather than a failure.
int info(const Target& target, const std::string& method, const std::string& name, std::ostream& out,
         std::ostream& err) {
  auto connection = connect(target);
  const std::string line = call(*connection, method, {name});
  if (line.empty()) {
    err << "No certificate on the server has \"" << name << "\" in its subject name.\n";
    return kExitNegative;
  }
  out << line << "\n";
  return kExitOk;
}

int validatePin(const Target& target, const std::string& serial, const std::string& pinFile, std::ostream& out,
                std::ostream& err) {
  // The PIN comes from pinFile when one was given; otherwise it is asked for on the terminal, with
  // the prompt on err.
  Secret pin;
  if (!pinFile.empty())
    readSecretFile(pinFile, pin);
  else
    readSecretFromTerminal("PIN of the certificate " + serial + ": ", err, pin);
  Secret encoded;
  encodeSecret(pin, encoded);

  auto connection = connect(target);
  dsc::Result result = connection->call(std::string(kClass) + "ValidarSenhaCertificado", {serial, encoded.value()});
  // The result carries both a boolean and the prMensagemErro text; a message beside an accepted
  // PIN is still shown on err.
  const bool accepted = result.boolean(dsc::kReturn);
  const std::string message = result.string("prMensagemErro");
  if (accepted) {
    out << "PIN accepted.\n";
    if (!message.empty()) err << message << "\n";
    return kExitOk;
  }
  if (!message.empty())
    err << message << "\n";
  else
    err << "PIN not accepted: the server has no A3 certificate with serial number " << serial << ".\n";
  return kExitNegative;
}

// These are the sign subcommand's options, filled in by CLI11 during parse.
struct SignRequest {
  std::string input, output, name, linesFile, pfxPasswordFile;
  std::vector<std::string> lines;
  bool quiet = false;
};

// Progress on stderr only where someone watches it, and only when it takes a while to watch.
bool showsProgress(const SignRequest& request) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(request.input, ec);
  // A file_size error sets ec and only turns progress off; it is not reported here.
  return !request.quiet && ::isatty(STDERR_FILENO) == 1 && !ec && size >= kProgressFromBytes;
}

int sign(const Target& target, const SignRequest& request, std::ostream& out, std::ostream& err) {
  const std::filesystem::path linesFile = request.linesFile;
  // A null pointer tells collectLines to use only the --line values.
  std::vector<std::string> lines = collectLines(request.lines, request.linesFile.empty() ? nullptr : &linesFile);
  if (!request.pfxPasswordFile.empty()) {
    Secret password, encoded;
    readSecretFile(request.pfxPasswordFile, password);
    encodeSecret(password, encoded);
    // Zero filled lines means the password file was read for nothing, which is only noted, not
    // treated as an error.
    if (fillPfxPasswords(lines, encoded.value()) == 0)
      err << "Note: no PFX line leaves its password field empty; --pfx-password-file was not used.\n";
  }
  TransferProgress progress(err, showsProgress(request));
  // The input is wrapped as the envelope text sent in the call, with progress following its
  // sending.
  const std::shared_ptr<const ds::StreamedText> envelope = fileEnvelopeText(request.input, progress);

  envelope::ArrivingEnvelope answer;
  {
    auto connection = connect(target);
    dsc::Result result =
        connection->call(std::string(kClass) + "AssinarPDF", {request.name, envelope, joinLines(lines)});
    // Each part of the answer is added to the envelope, then progress is reported with the text
    // size received so far.
    result.stream(dsc::kReturn, [&](std::string_view part) {
      answer.add(part);
      progress.receiving(answer.textSize());
    });
  }
  progress.finish();
  // Per the OUT help text, OUT is replaced only when signing succeeds; commit runs only after the
  // whole entry has been written.
  ReplacingFile document(request.output);
  answer.entryTo([&](const unsigned char* data, std::size_t size) { document.write(data, size); });
  document.commit();
  // The count is of the collected lines, including any whose password was filled in above.
  out << request.output << ": signed with " << lines.size()
      << (lines.size() == 1 ? " certificate line.\n" : " certificate lines.\n");
  return kExitOk;
}
}  // namespace

int runClient(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "Client of the zuzudid signing server: lists and describes the server's certificates, "
      "checks an A3 PIN and signs PDF documents.",
      "zuzudid-client"};
  // Exactly one subcommand must be given, so exactly one parsed() check below can succeed.
  app.require_subcommand(1);
  app.set_version_flag("--version", support::versionLine("zuzudid-client"), "print the version and the build's commit");
  Target target;
  app.add_option("--host", target.host, "server address")->capture_default_str();
  // The range rejects port 0 at parse time.
  app.add_option("--port", target.port, "server port")->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_option("--timeout", target.timeoutSeconds,
                 "seconds to wait for each answer of the server, the signing included")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));

  CLI::App* listCmd = app.add_subcommand("list", "List the certificates installed on the server");

  // info and info-first share name, since only one of them can be parsed.
  std::string name;
  CLI::App* infoCmd = app.add_subcommand(
      "info", "Describe the certificate whose subject name contains NAME (the machine store's last match first)");
  infoCmd->add_option("NAME", name, "text the subject name must contain (case-sensitive)")->required();
  CLI::App* infoFirstCmd =
      app.add_subcommand("info-first", "Describe the first certificate whose subject name contains NAME");
  infoFirstCmd->add_option("NAME", name, "text the subject name must contain (case-sensitive)")->required();

  std::string serial, pinFile;
  CLI::App* pinCmd = app.add_subcommand("validate-pin", "Check the PIN of an A3 certificate on the server");
  pinCmd->add_option("SERIAL", serial, "serial number as the list shows it")->required();
  pinCmd->add_option("--pin-file", pinFile, "file whose first line is the PIN (default: ask on the terminal)");

  SignRequest request;
  CLI::App* signCmd = app.add_subcommand("sign", "Sign IN with the certificates of the lines and write OUT");
  signCmd->add_option("IN", request.input, "PDF document to sign")->required();
  signCmd->add_option("OUT", request.output, "signed document (replaced only when signing succeeds)")->required();
  signCmd->add_option("--name", request.name, "base of the signature field names: NAME (1), NAME (2), ...")->required();
  signCmd
      ->add_option("--line", request.lines,
                   "one signature: page;left;top;right;bottom;store;kind;subject or PFX path;password "
                   "(repeatable, applied in order)")
      ->allow_extra_args(false);
  signCmd->add_option("--lines-file", request.linesFile, "file with one certificate line per line");
  signCmd->add_option("--pfx-password-file", request.pfxPasswordFile,
                      "file whose first line is the password of the PFX lines that leave their 9th field, the "
                      "password, empty");
  signCmd->add_flag("--quiet", request.quiet, "show no progress, even for a large document on a terminal");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the parse error; its 0 for help and version maps to
    // kExitOk, and any other code to kExitUsage.
    int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitUsage;
  }

  try {
    if (listCmd->parsed()) return list(target, out);
    if (infoCmd->parsed()) return info(target, "GetInfoCertificadoPorNome", name, out, err);
    if (infoFirstCmd->parsed()) return info(target, "GetInfoPrimeiroCertificadoPorNome", name, out, err);
    if (pinCmd->parsed()) return validatePin(target, serial, pinFile, out, err);
    if (signCmd->parsed()) return sign(target, request, out, err);
  } catch (const dsc::RemoteError& e) {
    // The server's own text, as it came.
    err << e.what() << "\n";
    return kExitFailure;
  } catch (const ds::ProtocolError& e) {
    err << "The server's answer could not be read: " << e.what() << "\n";
    return kExitFailure;
  } catch (const std::system_error& e) {
    err << "Cannot reach the server: " << e.what() << "\n";
    return kExitFailure;
  } catch (const ToolError& e) {
    err << e.what() << "\n";
    return kExitFailure;
  } catch (const EFOpenError& e) {
    err << e.what() << "\n";
    return kExitFailure;
  } catch (const EZipException& e) {
    err << "The server's answer is not a valid envelope: " << e.what() << "\n";
    return kExitFailure;
  } catch (const SettingsError& e) {
    err << e.what() << "\n";
    return kExitFailure;
  } catch (const certificates::ExceptionCertificadoZEQ& e) {
    err << e.what() << "\n";
    return kExitFailure;
  } catch (const std::invalid_argument& e) {
    err << e.what() << "\n";
    return kExitFailure;
  }
  // Reached only when none of the subcommands above reports parsed.
  return kExitUsage;
}

}  // namespace zuzudid::client_tool
