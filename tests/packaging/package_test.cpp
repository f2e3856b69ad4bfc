// The Debian package that scripts/package.sh made from this build (the packaging.build
// fixture): what it holds, what its control data say, that lintian finds no error, and what its
// maintainer scripts do — run as dpkg runs them for another root (DPKG_ROOT), in a temporary
// folder, without changing this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "common/test_common.h"
#include "e2e/server_process.h"

namespace zuzudid::packaging {
namespace {

namespace fs = std::filesystem;
using e2e::Environment;
using e2e::readFile;
using e2e::runProgram;
using e2e::RunResult;

std::string describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

fs::path packageFile() {
  for (const auto& e : fs::directory_iterator(ZUZUDID_PACKAGE_DIR))
    if (e.path().extension() == ".deb") return e.path();
  throw std::runtime_error("no package in " + std::string(ZUZUDID_PACKAGE_DIR));
}

std::string run(const std::vector<std::string>& argv, const Environment& env = {}) {
  const RunResult r = runProgram(argv, env);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + describe(r));
  return r.out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One line of "dpkg-deb -c": mode, owner, path, link target.
struct Entry {
  std::string mode, owner, target;
};
std::map<std::string, Entry> contents(const fs::path& deb) {
  std::map<std::string, Entry> entries;
  std::istringstream lines(run({"dpkg-deb", "-c", deb.string()}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Entry e;
    std::string size, date, time, path;
    fields >> e.mode >> e.owner >> size >> date >> time >> path;
    std::string arrow;
    if (fields >> arrow && arrow == "->") fields >> e.target;
    entries[path] = e;
  }
  return entries;
}

// Owners, modes and contents of what the scripts must never touch on this machine.
std::string machineFingerprint() {
  std::string print;
  for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"}) {
    std::error_code ec;
    print += std::string(file) + "\n" + (fs::exists(file, ec) ? readFile(file) : "(none)") + "\n";
  }
  for (const char* path : {"/var/lib/zuzudid", "/usr/lib/zuzudid", "/etc/zuzudid",
                           "/etc/systemd/system/multi-user.target.wants/ZuzuDIDService.service",
                           "/var/lib/systemd/deb-systemd-helper-enabled/ZuzuDIDService.service.dsh-also"}) {
    std::error_code ec;
    print += std::string(path) + (fs::exists(fs::symlink_status(path, ec)) ? " exists\n" : " absent\n");
  }
  return print;
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
Owner ownerOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// ---------------------------------------------------------------------------------------------

TEST(Package, HoldsTheProgramsTheUnitTheSettingsAndTheLinksIntoTheSystemFolders) {
  const auto entries = contents(packageFile());
  struct Expected {
    const char* path;
    const char* mode;
    const char* target;
  } expected[] = {
      {"./usr/lib/zuzudid/zuzudid", "-rwxr-xr-x", ""},
      {"./usr/lib/zuzudid/zuzudid-client", "-rwxr-xr-x", ""},
      {"./usr/lib/zuzudid/litePDF.so", "-rw-r--r--", ""},
      {"./usr/lib/zuzudid/zuzudid.conf", "lrwxrwxrwx", "/etc/zuzudid/zuzudid.conf"},
      {"./usr/lib/zuzudid/temp", "lrwxrwxrwx", "/var/lib/zuzudid/temp"},
      {"./usr/lib/zuzudid/certstore", "lrwxrwxrwx", "/var/lib/zuzudid/certstore"},
      {"./usr/lib/zuzudid/pfx", "lrwxrwxrwx", "/var/lib/zuzudid/pfx"},
      {"./usr/sbin/zuzudid", "lrwxrwxrwx", "../lib/zuzudid/zuzudid"},
      {"./usr/bin/zuzudid-client", "lrwxrwxrwx", "../lib/zuzudid/zuzudid-client"},
      {"./lib/systemd/system/ZuzuDIDService.service", "-rw-r--r--", ""},
      {"./etc/zuzudid/zuzudid.conf", "-rw-r--r--", ""},
      {"./usr/share/doc/zuzudid/examples/zuzudid.conf.example", "-rw-r--r--", ""},
      {"./usr/share/doc/zuzudid/copyright", "-rw-r--r--", ""},
      {"./usr/share/doc/zuzudid/changelog.gz", "-rw-r--r--", ""},
  };
  for (const auto& x : expected) {
    const auto it = entries.find(x.path);
    ASSERT_NE(it, entries.end()) << x.path;
    EXPECT_EQ(it->second.mode, x.mode) << x.path;
    EXPECT_EQ(it->second.target, x.target) << x.path;
  }
  for (const auto& [path, entry] : entries) {
    EXPECT_EQ(entry.owner, "root/root") << path;
    const bool inPlace = path == "./" || path.rfind("./usr/", 0) == 0 || path.rfind("./lib/systemd/", 0) == 0 ||
                         path == "./lib/" || path.rfind("./etc/zuzudid/", 0) == 0 || path == "./etc/";
    EXPECT_TRUE(inPlace) << path << " is outside the package's folders";
  }
  // The settings example and the installed settings are the project's example.
  const std::string conf = run(
      {"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - ./etc/zuzudid/zuzudid.conf", packageFile().string()});
  EXPECT_EQ(conf, readFile(fs::path(ZUZUDID_SOURCE_DIR) / "packaging/zuzudid.conf.example"));
}

TEST(Package, ControlDataNameTheBuildsVersionAndTheSharedLibrariesItNeeds) {
  const std::string deb = packageFile().string();
  const std::string version = run({std::string(ZUZUDID_BIN_DIR) + "/zuzudid", "--version"});
  EXPECT_EQ(version.rfind("zuzudid " + trimmed(run({"dpkg-deb", "-f", deb, "Version"})) + " (commit ", 0), 0u)
      << version;
  EXPECT_EQ(deb, (fs::path(ZUZUDID_PACKAGE_DIR) / ("zuzudid_" + trimmed(run({"dpkg-deb", "-f", deb, "Version"})) + "_" +
                                                   trimmed(run({"dpkg", "--print-architecture"})) + ".deb"))
                     .string());
  EXPECT_EQ(trimmed(run({"dpkg-deb", "-f", deb, "Package"})), "zuzudid");
  EXPECT_EQ(trimmed(run({"dpkg-deb", "-f", deb, "Architecture"})), trimmed(run({"dpkg", "--print-architecture"})));
  const std::string depends = run({"dpkg-deb", "-f", deb, "Depends"});
  for (const char* package : {"libc6 (>=", "libssl3", "libqpdf", "libp11-kit0", "libzip4", "libsystemd0", "zlib1g",
                              "libstdc++6", "passwd", "init-system-helpers", "p11-kit-modules"})
    EXPECT_NE(depends.find(package), std::string::npos) << package << " not in " << depends;
  EXPECT_EQ(run({"dpkg-deb", "-I", deb, "conffiles"}), "/etc/zuzudid/zuzudid.conf\n");
}

TEST(Package, UnitIsTheOneTheServerWritesForItsInstalledPath) {
  const std::string unit =
      run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - ./lib/systemd/system/ZuzuDIDService.service",
           packageFile().string()});
  EXPECT_EQ(unit, run({std::string(ZUZUDID_BIN_DIR) + "/zuzudid", "service-unit", "--executable",
                       "/usr/lib/zuzudid/zuzudid"}));
  for (const char* line : {"ExecStart=/usr/lib/zuzudid/zuzudid\n", "User=zuzudid\n", "Type=notify\n",
                           "Environment=XDG_DATA_HOME=/var/lib/zuzudid\n",
                           "ReadWritePaths=/usr/lib/zuzudid /var/lib/zuzudid\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
}

TEST(Package, LintianFindsNoError) {
  const RunResult r = runProgram({"lintian", "--fail-on", "error", packageFile().string()});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
}

TEST(Package, MaintainerScriptsPrepareEnableDisableAndPurgeInAnotherRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the scripts give folders to the service account: run as root";
  const std::string before = machineFingerprint();
  const fs::path work = testcommon::scratchFolder();
  const fs::path root = work / "root", control = work / "control";
  fs::create_directories(root / "etc");
  run({"dpkg-deb", "-x", packageFile().string(), root.string()});
  run({"dpkg-deb", "-e", packageFile().string(), control.string()});
  // The account files of a fresh system.
  e2e::writeFile(root / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  e2e::writeFile(root / "etc/group", "root:x:0:\n");
  e2e::writeFile(root / "etc/shadow", "root:*:19000:0:99999:7:::\n");
  e2e::writeFile(root / "etc/gshadow", "root:*::\n");

  auto script = [&](const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sh", (control / name).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(
        argv, {{"DPKG_ROOT", root.string()}, {"DPKG_MAINTSCRIPT_PACKAGE", "zuzudid"}, {"DPKG_MAINTSCRIPT_NAME", name}});
  };
  const fs::path wants = root / "etc/systemd/system/multi-user.target.wants/ZuzuDIDService.service";
  auto accountLines = [&] {
    std::vector<std::string> found;
    std::istringstream lines(readFile(root / "etc/passwd"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("zuzudid:", 0) == 0) found.push_back(line);
    return found;
  };

  // Installation.
  RunResult r = script("postinst", {"configure"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("ZuzuDIDService is enabled but was not started"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zuzudid certs import --machine"), std::string::npos) << r.out;
  auto account = accountLines();
  ASSERT_EQ(account.size(), 1u) << readFile(root / "etc/passwd");
  std::vector<std::string> fields;
  std::istringstream split(account[0]);
  for (std::string f; std::getline(split, f, ':');) fields.push_back(f);
  ASSERT_EQ(fields.size(), 7u) << account[0];
  EXPECT_EQ(fields[5], "/var/lib/zuzudid");
  EXPECT_EQ(fields[6], "/usr/sbin/nologin");
  const auto uid = static_cast<uid_t>(std::stoul(fields[2]));
  const auto gid = static_cast<gid_t>(std::stoul(fields[3]));
  EXPECT_LT(uid, 1000u) << "not a system account";
  EXPECT_NE(readFile(root / "etc/group").find("zuzudid:x:" + fields[3] + ":"), std::string::npos);

  for (const char* dir : {"var/lib/zuzudid", "var/lib/zuzudid/temp", "var/lib/zuzudid/certstore",
                          "var/lib/zuzudid/certstore/LocalMachine"}) {
    const Owner o = ownerOf(root / dir);
    EXPECT_EQ(o.uid, uid) << dir;
    EXPECT_EQ(o.gid, gid) << dir;
    EXPECT_EQ(o.mode, 0700u) << dir;
  }
  // The PFX folder: root's to fill, the service's group to read.
  const Owner pfx = ownerOf(root / "var/lib/zuzudid/pfx");
  EXPECT_EQ(pfx.uid, 0u);
  EXPECT_EQ(pfx.gid, gid);
  EXPECT_EQ(pfx.mode, 0750u);
  const Owner modules = ownerOf(root / "usr/lib/zuzudid");
  EXPECT_EQ(modules.uid, 0u);
  EXPECT_EQ(modules.gid, gid);
  EXPECT_EQ(modules.mode, 01775u);
  const Owner program = ownerOf(root / "usr/lib/zuzudid/zuzudid");
  EXPECT_EQ(program.uid, 0u);
  EXPECT_EQ(program.mode, 0755u);
  const Owner conf = ownerOf(root / "etc/zuzudid/zuzudid.conf");
  EXPECT_EQ(conf.uid, 0u);
  EXPECT_EQ(conf.gid, gid);
  EXPECT_EQ(conf.mode, 0640u);
  ASSERT_TRUE(fs::is_symlink(wants)) << "the unit is not enabled";
  EXPECT_EQ(fs::read_symlink(wants), "/lib/systemd/system/ZuzuDIDService.service");

  // Configured again (an upgrade): the same account, nothing else changes.
  r = script("postinst", {"configure", "0.0.9"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(accountLines().size(), 1u);

  // What the server wrote while it ran.
  e2e::writeFile(root / "usr/lib/zuzudid/SEQTMP.INI", "[SEQ]\nTemp=12\n");
  e2e::writeFile(root / "usr/lib/zuzudid/aearqtemp.bin", "");
  e2e::writeFile(root / "var/lib/zuzudid/temp/T12_servidor_zuzudid.tmp", "a failed call's document");
  fs::create_directories(root / "var/lib/zuzudid/certstore/LocalMachine/000001-ABCD");
  e2e::writeFile(root / "var/lib/zuzudid/certstore/LocalMachine/000001-ABCD/key.pem", "a key");

  // Removal: the server's own files beside the executable go, the unit is disabled, the data stays.
  r = script("prerm", {"remove"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_FALSE(fs::exists(root / "usr/lib/zuzudid/SEQTMP.INI"));
  EXPECT_FALSE(fs::exists(root / "usr/lib/zuzudid/aearqtemp.bin"));
  r = script("postrm", {"remove"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants))) << "the unit is still enabled";
  EXPECT_TRUE(fs::exists(root / "var/lib/zuzudid/temp/T12_servidor_zuzudid.tmp"));
  EXPECT_TRUE(fs::exists(root / "var/lib/zuzudid/certstore/LocalMachine/000001-ABCD/key.pem"));

  // Installed again: enabled again.
  r = script("postinst", {"configure", "0.1.0"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(fs::is_symlink(wants)) << "a new installation did not enable the unit";

  // Purge: the account's data goes only now; the account itself stays.
  ASSERT_EQ(script("prerm", {"remove"}).status, 0);
  ASSERT_EQ(script("postrm", {"remove"}).status, 0);
  EXPECT_TRUE(fs::exists(root / "var/lib/zuzudid/certstore/LocalMachine/000001-ABCD/key.pem"));
  r = script("postrm", {"purge"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_FALSE(fs::exists(root / "var/lib/zuzudid"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants)));
  EXPECT_EQ(accountLines().size(), 1u);

  EXPECT_EQ(machineFingerprint(), before) << "the scripts changed this machine";
  if (!HasFailure()) fs::remove_all(work);
}

}  // namespace
}  // namespace zuzudid::packaging
