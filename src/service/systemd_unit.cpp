#include "service/systemd_unit.h"

#include "support/atomic_file.h"
#include "support/errors.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace zuzudid::service {
namespace fs = std::filesystem;

namespace {

std::string folderText(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// systemd splits ExecStart and path lists at blanks; quote paths that hold any.
std::string unitQuoted(const std::string& s) {
  if (s.find_first_of(" \t\"\\") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool systemdRunning() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

void say(const UnitOptions& o, const std::string& text) {
  if (!o.silent) std::cout << text << std::endl;
}

void mustRun(const std::vector<std::string>& argv) {
  const int rc = runProgram(argv);
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error("Command failed (" + std::to_string(rc) + "): " + cmd);
  }
}

void writeUnitFile(const fs::path& target, const std::string& text) {
  try {
    support::writeFileAtomically(target, text, 0644);
  } catch (const std::system_error& e) {
    throw std::runtime_error("Cannot create file \"" + target.string() + "\". " +
                             support::systemErrorText(e.code().value()));
  }
}

}  // namespace

int runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path unitFilePath(const UnitOptions& o) { return o.unitFolder / (std::string(kServiceName) + ".service"); }

std::string serviceUnitText(const UnitOptions& o) {
  std::ostringstream u;
  u << "[Unit]\n"
       "Description="
    << kServiceName
    << " - ZuzuDID signing server\n"
       "Documentation=man:zuzudid(8) man:zuzudid.conf(5)\n"
       "Wants=network-online.target\n"
       "After=network-online.target pcscd.service\n"
       // A server that keeps failing to start is left stopped after five tries in ten minutes.
       "StartLimitIntervalSec=600\n"
       "StartLimitBurst=5\n"
       "\n"
       "[Service]\n"
       "Type=notify\n"
       "ExecStart="
    << unitQuoted(o.executable.string())
    << "\n"
       // SIGHUP reads the settings and the certificate stores again; calls in flight go on.
       "ExecReload=/bin/kill -HUP $MAINPID\n"
       "User="
    << o.user
    << "\n"
       "Group="
    << o.user
    << "\n"
       // The current-user certificate store of the service account lives in its state folder.
       "Environment=XDG_DATA_HOME="
    << unitQuoted(folderText(o.stateFolder))
    << "\n"
       "ReadWritePaths="
    << unitQuoted(folderText(o.modulesFolder)) << " " << unitQuoted(folderText(o.stateFolder))
    << "\n"
       // /var/log/zuzudid/, writable by the service despite the read-only system: the place
       // for AUDIT_FILE.
       "LogsDirectory=zuzudid\n"
       "LogsDirectoryMode=0750\n"
       "UMask=0077\n"
       // Every open client connection holds a descriptor (MAX_CONNECTIONS, 4096 by default).
       "LimitNOFILE=65536\n"
       "TimeoutStopSec="
    << o.stopTimeoutSeconds
    << "\n"
       // A crash or a failed start is tried again; a bad setting (status 2) waits for the
       // administrator.
       "Restart=on-failure\n"
       "RestartSec=5\n"
       "RestartPreventExitStatus=2\n"
       "NoNewPrivileges=yes\n"
       "ProtectSystem=strict\n"
       "ProtectHome=yes\n"
       "PrivateTmp=yes\n"
       "ProtectKernelTunables=yes\n"
       "ProtectKernelModules=yes\n"
       "ProtectKernelLogs=yes\n"
       "ProtectControlGroups=yes\n"
       "ProtectClock=yes\n"
       "ProtectHostname=yes\n"
       "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
       "RestrictNamespaces=yes\n"
       "RestrictRealtime=yes\n"
       "RestrictSUIDSGID=yes\n"
       "LockPersonality=yes\n"
       "SystemCallArchitectures=native\n"
       "CapabilityBoundingSet=\n"
       "\n"
       "[Install]\n"
       "WantedBy=multi-user.target\n";
  return u.str();
}

void installService(const UnitOptions& o) {
  if (o.manageSystem && ::getpwnam(o.user.c_str()) == nullptr) {
    mustRun({"useradd", "--system", "--user-group", "--home-dir", folderText(o.stateFolder), "--shell",
             "/usr/sbin/nologin", "--comment", "ZuzuDID signing server", o.user});
  }
  if (o.manageSystem) {
    std::error_code ec;
    fs::create_directories(o.stateFolder, ec);
    if (ec) throw std::runtime_error("Cannot create folder \"" + o.stateFolder.string() + "\". " + ec.message());
    mustRun({"chown", "-R", o.user + ":" + o.user, folderText(o.stateFolder)});
    ::chmod(o.stateFolder.c_str(), 0700);
    // The service writes its sequence file and lock files beside the executable. The folder
    // gets the account's group and the sticky bit: the account may create files there but
    // can never replace the executable or the PDF library, which stay root's.
    mustRun({"chgrp", o.user, folderText(o.modulesFolder)});
    if (::chmod(o.modulesFolder.c_str(), 01775) != 0)
      throw std::runtime_error("Cannot change the mode of \"" + o.modulesFolder.string() + "\". " +
                               std::strerror(errno));
    // Temporary files and the machine store (whose key files are 0600) belong to the account.
    for (const char* sub : {"temp", "certstore"}) {
      const fs::path p = o.modulesFolder / sub;
      fs::create_directories(p, ec);
      if (ec) throw std::runtime_error("Cannot create folder \"" + p.string() + "\". " + ec.message());
      mustRun({"chown", "-R", o.user + ":" + o.user, p.string()});
    }
  }
  fs::create_directories(o.unitFolder);
  writeUnitFile(unitFilePath(o), serviceUnitText(o));
  if (o.manageSystem && systemdRunning()) {
    mustRun({"systemctl", "daemon-reload"});
    mustRun({"systemctl", "enable", std::string(kServiceName) + ".service"});
    say(o, std::string("Service ") + kServiceName + " installed and enabled; start it with: systemctl start " +
               kServiceName);
  } else {
    say(o, std::string("Service unit written to ") + unitFilePath(o).string() +
               (o.manageSystem ? " (systemd is not running: enable it once it is)" : ""));
  }
}

void uninstallService(const UnitOptions& o) {
  const fs::path unit = unitFilePath(o);
  if (o.manageSystem && systemdRunning()) runProgram({"systemctl", "disable", std::string(kServiceName) + ".service"});
  std::error_code ec;
  const bool existed = fs::remove(unit, ec);
  if (ec) throw std::runtime_error("Cannot delete file \"" + unit.string() + "\". " + ec.message());
  if (o.manageSystem && systemdRunning()) runProgram({"systemctl", "daemon-reload"});
  say(o, existed ? std::string("Service ") + kServiceName + " removed"
                 : std::string("Service ") + kServiceName + " was not installed");
}

}  // namespace zuzudid::service
