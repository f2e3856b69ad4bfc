// The Debian package that scripts/package.sh made from this build (the packaging.build
// fixture): what it holds, what its control data say, that lintian finds no error or warning,
// that its manual pages render and its completions complete, and what its maintainer scripts do — run as dpkg runs them
// for another root (DPKG_ROOT), in a temporary folder, without changing this machine.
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

// Returns the first .deb the directory iterator yields, and throws when there is none. Directory
// order is unspecified, so the folder is expected to hold a single package.
fs::path packageFile() {
  for (const auto& e : fs::directory_iterator(ZUZUDID_PACKAGE_DIR))
    if (e.path().extension() == ".deb") return e.path();
  throw std::runtime_error("no package in " + std::string(ZUZUDID_PACKAGE_DIR));
}

// Returns the program's standard output and throws on any nonzero status, which fails the calling
// test with the program's description.
std::string run(const std::vector<std::string>& argv, const Environment& env = {}) {
  const RunResult r = runProgram(argv, env);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + describe(r));
  return r.out;
}

// Removes only trailing newlines and spaces, as dpkg-deb prints each field followed by a newline.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One line of "dpkg-deb -c": mode, owner, path, link target.
struct Entry {
  // target stays empty unless the entry is a symbolic link.
  std::string mode, owner, target;
};
// Maps each path exactly as dpkg-deb prints it to its entry. Paths start with "./", and folders
// end with "/", as in "./etc/". Size, date and time are read only to skip them.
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
    // Only symbolic links carry "->" and a target after the path.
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
    // symlink_status makes a dangling link count as existing, so an enable link pointing at a
    // missing unit is still seen.
    print += std::string(path) + (fs::exists(fs::symlink_status(path, ec)) ? " exists\n" : " absent\n");
  }
  return print;
}

// mode keeps the permission, setuid, setgid and sticky bits (07777), so a value like 01775 can be
// compared directly.
struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
Owner ownerOf(const fs::path& p) {
  struct stat st {};
  // lstat describes a link itself rather than what it points to.
  if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// ---------------------------------------------------------------------------------------------

TEST(Package, HoldsTheProgramsTheUnitTheSettingsAndTheLinksIntoTheSystemFolders) {
  // First, every expected path must be present with its mode and link target. Then every entry in
  // the package, expected or not, must belong to root and lie inside the package's folders.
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
      {"./usr/share/man/man8/zuzudid.8.gz", "-rw-r--r--", ""},
      {"./usr/share/man/man1/zuzudid-client.1.gz", "-rw-r--r--", ""},
      {"./usr/share/man/man5/zuzudid.conf.5.gz", "-rw-r--r--", ""},
      {"./usr/share/bash-completion/completions/zuzudid", "-rw-r--r--", ""},
      {"./usr/share/bash-completion/completions/zuzudid-client", "-rw-r--r--", ""},
      {"./etc/logrotate.d/zuzudid", "-rw-r--r--", ""},
  };
  for (const auto& x : expected) {
    const auto it = entries.find(x.path);
    ASSERT_NE(it, entries.end()) << x.path;
    EXPECT_EQ(it->second.mode, x.mode) << x.path;
    EXPECT_EQ(it->second.target, x.target) << x.path;
  }
  for (const auto& [path, entry] : entries) {
    EXPECT_EQ(entry.owner, "root/root") << path;
    // Parent folders such as "./", "./lib/", "./etc/" and "./etc/logrotate.d/" appear as entries
    // of their own, so they are allowed by exact name while whole trees are allowed by prefix.
    const bool inPlace = path == "./" || path.rfind("./usr/", 0) == 0 || path.rfind("./lib/systemd/", 0) == 0 ||
                         path == "./lib/" || path.rfind("./etc/zuzudid/", 0) == 0 || path == "./etc/" ||
                         path == "./etc/logrotate.d/" || path == "./etc/logrotate.d/zuzudid";
    EXPECT_TRUE(inPlace) << path << " is outside the package's folders";
  }
  // The settings example and the installed settings are the project's example.
  const std::string conf = run(
      {"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - ./etc/zuzudid/zuzudid.conf", packageFile().string()});
  // The shipped settings must equal, byte for byte, the example file in the source tree.
  EXPECT_EQ(conf, readFile(fs::path(ZUZUDID_SOURCE_DIR) / "packaging/zuzudid.conf.example"));
}

TEST(Package, ControlDataNameTheBuildsVersionAndTheSharedLibrariesItNeeds) {
  const std::string deb = packageFile().string();
  // The program's version line must begin "zuzudid <Version> (commit ", with Version taken from
  // the control data.
  const std::string version = run({std::string(ZUZUDID_BIN_DIR) + "/zuzudid", "--version"});
  EXPECT_EQ(version.rfind("zuzudid " + trimmed(run({"dpkg-deb", "-f", deb, "Version"})) + " (commit ", 0), 0u)
      << version;
  // The file name must be zuzudid_<Version>_<architecture>.deb, with the architecture being that
  // of this machine's dpkg.
  EXPECT_EQ(deb, (fs::path(ZUZUDID_PACKAGE_DIR) / ("zuzudid_" + trimmed(run({"dpkg-deb", "-f", deb, "Version"})) + "_" +
                                                   trimmed(run({"dpkg", "--print-architecture"})) + ".deb"))
                     .string());
  EXPECT_EQ(trimmed(run({"dpkg-deb", "-f", deb, "Package"})), "zuzudid");
  EXPECT_EQ(trimmed(run({"dpkg-deb", "-f", deb, "Architecture"})), trimmed(run({"dpkg", "--print-architecture"})));
  const std::string depends = run({"dpkg-deb", "-f", deb, "Depends"});
  // Each name is a substring test on the Depends field. "libc6 (>=" additionally requires that
  // libc6 carries a minimum version.
  for (const char* package : {"libc6 (>=", "libssl3", "libqpdf", "libp11-kit0", "libzip4", "libsystemd0", "zlib1g",
                              "libstdc++6", "passwd", "init-system-helpers", "p11-kit-modules"})
    EXPECT_NE(depends.find(package), std::string::npos) << package << " not in " << depends;
  // The conffiles list is compared exactly, order included.
  EXPECT_EQ(run({"dpkg-deb", "-I", deb, "conffiles"}), "/etc/zuzudid/zuzudid.conf\n/etc/logrotate.d/zuzudid\n");
}

TEST(Package, UnitIsTheOneTheServerWritesForItsInstalledPath) {
  // The shipped unit must be byte for byte what the server itself prints for the executable path
  // /usr/lib/zuzudid/zuzudid. The line checks below then pin its key settings.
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

// The tags lintian reports ("E: zuzudid: tag ..." lines give "E tag").
std::vector<std::string> lintianTags(const std::string& output) {
  std::vector<std::string> tags;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string level, package, tag;
    if (fields >> level >> package >> tag && level.size() == 2 && level[1] == ':')
      tags.push_back(level.substr(0, 1) + " " + tag);
  }
  return tags;
}

TEST(Package, LintianFindsNoErrorAndNoWarning) {
  // With --fail-on error,warning, lintian's exit status is nonzero whenever such a tag is emitted.
  const RunResult r = runProgram({"lintian", "--fail-on", "error,warning", packageFile().string()});
  std::vector<std::string> problems;
  for (const std::string& tag : lintianTags(r.out)) {
    // Tags of other levels, such as information or pedantic, are not counted.
    if (tag[0] != 'E' && tag[0] != 'W') continue;
    // A sanitizer build cannot be fortified (ASan replaces the checked calls): it is packaged
    // with --allow-unhardened, and only the hardening tags are its own.
    if (!ZUZUDID_HARDENED && tag.rfind("W hardening-", 0) == 0) continue;
    problems.push_back(tag);
  }
  EXPECT_TRUE(problems.empty()) << describe(r);
  // A hardened build is held to more: a zero exit status, and none of the three hardening tags at
  // any level.
  if (ZUZUDID_HARDENED) {
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const char* tag : {"hardening-no-bindnow", "hardening-no-fortify-functions", "hardening-no-relro"})
      EXPECT_EQ(r.out.find(tag), std::string::npos) << r.out;
  }
}

TEST(Package, RefusesProgramsBuiltWithoutTheHardeningFlagsUnlessAllowed) {
  // A copy of this build's programs whose immediate binding is gone: what a build without
  // -z now links.
  const fs::path work = fs::path(ZUZUDID_TEST_WORK) / "packaging/unhardened";
  fs::remove_all(work);
  fs::create_directories(work / "bin");
  fs::create_directories(work / "man");
  for (const char* f : {"zuzudid", "zuzudid-client", "litePDF.so"})
    fs::copy_file(fs::path(ZUZUDID_BIN_DIR) / f, work / "bin" / f);
  // The manual pages are copied from the build's man folder beside bin, so the copied tree has the
  // same shape as a build tree.
  for (const char* page : {"zuzudid.8", "zuzudid-client.1", "zuzudid.conf.5"})
    fs::copy_file(fs::path(ZUZUDID_BIN_DIR) / "../man" / page, work / "man" / page);
  // patchelf is not at hand: an unhardened library is one whose dynamic section says nothing of
  // BIND_NOW, so the test links a tiny one.
  const fs::path source = work / "plain.c";
  e2e::writeFile(source, "int plain(int x) { return x + 1; }\n");
  // Overwrites the copied litePDF.so with a library linked lazily, so its dynamic section lacks
  // BIND_NOW.
  run({"cc", "-shared", "-fPIC", "-Wl,-z,lazy", "-o", (work / "bin/litePDF.so").string(), source.string()});

  const std::string script = std::string(ZUZUDID_SOURCE_DIR) + "/scripts/package.sh";
  // The ASAN_OPTIONS setting turns off leak detection in any sanitizer-built program the script
  // runs, so a leak report cannot change the status being tested.
  const RunResult refused = runProgram(
      {"bash", script, "--bin", (work / "bin").string(), "--output", (work / "out").string(), "--fast", "--no-lintian"},
      {{"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_NE(refused.err.find("was built without Debian's hardening flags"), std::string::npos) << refused.err;
  // Being refused must also mean that no output folder was created.
  EXPECT_FALSE(fs::exists(work / "out")) << "nothing is packaged";

  const RunResult allowed = runProgram({"bash", script, "--bin", (work / "bin").string(), "--allow-unhardened",
                                        "--output", (work / "out").string(), "--fast", "--no-lintian"},
                                       {{"ASAN_OPTIONS", "detect_leaks=0"}});
  // The same unhardened input with --allow-unhardened must succeed.
  EXPECT_EQ(allowed.status, 0) << describe(allowed);
}

TEST(Package, ManualPagesRenderWithoutWarnings) {
  const fs::path work = fs::path(ZUZUDID_TEST_WORK) / "packaging/man";
  fs::remove_all(work);
  fs::create_directories(work);
  // Only the manual page tree is extracted into the work folder.
  run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -xf - -C \"$1\" ./usr/share/man", packageFile().string(),
       work.string()});
  struct Page {
    const char* file;
    std::vector<const char*> mustSay;
  } pages[] = {
      {"man8/zuzudid.8.gz", {"EXIT STATUS", "zuzudid check", "zuzudid certs", "SIGTERM"}},
      {"man1/zuzudid-client.1.gz", {"EXIT STATUS", "a negative answer", "validate-pin"}},
      {"man5/zuzudid.conf.5.gz", {"ALLOWED_NETWORKS", "AUDIT_FILE", "METRICS_ADDRESS", "SIGNATURE_PROFILE"}},
  };
  for (const Page& page : pages) {
    const fs::path file = work / "usr/share/man" / page.file;
    // With --warnings, man reports groff warnings on standard error, so an empty stderr means
    // none. The fixed width and locale keep the rendering the same on every machine.
    const RunResult r = runProgram({"man", "--warnings", "-l", file.string()},
                                   {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", ""}, {"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(r.status, 0) << page.file << ": " << describe(r);
    EXPECT_EQ(r.err, "") << page.file;
    // Each page must also mention the sections and names listed for it.
    for (const char* text : page.mustSay) EXPECT_NE(r.out.find(text), std::string::npos) << page.file << ": " << text;
  }
}

TEST(Package, CompletionsOfferTheCommandsAndTheirOptions) {
  const fs::path work = fs::path(ZUZUDID_TEST_WORK) / "packaging/completion";
  fs::remove_all(work);
  fs::create_directories(work);
  run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -xf - -C \"$1\" ./usr/share/bash-completion",
       packageFile().string(), work.string()});
  const fs::path folder = work / "usr/share/bash-completion/completions";
  struct Case {
    const char* program;
    const char* line;  // the words typed, the last one being completed
    std::vector<const char*> offered;
  } cases[] = {
      {"zuzudid", "zuzudid ", {"certs", "check", "service-unit", "pades", "--help"}},
      {"zuzudid", "zuzudid pades ", {"extend"}},
      {"zuzudid", "zuzudid certs ", {"import", "list", "remove"}},
      {"zuzudid", "zuzudid certs remove --", {"--expired", "--machine", "--user"}},
      {"zuzudid", "zuzudid check --", {"--account"}},
      {"zuzudid-client", "zuzudid-client ", {"list", "info", "info-first", "validate-pin", "sign"}},
      {"zuzudid-client",
       "zuzudid-client --host h sign a.pdf b.pdf --",
       {"--name", "--line", "--pfx-password-file", "--quiet"}},
      {"zuzudid-client", "zuzudid-client validate-pin 01 --", {"--pin-file"}},
  };
  for (const Case& c : cases) {
    // The completion function as bash calls it on Tab: COMP_WORDS, COMP_CWORD, COMP_LINE, COMP_POINT.
    const std::string script =
        "source /usr/share/bash-completion/bash_completion; source \"$0/$1\"\n"
        "read -ra COMP_WORDS <<< \"$2\"; [[ \"$2\" == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"$2\"; COMP_POINT=${#COMP_LINE}\n"
        "$(complete -p \"$1\" | sed -E 's/.*-F ([^ ]+).*/\\1/') \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" "
        "\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const std::string offered = run({"bash", "-c", script, folder.string(), c.program, c.line});
    for (const char* word : c.offered)
      EXPECT_NE(offered.find(std::string(word) + "\n"), std::string::npos) << c.line << " -> " << offered;
  }
}

TEST(Package, MaintainerScriptsPrepareEnableDisableAndPurgeInAnotherRoot) {
  // Without root the scripts cannot give folders to the service account, so the test is skipped
  // rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "the scripts give folders to the service account: run as root";
  // Taken before any script runs and compared at the very end.
  const std::string before = machineFingerprint();
  const fs::path work = testcommon::scratchFolder();
  const fs::path root = work / "root", control = work / "control";
  fs::create_directories(root / "etc");
  // -x unpacks the files into the alternate root, and -e unpacks the control part, which holds the
  // maintainer scripts.
  run({"dpkg-deb", "-x", packageFile().string(), root.string()});
  run({"dpkg-deb", "-e", packageFile().string(), control.string()});
  // The account files of a fresh system.
  e2e::writeFile(root / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  e2e::writeFile(root / "etc/group", "root:x:0:\n");
  e2e::writeFile(root / "etc/shadow", "root:*:19000:0:99999:7:::\n");
  e2e::writeFile(root / "etc/gshadow", "root:*::\n");

  // Runs one maintainer script with sh and the environment dpkg sets: DPKG_ROOT for the alternate
  // root, and the package and script names.
  auto script = [&](const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sh", (control / name).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(
        argv, {{"DPKG_ROOT", root.string()}, {"DPKG_MAINTSCRIPT_PACKAGE", "zuzudid"}, {"DPKG_MAINTSCRIPT_NAME", name}});
  };
  const fs::path wants = root / "etc/systemd/system/multi-user.target.wants/ZuzuDIDService.service";
  // Counts passwd lines for the service account, so a duplicate created by a second configure
  // would show.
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
  // A passwd line has seven colon-separated fields: name, password, uid, gid, comment, home and
  // shell.
  for (std::string f; std::getline(split, f, ':');) fields.push_back(f);
  ASSERT_EQ(fields.size(), 7u) << account[0];
  EXPECT_EQ(fields[5], "/var/lib/zuzudid");
  EXPECT_EQ(fields[6], "/usr/sbin/nologin");
  const auto uid = static_cast<uid_t>(std::stoul(fields[2]));
  const auto gid = static_cast<gid_t>(std::stoul(fields[3]));
  EXPECT_LT(uid, 1000u) << "not a system account";
  EXPECT_NE(readFile(root / "etc/group").find("zuzudid:x:" + fields[3] + ":"), std::string::npos);

  // The service's own data folders belong to its account and group and are closed to everyone else
  // (0700).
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
  // The folder of the executable belongs to root but is writable by the service's group. With the
  // sticky bit, only a file's owner, the folder's owner or root may remove or rename files in it.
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

  // Every script ran under DPKG_ROOT, so nothing on the real system may differ from the first
  // fingerprint.
  EXPECT_EQ(machineFingerprint(), before) << "the scripts changed this machine";
  // The root is kept after a failure for inspection.
  if (!HasFailure()) fs::remove_all(work);
}

}  // namespace
}  // namespace zuzudid::packaging
