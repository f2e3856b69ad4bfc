#include "service/service_host.h"

#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>

#include "certificates/core/pfx_import.h"
#include "datasnap/datasnap.h"
#include "pdf/litepdf_binding.h"
#include "remote/publish.h"
#include "remote/zuzudid_metodos.h"
#include "service/certificate_expiry.h"
#include "service/certificate_views.h"
#include "service/health_report.h"
#include "service/http_door.h"
#include "service/instance_guard.h"
#include "service/metrics_page.h"
#include "service/periodic_task.h"
#include "service/settings_reload.h"
#include "service/status_listener.h"
#include "service/status_page.h"
#include "service/systemd_unit.h"
#include "settings/settings.h"
#include "support/build_info.h"
#include "support/log.h"
#include "support/modules_folder.h"
#include "support/startup.h"
#include "support/temp_sweeper.h"
#include "text/text.h"

namespace zuzudid::service {
namespace {

using support::logMessage;
using support::LogPriority;

void addModuleStartupSteps(support::StartupSequence& startup) {
  support::addSupportStartupSteps(startup);
  startup.add(
      support::StartupStage::LitePDF, "litePDF", [] { pdf::setLitePDFDirectory(""); },
      [] { pdf::setLitePDFDirectory(""); });
  startup.add(
      support::StartupStage::GestaoCertificados, "uGestaoCertificados",
      [] { certificates::SeriesA3Verificados().clear(); }, [] { certificates::SeriesA3Verificados().clear(); });
}

// ServiceStart: the modules folder's OpenSSL folder joins the search path.
void serviceStart() {
  const char* path = std::getenv("PATH");
  ::setenv("PATH", extendedPath(path ? path : "", vPastaModulos()).c_str(), 1);
}

int serve(const Settings& settings) {
  // Signals are taken by sigwait on this thread; every thread started from here inherits the
  // mask, so none of them is interrupted. SIGHUP reloads the settings, the others stop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  serviceStart();
  // One assignment before the first call is served; calls only read it.
  pdf::setLitePDFDirectory(remote::litePDFDirectoryFor(vPastaModulos()));
  // Files that failed calls left in temp/ expire: swept now, after each failed call and hourly.
  support::processTempSweeper().sweep();
  const PeriodicTask hourlyTempSweep(std::chrono::hours(1), [] { support::processTempSweeper().sweep(); });
  // Certificates about to expire, or expired and still in a store, are told now and then daily.
  ExpiryLogWatch expiryWatch;
  const auto logExpiry = [&expiryWatch] {
    for (const std::string& line : expiryWatch.due(surveyCertificates(), std::time(nullptr)))
      logMessage(LogPriority::Warning, "certificate validity: " + line);
  };
  logExpiry();
  const PeriodicTask dailyExpiryLog(std::chrono::hours(24), logExpiry);

  remote::CallObservers observers;
  observers.metrics = std::make_shared<remote::CallMetrics>(remote::zuzuDIDMethodNames());
  observers.audit = std::make_shared<remote::AuditTrail>(settings.auditFile);
  observers.recent = std::make_shared<remote::RecentCalls>();
  // One service for every door: a client's wrong passwords count the same through each.
  const auto signing =
      std::make_shared<remote::SigningService>(std::make_shared<remote::PasswordAttempts>(), observers);
  auto methods = std::make_shared<datasnap::MethodTable>();
  remote::publishZuzuDIDMetodos(*methods, signing);
  auto options = datasnap::ServerOptions::fromSettings(settings);
  datasnap::Server server(methods, options);

  // The pages read the settings in force at each request: a reload may change the stores.
  const auto health = [&server, audit = observers.audit] {
    const Settings& now = currentSettings();
    HealthSources h;
    h.listening = [&server] { return server.stats().accepting; };
    h.machineStore = now.machineStore;
    h.userStore = now.userStore;
    h.tempFolder = vPastaModulos() + "temp/";
    h.litePDFDirectory = pdf::getLitePDFDirectory();
    h.tokens = !now.pkcs11Modules.empty();
    h.warnings = [] { return expiryWarnings(surveyCertificates(), std::time(nullptr)); };
    h.auditFile = audit->file();
    h.auditProblem = [&audit] { return audit->problem(); };
    return checkHealth(h);
  };
  const std::function<std::string()> statusPage = [&server, health, observers] {
    StatusPageFacts facts;
    facts.now = std::time(nullptr);
    facts.version = std::string(support::buildVersion());
    facts.health = health();
    const CertificateSurvey survey = surveyCertificates();
    facts.certificates = certificateViews(survey, facts.now);
    facts.certificateErrors = survey.errors;
    facts.recentCalls = observers.recent->entries();
    const datasnap::Server::Stats stats = server.stats();
    facts.counters = {{"DataSnap connections open", std::to_string(stats.open)},
                      {"DataSnap connections accepted", std::to_string(stats.accepted)},
                      {"calls running", std::to_string(observers.metrics->running())}};
    for (const auto& [name, count] : observers.metrics->callsByDoor())
      facts.counters.emplace_back("calls: " + name, std::to_string(count));
    return statusPageHtml(facts);
  };

  // The monitoring listener comes first: it reports the signing port as not listening until
  // it is, and a METRICS_ADDRESS that cannot be used stops the start before any client is served.
  std::optional<StatusListener> status;
  if (settings.metricsPort != 0) {
    StatusSources sources;
    sources.health = health;
    sources.metrics = [&server, calls = observers.metrics] {
      // One look at the stores serves both the token count and the expiry gauge.
      const CertificateSurvey survey = surveyCertificates();
      std::optional<std::size_t> onTokens;
      if (!currentSettings().pkcs11Modules.empty()) {
        onTokens =
            static_cast<std::size_t>(std::count_if(survey.certificates.begin(), survey.certificates.end(),
                                                   [](const KeyedCertificate& k) { return k.store == "token"; }));
      }
      return metricsPage(*calls, server.stats(), onTokens) + expiryMetrics(survey);
    };
    sources.page = statusPage;
    sources.allowedNetworks = settings.allowedNetworks;
    status.emplace(settings.metricsHost, settings.metricsPort, std::move(sources));
    status->start();
  }
  // The HTTPS door is off unless HTTP_ADDRESS names it; one that cannot start stops the start.
  std::optional<HttpDoor> httpDoor;
  if (settings.httpPort != 0) {
    HttpDoorOptions doorOptions = HttpDoorOptions::fromSettings(settings, vPastaModulos() + "temp/");
    doorOptions.statusPage = statusPage;
    httpDoor.emplace(signing, std::move(doorOptions));
    httpDoor->start();
  }
  server.start();
  sd_notify(0, "READY=1");

  const ReloadTargets reloadTargets{&server, status ? &*status : nullptr, observers.audit.get(),
                                    httpDoor ? &*httpDoor : nullptr};
  int received = 0;
  while (sigwait(&signals, &received) == 0 && received == SIGHUP) {
    sd_notify(0, "RELOADING=1");
    reloadSettings(reloadTargets);
    sd_notify(0, "READY=1");
  }
  sd_notify(0, "STOPPING=1");
  logMessage(LogPriority::Info, std::string("ZuzuDID encerrando (") + strsignal(received) + ")");
  if (httpDoor) httpDoor->stop();
  if (status) status->stop();
  server.stop();
  return 0;
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine c;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string name =
        (arg.size() > 1 && (arg[0] == '/' || arg[0] == '-')) ? text::asciiUpper(arg.substr(1)) : "";
    if (name == "INSTALL")
      c.install = true;
    else if (name == "UNINSTALL")
      c.uninstall = true;
    else if (name == "SILENT")
      c.silent = true;
    else
      c.unknown.push_back(arg);
  }
  return c;
}

std::string extendedPath(const std::string& path, const std::string& modulesFolder) {
  return path + ":" + modulesFolder + "OpenSSL";
}

namespace {

int startAndRun(const CommandLine& commandLine) {
  support::StartupSequence startup;
  addModuleStartupSteps(startup);
  startup.run();

  const Settings* settings = nullptr;
  try {
    settings = &currentSettings();
  } catch (const std::exception& e) {
    logMessage(LogPriority::Error, e.what());
    return 2;
  }

  auto guard = InstanceGuard::acquire(settings->instanceName);
  if (!guard) {
    logMessage(LogPriority::Error, kMensagemSegundaInstancia);
    return 1;
  }

  if (commandLine.install || commandLine.uninstall) {
    UnitOptions unit;
    unit.executable = support::executablePath();
    unit.modulesFolder = vPastaModulos();
    unit.stopTimeoutSeconds = settings->shutdownGraceSeconds + 5;
    unit.silent = commandLine.silent;
    try {
      if (commandLine.install)
        installService(unit);
      else
        uninstallService(unit);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
    return 0;
  }

  // Every signing call writes its documents in temp/, which the server never creates: without
  // it no call could succeed, so the start stops here with one line that says so.
  const std::string temp = vPastaModulos() + "temp/";
  struct stat st {};
  if (::stat(temp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    logMessage(LogPriority::Error, std::string(kMensagemFalhaInicio) + "the folder " + temp +
                                       " does not exist (create it for the service's account; zuzudid check says how)");
    return 1;
  }

  return serve(*settings);
}

}  // namespace

int runService(const CommandLine& commandLine) {
  // Whatever stops the start (port in use, a step of the modules, the guard's socket) ends
  // the process with one log line and a status, never with an abort.
  try {
    return startAndRun(commandLine);
  } catch (const std::exception& e) {
    logMessage(LogPriority::Error, std::string(kMensagemFalhaInicio) + e.what());
  } catch (...) {
    logMessage(LogPriority::Error, std::string(kMensagemFalhaInicio) + "erro desconhecido");
  }
  return 1;
}

}  // namespace zuzudid::service
