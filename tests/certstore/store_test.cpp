// Store folders, PKCS#12 memory stores and the searches on stores.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "certificates/store/certstore.h"
#include "certstore/testtoken.h"
#include "common/test_common.h"

namespace zuzudid::certstore {
namespace {

namespace fs = std::filesystem;
using testsupport::testCertsFolder;

// Reads a fixture from the test certificates folder and copies it byte for byte, so binary PFX and
// DER files keep their content.
Bytes fixture(const std::string& file) {
  std::string s = testcommon::readFile(testCertsFolder() / file);
  return Bytes(s.begin(), s.end());
}

using testcommon::scratchFolder;

// Like SignTest, points both store locations into a scratch folder named "stores" before each
// test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratchFolder("stores");
    StoreConfig config;
    config.machineStore = root_ / "LocalMachine";
    config.userStore = root_ / "CurrentUser";
    setStoreConfig(config);
  }
  fs::path root_;
};

// Serial numbers in the order the store lists its certificates, which is the order the tests
// compare against.
std::vector<std::string> serials(const CertificateStore& store) {
  std::vector<std::string> out;
  for (const CertificatePtr& c : store.certificates()) out.push_back(c->serialNumber());
  return out;
}

TEST_F(StoreTest, PfxModernAndLegacyOpenWithTheirKey) {
  // The modern and the legacy PFX fixtures must behave the same: the same password, three
  // certificates and the same key details.
  for (const char* file : {"ecnpj.pfx", "ecnpj-legacy.pfx"}) {
    SCOPED_TRACE(file);
    Bytes pfx = fixture(file);
    EXPECT_TRUE(isPfxBlob(pfx));
    EXPECT_TRUE(verifyPfxPassword(pfx, "1234"));
    EXPECT_FALSE(verifyPfxPassword(pfx, "4321"));
    // An empty password is refused just like a wrong one.
    EXPECT_FALSE(verifyPfxPassword(pfx, ""));
    CertificateStore store = CertificateStore::importPfx(pfx, "1234");
    ASSERT_EQ(store.size(), 3u);  // the holder's certificate first, then the chain
    EXPECT_EQ(store.location(), StoreLocation::Memory);
    EXPECT_EQ(store.certificates()[0]->serialNumber(), "41C2A0B1D3E4F501");
    EXPECT_EQ(store.certificates()[0]->keyKind(), KeyKind::Software);
    // Only the holder's certificate carries the key; the first chain certificate reports
    // KeyKind::None.
    EXPECT_EQ(store.certificates()[1]->keyKind(), KeyKind::None);
    KeyInfo key = store.certificates()[0]->keyInfo();
    EXPECT_FALSE(key.hardware);
    EXPECT_EQ(key.providerType, 24);
    // A key imported from a PFX has no store folder, so its container name is "pfx:" followed by
    // the certificate thumbprint.
    EXPECT_EQ(key.containerName, "pfx:" + store.certificates()[0]->thumbprint());
  }
}

TEST_F(StoreTest, PfxFailuresAreToldApart) {
  // Wrong passwords must give kInvalidPassword, while a DER certificate, a five-byte blob and
  // empty input must all give kInvalidData.
  struct Case {
    Bytes data;
    std::string password;
    std::uint32_t code;
  } cases[] = {
      {fixture("ecnpj.pfx"), "errada", winerr::kInvalidPassword},
      {fixture("ecnpj-legacy.pfx"), "", winerr::kInvalidPassword},
      {fixture("ecnpj.crt.der"), "1234", winerr::kInvalidData},
      {Bytes{0x30, 0x03, 0x02, 0x01, 0x03}, "1234", winerr::kInvalidData},
      {Bytes{}, "1234", winerr::kInvalidData},
  };
  for (const Case& c : cases) {
    try {
      CertificateStore::importPfx(c.data, c.password);
      // Every case must throw; the failure message reports the input size, never the password.
      ADD_FAILURE() << "imported " << c.data.size() << " bytes";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_EQ(lastError(), c.code);
      // Skipped for the empty password, since an empty string is found in any message.
      if (!c.password.empty()) {
        EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos) << "the password is in the message";
      }
    }
  }
  // The bare DER certificate is turned down by both checks, which return false instead of
  // throwing.
  EXPECT_FALSE(isPfxBlob(fixture("ecnpj.crt.der")));
  EXPECT_FALSE(verifyPfxPassword(fixture("ecnpj.crt.der"), "1234"));
}

TEST_F(StoreTest, PfxLargerThanTheLimitIsRefused) {
  // Starts from the current config so the folders set in SetUp stay the same and only the size
  // limit changes.
  StoreConfig config = storeConfig();
  // With a limit of 1000 bytes the fixture is refused with kFileTooLarge even though its password
  // is right.
  config.maxPfxBytes = 1000;
  setStoreConfig(config);
  try {
    CertificateStore::importPfx(fixture("ecnpj.pfx"), "1234");
    FAIL() << "a PFX above the limit was imported";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), winerr::kFileTooLarge);
  }
}

// A PFX that holds certificates but no key still imports; asking such a certificate for keyInfo
// throws kNteBadKeyset instead of returning empty details.
TEST_F(StoreTest, PfxWithoutKeyGivesCertificatesWithoutKeys) {
  CertificateStore store = CertificateStore::importPfx(fixture("sem-chave.pfx"), "1234");
  ASSERT_FALSE(store.certificates().empty());
  for (const CertificatePtr& c : store.certificates()) EXPECT_FALSE(c->hasPrivateKey());
  try {
    store.certificates()[0]->keyInfo();
    FAIL() << "a key-less certificate reported a key";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), winerr::kNteBadKeyset);
  }
}

// Entries are listed in the order they were added, not sorted by serial, and every key file
// written for an entry must have mode 0600.
TEST_F(StoreTest, EntriesKeepImportOrderAndKeysAreWrittenPrivate) {
  // Opening a store whose folder does not exist yet gives an empty store, not an error.
  EXPECT_EQ(CertificateStore::open(StoreLocation::LocalMachine).size(), 0u);  // no folder yet
  for (const char* name : {"serial-00", "ecnpj", "ecpf"}) {
    Bytes key = fixture(std::string(name) + ".key.pem");
    CertificatePtr added =
        addToStore(StoreLocation::LocalMachine, fixture(std::string(name) + ".crt.der"), ByteView(key));
    EXPECT_EQ(added->keyKind(), KeyKind::Software);
  }
  // A PEM certificate added with no key becomes an entry whose keyKind is None.
  addToStore(StoreLocation::LocalMachine, fixture("sem-san.crt.pem"), std::nullopt);

  CertificateStore machine = CertificateStore::open(StoreLocation::LocalMachine);
  EXPECT_EQ(serials(machine), (std::vector<std::string>{"008F1E2D3C4B5A69788796A5B4C3D2E1F0", "41C2A0B1D3E4F501",
                                                        "41C2A0B1D3E4F503", "41C2A0B1D3E4F506"}));
  EXPECT_EQ(machine.certificates()[3]->keyKind(), KeyKind::None);
  EXPECT_EQ(machine.certificates()[0]->location(), StoreLocation::LocalMachine);
  EXPECT_EQ(CertificateStore::open(StoreLocation::CurrentUser).size(), 0u);

  // Counts key.pem files under the machine folder: three entries were added with keys and one
  // without, so exactly three files are expected.
  int keys = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "LocalMachine")) {
    if (entry.path().filename() != "key.pem") continue;
    ++keys;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // Only the permission bits are compared; 0600 means read and write for the owner and nothing
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  EXPECT_EQ(keys, 3);
  KeyInfo info = machine.certificates()[1]->keyInfo();
  EXPECT_FALSE(info.hardware);
  EXPECT_EQ(info.providerType, 24);
  // An entry's container name is its number and thumbprint; the second entry added gets "000002-"
  // followed by its thumbprint.
  EXPECT_EQ(info.containerName, "000002-" + machine.certificates()[1]->thumbprint());
}

// A duplicate is the same certificate in the same store, even when it is given in PEM the second
// time; a key that belongs to another certificate is refused with kNteBadKey.
TEST_F(StoreTest, DuplicatesAndForeignKeysAreRefused) {
  Bytes key = fixture("ecnpj.key.pem");
  addToStore(StoreLocation::CurrentUser, fixture("ecnpj.crt.der"), ByteView(key));
  try {
    addToStore(StoreLocation::CurrentUser, fixture("ecnpj.crt.pem"), ByteView(key));
    FAIL() << "the same certificate was added twice";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), winerr::kCryptExists);
  }
  // The same certificate in the other store is no duplicate.
  addToStore(StoreLocation::LocalMachine, fixture("ecnpj.crt.der"), ByteView(key));
  try {
    addToStore(StoreLocation::CurrentUser, fixture("ecpf.crt.der"), ByteView(key));
    FAIL() << "a key of another certificate was accepted";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), winerr::kNteBadKey);
  }
  // Neither refused call added an entry: the user store still holds only the first one.
  EXPECT_EQ(CertificateStore::open(StoreLocation::CurrentUser).size(), 1u);
}

// removeFromStore accepts the serial in either letter case and returns how many entries it
// removed; a second removal finds nothing, and the other store is not touched.
TEST_F(StoreTest, RemoveBySerialInEitherLetterCase) {
  Bytes key = fixture("ecnpj.key.pem");
  addToStore(StoreLocation::LocalMachine, fixture("ecnpj.crt.der"), ByteView(key));
  addToStore(StoreLocation::LocalMachine, fixture("sem-san.crt.der"), std::nullopt);
  EXPECT_EQ(removeFromStore(StoreLocation::LocalMachine, "41c2a0b1d3e4f501"), 1u);
  EXPECT_EQ(removeFromStore(StoreLocation::LocalMachine, "41C2A0B1D3E4F501"), 0u);
  EXPECT_EQ(removeFromStore(StoreLocation::CurrentUser, "41C2A0B1D3E4F506"), 0u);
  EXPECT_EQ(serials(CertificateStore::open(StoreLocation::LocalMachine)), std::vector<std::string>{"41C2A0B1D3E4F506"});
  // The next entry still comes after the remaining ones.
  addToStore(StoreLocation::LocalMachine, fixture("ecnpj.crt.der"), ByteView(key));
  EXPECT_EQ(serials(CertificateStore::open(StoreLocation::LocalMachine)),
            (std::vector<std::string>{"41C2A0B1D3E4F506", "41C2A0B1D3E4F501"}));
}

// A temporary ".new-" folder, an entry folder whose cert.der does not parse and a loose file are
// all passed over, and opening still succeeds with only the real entry.
TEST_F(StoreTest, StrayFilesAndDamagedEntriesAreNotCertificates) {
  addToStore(StoreLocation::LocalMachine, fixture("ecnpj.crt.der"), std::nullopt);
  fs::path folder = root_ / "LocalMachine";
  fs::create_directories(folder / ".new-123-456");
  fs::create_directories(folder / "000009-0000000000000000000000000000000000000000");
  std::ofstream(folder / "000009-0000000000000000000000000000000000000000" / "cert.der") << "not a certificate";
  std::ofstream(folder / "notes.txt") << "x";
  EXPECT_EQ(serials(CertificateStore::open(StoreLocation::LocalMachine)), std::vector<std::string>{"41C2A0B1D3E4F501"});
}

// A regular file where the store folder should be makes open throw StoreUnavailableError, whose
// message must contain the class id in braces.
TEST_F(StoreTest, AStoreFolderThatCannotBeReadStopsTheLayerWithTheClassId) {
  fs::create_directories(root_);
  std::ofstream(root_ / "LocalMachine") << "a file where the folder should be";
  try {
    CertificateStore::open(StoreLocation::LocalMachine);
    FAIL() << "an unreadable store opened";
  } catch (const StoreUnavailableError& e) {
    EXPECT_NE(std::string(e.what()).find("{91D221C4-0CD4-461C-A728-01D509321556}"), std::string::npos) << e.what();
  }
}

// Searches compare against the simple name form, which has no attribute labels, ignore letter case
// (accented letters included) and return the first match in store order; an empty text therefore
// returns the first entry added.
TEST_F(StoreTest, SubjectSearchIsASubstringOfTheSimpleNameWithoutRegardToCase) {
  for (const char* name : {"ecnpj", "acentos", "sem-virgula"})
    addToStore(StoreLocation::CurrentUser, fixture(std::string(name) + ".crt.der"), std::nullopt);
  CertificateStore store = CertificateStore::open(StoreLocation::CurrentUser);
  struct Case {
    std::string text, serial;
  } cases[] = {
      {"empresa exemplo", "41C2A0B1D3E4F501"},
      {"ICP-Brasil, SP", "41C2A0B1D3E4F501"},
      {"josé da conceição", "41C2A0B1D3E4F508"},
      {"JOSÉ DA CONCEIÇÃO:52998224725", "41C2A0B1D3E4F508"},
      {"UNICA", "41C2A0B1D3E4F507"},
      {"", "41C2A0B1D3E4F501"},  // an empty text is in every name
      {"CN=EMPRESA", ""},        // the simple form carries no attribute names
      {"nada disso", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CertificatePtr found = store.findBySubject(c.text);
    // A null result counts as an empty serial, and every miss must also leave kCryptNotFound as
    // the last error.
    EXPECT_EQ(found ? found->serialNumber() : std::string(), c.serial);
    if (!found) {
      EXPECT_EQ(lastError(), winerr::kCryptNotFound);
    }
  }
  // Unlike removeFromStore, findBySerial is case-sensitive: the lowercase serial finds nothing.
  EXPECT_TRUE(store.findBySerial("41C2A0B1D3E4F507"));
  EXPECT_FALSE(store.findBySerial("41c2a0b1d3e4f507"));
}

}  // namespace
}  // namespace zuzudid::certstore
