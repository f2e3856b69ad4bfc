/*
 * Checks the envelope format: base64 text in 76-character CRLF lines wrapping a zip archive with
 * one entry. TBase64ZipUtils packs files, byte buffers or Windows-1252 text into it and unpacks
 * them again under a bound on inflated bytes. The tests pin the written byte layout and read
 * archives made by the zip tool and Python's zipfile. They also have Python and unzip read ours,
 * and compare the copying, sink, in-place and arriving readers and Base64FileText against each
 * other. The ZIP_MAX_INFLATED_BYTES setting is put in the environment during static
 * initialisation, before any test, so calls that pass no bound use 8M.
 */
#include "envelope/envelope.h"
#include "envelope/arriving_envelope.h"

#include "common/test_common.h"
#include "envelope/base64_file_text.h"
#include "envelope/zip_archive.h"
#include "text/base64.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

using namespace zuzudid;
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

// Calls without an explicit bound take it from the settings: keep it small for this program.
const bool kBoundSet = setenv("ZUZUDID_MAX_INFLATED_BYTES", "8M", 1) == 0;

// PDF-like content: text objects that compress well between runs of random bytes (images).
Bytes pdfLike(std::size_t size, unsigned seed) {
  // The fixed seed makes each document the same on every run.
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  const std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  out.insert(out.end(), header.begin(), header.end());
  int obj = 1;
  while (out.size() < size) {
    const std::string text =
        std::to_string(obj) + " 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
        std::to_string(obj + 1) + " 0 R >>\nendobj\nBT /F1 12 Tf 72 712 Td (Assinatura digital) Tj ET\n";
    ++obj;
    out.insert(out.end(), text.begin(), text.end());
    // Random runs of 0 to 2047 bytes keep the data from compressing to nearly nothing.
    const std::size_t randomRun = rng() % 2048;
    for (std::size_t i = 0; i < randomRun; ++i) out.push_back(static_cast<unsigned char>(rng()));
  }
  // Cuts the last object to the exact size. Size 0 yields an empty buffer even though the header
  // was added.
  out.resize(size);
  return out;
}

// Seeded noise that barely compresses.
Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Byte-vector form of the shared file helper.
Bytes readFile(const fs::path& p) {
  const std::string bytes = zuzudid::testcommon::readFile(p);
  return Bytes(bytes.begin(), bytes.end());
}

void writeFile(const fs::path& p, const Bytes& b) {
  zuzudid::testcommon::writeFile(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Little-endian, as zip stores its fields. at() throws std::out_of_range when the archive is too
// short.
std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
// Two little-endian halves. For example, bytes 50 4B 03 04 give 0x04034b50.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | (static_cast<std::uint32_t>(get16(b, at + 2)) << 16);
}
// Writes v little-endian over four existing bytes. Used to fake header fields.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

// Wraps any archive in the same text layout the writer uses, so foreign archives can be fed to the
// readers.
std::string envelopeOf(const Bytes& archive) { return text::base64Encode(archive, text::Base64Layout::lines76CrLf); }

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the setting, the tests that rely on the 8M default would prove nothing.
    ASSERT_TRUE(kBoundSet);
    dir_ = zuzudid::testcommon::scratchFolder();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a command of the real zip tool or Python; the test fails when it does.
  void run(const std::string& command) {
    // Commands run in the scratch folder, so relative file names refer to it.
    const std::string full = "cd '" + dir_.string() + "' && " + command;
    ASSERT_EQ(std::system(full.c_str()), 0) << full;
  }
  void python(const std::string& script) {
    // Every script gets the imports it needs on its first line.
    std::ofstream(dir_ / "make.py") << "import zipfile, io, sys\n" << script;
    run("python3 make.py");
  }

  fs::path dir_;
};

}  // namespace

TEST_F(EnvelopeTest, StreamFileAndTextRoundTrips) {
  // 57 bytes fill exactly one 76-character base64 line. 0 and 1 are the edge cases, and 300000
  // spans many lines.
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(57), std::size_t(300000)}) {
    const Bytes doc = pdfLike(size, 7);
    const std::string env = TBase64ZipUtils::arquivoStreamToBase64Zipado(doc);
    // An explicit 1 MiB bound is enough for the largest document here.
    EXPECT_EQ(TBase64ZipUtils::arquivoBase64ZipadoToStream(env, 1 << 20), doc) << size;
  }

  const Bytes doc = pdfLike(123457, 8);
  writeFile(dir_ / "documento.pdf", doc);
  const std::string env = TBase64ZipUtils::arquivoToBase64Zipado((dir_ / "documento.pdf").string());
  // No bound given, so the 8M setting applies.
  EXPECT_EQ(TBase64ZipUtils::arquivoBase64ZipadoToStream(env), doc);

  // Every character here exists in Windows-1252, so the text must come back unchanged.
  const std::string text = "JOSÉ DA CONCEIÇÃO – São João “aspas” € ‰ Œ œ Ÿ\r\nlinha 2\tfim";
  EXPECT_EQ(TBase64ZipUtils::stringDeBase64Zipada(TBase64ZipUtils::stringParaBase64Zipada(text)), text);
  // Characters outside Windows-1252 do not survive.
  EXPECT_EQ(TBase64ZipUtils::stringDeBase64Zipada(TBase64ZipUtils::stringParaBase64Zipada("Łódź 😀")), "?ód? ?");
}

TEST_F(EnvelopeTest, EmptyTexts) {
  // Empty text is read as nothing rather than as a damaged archive.
  EXPECT_TRUE(TBase64ZipUtils::arquivoBase64ZipadoToStream("").empty());
  const std::string env = TBase64ZipUtils::stringParaBase64Zipada("");
  // Packing "" still makes an archive with one empty entry, and both readers give that back as
  // empty.
  EXPECT_FALSE(env.empty());
  EXPECT_EQ(TBase64ZipUtils::stringDeBase64Zipada(env), "");
  EXPECT_TRUE(TBase64ZipUtils::arquivoBase64ZipadoToStream(env).empty());
}

TEST_F(EnvelopeTest, WrittenArchiveHasTheFixedLayout) {
  const Bytes doc = pdfLike(50000, 9);
  for (const bool asText : {false, true}) {
    const std::time_t before = std::time(nullptr);
    // The text form packs its entry as arq.txt and the byte form as arq.zeq. Both must use the
    // same layout.
    const std::string env = asText ? TBase64ZipUtils::stringParaBase64Zipada(std::string(20000, 'x'))
                                   : TBase64ZipUtils::arquivoStreamToBase64Zipado(doc);
    const std::time_t after = std::time(nullptr);
    const Bytes zip = text::base64DecodeLenient(env);
    const std::string name = asText ? "arq.txt" : "arq.zeq";

    // Local header.
    ASSERT_GE(zip.size(), 30u + 7 + 46 + 7 + 22);
    // Local file header signature.
    EXPECT_EQ(get32(zip, 0), 0x04034b50u);
    EXPECT_EQ(get16(zip, 4), 20);      // version needed
    EXPECT_EQ(get16(zip, 6), 0x0800);  // UTF-8 names, no data descriptor
    EXPECT_EQ(get16(zip, 8), 8);       // deflate
    const std::uint16_t dosTime = get16(zip, 10), dosDate = get16(zip, 12);
    const std::uint32_t crc = get32(zip, 14), csize = get32(zip, 18), usize = get32(zip, 22);
    EXPECT_EQ(get16(zip, 26), 7);  // name length
    EXPECT_EQ(get16(zip, 28), 0);  // extra length
    EXPECT_EQ(std::string(zip.begin() + 30, zip.begin() + 37), name);
    // With no extra field and no data descriptor, the archive's size is fixed by the compressed
    // size: 30 + 7 + data + 46 + 7 + 22.
    ASSERT_EQ(zip.size(), 30u + 7 + csize + 46 + 7 + 22);

    // Local time of packing in MS-DOS form.
    std::tm tm{};
    // MS-DOS date: years since 1980 in bits 9 to 15, month in 5 to 8, day in 0 to 4. Time: hour in
    // 11 to 15, minute in 5 to 10, seconds halved in 0 to 4.
    tm.tm_year = (dosDate >> 9) + 80;
    tm.tm_mon = ((dosDate >> 5) & 15) - 1;
    tm.tm_mday = dosDate & 31;
    tm.tm_hour = dosTime >> 11;
    tm.tm_min = (dosTime >> 5) & 63;
    tm.tm_sec = (dosTime & 31) * 2;
    // Lets mktime decide whether summer time applied at that moment.
    tm.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&tm);
    // The two-second resolution rounds seconds down, so the stamp may be up to 2 s before the
    // call.
    EXPECT_GE(stamped, before - 2);
    EXPECT_LE(stamped, after);

    if (!asText) {
      // The data: raw deflate (no zlib header), which zlib's own inflate takes back to the
      // document exactly, using all of the compressed bytes and no more.
      EXPECT_EQ(usize, doc.size());
      EXPECT_EQ(crc, crc32(0, doc.data(), static_cast<uInt>(doc.size())));
      EXPECT_LT(csize, doc.size());
      z_stream zs{};
      // Negative window bits make zlib expect raw deflate with no zlib header or trailer.
      ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
      // Extra room, so output longer than the document would appear in total_out instead of being
      // cut off.
      Bytes inflated(doc.size() + 16);
      Bytes compressed(zip.begin() + 37, zip.begin() + 37 + csize);
      zs.next_in = compressed.data();
      zs.avail_in = static_cast<uInt>(compressed.size());
      zs.next_out = inflated.data();
      zs.avail_out = static_cast<uInt>(inflated.size());
      EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
      // Every compressed byte was used, so no stray bytes sit between the data and the central
      // directory.
      EXPECT_EQ(zs.avail_in, 0u);
      inflated.resize(zs.total_out);
      inflateEnd(&zs);
      EXPECT_EQ(inflated, doc);
    } else {
      // Each 'x' is one byte in Windows-1252, so the entry holds 20000 bytes.
      EXPECT_EQ(usize, 20000u);
    }

    // Central directory record.
    const std::size_t cd = 37 + csize;
    // Central directory signature. Its fields must repeat the local header's.
    EXPECT_EQ(get32(zip, cd), 0x02014b50u);
    EXPECT_EQ(get16(zip, cd + 4), 20);  // made by 2.0, host byte 0
    EXPECT_EQ(get16(zip, cd + 6), 20);
    EXPECT_EQ(get16(zip, cd + 8), 0x0800);
    EXPECT_EQ(get16(zip, cd + 10), 8);
    EXPECT_EQ(get16(zip, cd + 12), dosTime);
    EXPECT_EQ(get16(zip, cd + 14), dosDate);
    EXPECT_EQ(get32(zip, cd + 16), crc);
    EXPECT_EQ(get32(zip, cd + 20), csize);
    EXPECT_EQ(get32(zip, cd + 24), usize);
    EXPECT_EQ(get16(zip, cd + 28), 7);
    EXPECT_EQ(get16(zip, cd + 30), 0);   // extra
    EXPECT_EQ(get16(zip, cd + 32), 0);   // comment
    EXPECT_EQ(get16(zip, cd + 34), 0);   // disk
    EXPECT_EQ(get16(zip, cd + 36), 0);   // internal attributes
    EXPECT_EQ(get32(zip, cd + 38), 0u);  // external attributes
    // The entry's local header starts the archive.
    EXPECT_EQ(get32(zip, cd + 42), 0u);  // local header offset
    EXPECT_EQ(std::string(zip.begin() + cd + 46, zip.begin() + cd + 53), name);

    // End of central directory.
    const std::size_t end = cd + 53;
    // End record: disk numbers 0, one entry on this disk and in total, a directory of 53 bytes (46
    // + 7), its offset, and no comment.
    EXPECT_EQ(get32(zip, end), 0x06054b50u);
    EXPECT_EQ(get16(zip, end + 4), 0);
    EXPECT_EQ(get16(zip, end + 6), 0);
    EXPECT_EQ(get16(zip, end + 8), 1);
    EXPECT_EQ(get16(zip, end + 10), 1);
    EXPECT_EQ(get32(zip, end + 12), 53u);
    EXPECT_EQ(get32(zip, end + 16), cd);
    EXPECT_EQ(get16(zip, end + 20), 0);
  }
}

TEST_F(EnvelopeTest, PackingInPiecesGivesTheSameArchive) {
  // 700000 bytes are read from the file in several pieces, so packing in pieces is tested on that
  // path too.
  const Bytes doc = pdfLike(700000, 15);  // several read pieces
  writeFile(dir_ / "documento.pdf", doc);
  Bytes fromFile = text::base64DecodeLenient(TBase64ZipUtils::arquivoToBase64Zipado((dir_ / "documento.pdf").string()));
  Bytes fromStream = text::base64DecodeLenient(TBase64ZipUtils::arquivoStreamToBase64Zipado(doc));
  // A size hint that is wrong either way only changes the buffer's growth.
  for (const std::uint64_t hint : {std::uint64_t(0), std::uint64_t(100), std::uint64_t(5000000)}) {
    std::size_t at = 0;
    // Feeds the writer pieces of 77777 bytes. Once at reaches doc.size(), the callback returns an
    // empty span, the only end signal it gives.
    Bytes pieces = envelope::writeSingleEntryZip("arq.zeq", hint, [&]() -> std::span<const unsigned char> {
      const std::size_t n = std::min<std::size_t>(77777, doc.size() - at);
      const std::span<const unsigned char> piece(doc.data() + at, n);
      at += n;
      return piece;
    });
    ASSERT_EQ(pieces.size(), fromStream.size()) << hint;
    // Bytes 10 to 13 are the local header's DOS time and date, and cd+12 to cd+15 are the same in
    // the central directory. Copying them over removes the only difference a clock tick can cause.
    for (std::size_t i : {10u, 11u, 12u, 13u}) pieces[i] = fromStream[i];
    // The central directory starts 53 + 22 bytes before the end.
    const std::size_t cd = pieces.size() - 22 - 53;
    for (std::size_t i = cd + 12; i < cd + 16; ++i) pieces[i] = fromStream[i];
    EXPECT_EQ(pieces, fromStream) << hint;
  }
  // The packing time may differ by a tick: compare everything else.
  ASSERT_EQ(fromFile.size(), fromStream.size());
  for (std::size_t i : {10u, 11u, 12u, 13u}) fromFile[i] = fromStream[i];
  const std::size_t cd = fromFile.size() - 22 - 53;
  for (std::size_t i = cd + 12; i < cd + 16; ++i) fromFile[i] = fromStream[i];
  EXPECT_EQ(fromFile, fromStream);
}

TEST_F(EnvelopeTest, Base64LinesOf76WithCrLfAfterEveryFullLine) {
  bool sawMultipleOf57 = false, sawOther = false;
  // Runs until both kinds of archive length have been seen, or 120 sizes have been tried.
  for (std::size_t n = 0; n < 120 && !(sawMultipleOf57 && sawOther); ++n) {
    const Bytes doc = randomBytes(n, static_cast<unsigned>(n));
    const std::string env = TBase64ZipUtils::arquivoStreamToBase64Zipado(doc);
    const std::size_t archiveLength = text::base64DecodeLenient(env).size();
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < env.size()) {
      const auto br = env.find("\r\n", at);
      lines.push_back(env.substr(at, br == std::string::npos ? std::string::npos : br - at));
      at = br == std::string::npos ? env.size() : br + 2;
    }
    // Every line except the last has exactly 76 characters.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i].size(), 76u);
    for (std::size_t i = 0; i < env.size(); ++i) {
      if (env[i] == '\n') {
        ASSERT_TRUE(i > 0 && env[i - 1] == '\r') << "bare LF at " << i;
      }
      if (env[i] == '\r') {
        ASSERT_TRUE(i + 1 < env.size() && env[i + 1] == '\n') << "bare CR at " << i;
      }
    }
    // When the length is a multiple of 57, every line is full. The text then ends with CRLF and
    // needs no '=' padding.
    if (archiveLength % 57 == 0) {
      sawMultipleOf57 = true;
      EXPECT_EQ(env.substr(env.size() - 2), "\r\n") << n;
      EXPECT_EQ(lines.back().size(), 76u);
      EXPECT_EQ(lines.size(), archiveLength / 57);
      EXPECT_EQ(env.find('='), std::string::npos);
    } else {
      sawOther = true;
      // Otherwise the last line carries no break. For example, 10 leftover bytes make 4 groups, a
      // last line of 16 characters.
      EXPECT_NE(env.back(), '\n') << n;
      // 55 or 56 bytes left make a last line of 76 characters, still without a line break.
      EXPECT_LE(lines.back().size(), 76u);
      EXPECT_EQ(lines.size(), archiveLength / 57 + 1);
      EXPECT_EQ(lines.back().size() % 4, 0u);
    }
    EXPECT_EQ(TBase64ZipUtils::arquivoBase64ZipadoToStream(env), doc);
  }
  EXPECT_TRUE(sawMultipleOf57);
  EXPECT_TRUE(sawOther);
}

TEST_F(EnvelopeTest, LfOnlyBlanksAndStrayCharactersAreSkipped) {
  const Bytes doc = pdfLike(20000, 10);
  const std::string env = TBase64ZipUtils::arquivoStreamToBase64Zipado(doc);
  std::string lfOnly, sprinkled, oneLine;
  // Three variants: CR removed, everything on one line, and the original with spaces, tabs, a
  // two-byte UTF-8 'é' and '*' sprinkled in.
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env[i] != '\r') lfOnly += env[i];
    if (env[i] != '\r' && env[i] != '\n') oneLine += env[i];
    sprinkled += env[i];
    if (i % 7 == 3) sprinkled += ' ';
    if (i % 50 == 11) sprinkled += "\t\xC3\xA9*";
  }
  sprinkled = "  \r\n" + sprinkled + " \r\n\r\n";
  for (const std::string* variant : {&lfOnly, &sprinkled, &oneLine}) {
    EXPECT_EQ(TBase64ZipUtils::arquivoBase64ZipadoToStream(*variant), doc);
  }
  const std::string textEnv = TBase64ZipUtils::stringParaBase64Zipada("Conceição");
  std::string textLf;
  for (char c : textEnv) {
    if (c != '\r') textLf += c;
  }
  // Blanks around an LF-only text envelope are skipped too.
  EXPECT_EQ(TBase64ZipUtils::stringDeBase64Zipada(" " + textLf + "\n"), "Conceição");
}

TEST_F(EnvelopeTest, ArchivesWrittenByTheZipTool) {
  const Bytes doc = pdfLike(200000, 11);
  writeFile(dir_ / "documento.pdf", doc);
  // Default deflate, next to a stored entry made with -0.
  run("zip -q deflated.zip documento.pdf");
  run("zip -q -0 stored.zip documento.pdf");
  // From a pipe to a pipe: zip64 sizes and a data descriptor after the data.
  run("cat documento.pdf | zip -q - - | cat > streamed.zip");
  // All three layouts must give back the document.
  for (const char* name : {"deflated.zip", "stored.zip", "streamed.zip"}) {
    const std::string env = envelopeOf(readFile(dir_ / name));
    EXPECT_EQ(TBase64ZipUtils::arquivoBase64ZipadoToStream(env), doc) << name;
  }
  const Bytes stored = readFile(dir_ / "stored.zip");
  // Method 0 at offset 8 shows that the stored path is really covered.
  EXPECT_EQ(get16(stored, 8), 0) << "the zip tool did not store the entry";
  const Bytes streamed = readFile(dir_ / "streamed.zip");
  // Bit 3 of the flags marks a data descriptor after the data, so the reader cannot rely on the
  // local header's sizes.
  EXPECT_EQ(get16(streamed, 6) & 8, 8) << "the zip tool wrote no data descriptor";

  std::ofstream(dir_ / "nota.txt", std::ios::binary) << "Conceição";  // UTF-8 bytes, read as Windows-1252
  run("zip -q text.zip nota.txt");
  // Each two-byte UTF-8 character becomes two Windows-1252 characters. C3 A7 gives "Ã§" and C3 A3
  // gives "Ã£".
  EXPECT_EQ(TBase64ZipUtils::stringDeBase64Zipada(envelopeOf(readFile(dir_ / "text.zip"))), "ConceiÃ§Ã£o");
}

TEST_F(EnvelopeTest, ArchivesWrittenByPythonZipfile) {
  const Bytes doc = pdfLike(150000, 12);
  writeFile(dir_ / "documento.pdf", doc);
  // Each archive tests one layout. One entry has a different name and a folder, so the name is
  // ignored. The others cover stored data; zip64 with a descriptor written to a stream that cannot
  // seek; two entries; none; bzip2; a long comment containing an end-record signature; an unknown
  // extra field; zip64 sizes only; and 5000 bytes before the archive.
  python(R"(
data = open('documento.pdf', 'rb').read()
with zipfile.ZipFile('deflated.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('pasta/outro nome.pdf', data)
with zipfile.ZipFile('stored.zip', 'w', zipfile.ZIP_STORED) as z:
    z.writestr('arq.zeq', data)
class Pipe(io.RawIOBase):
    def __init__(self): self.buf = bytearray()
    def writable(self): return True
    def write(self, b): self.buf += b; return len(b)
pipe = Pipe()
with zipfile.ZipFile(pipe, 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('arq.zeq', 'w', force_zip64=True) as f:
        f.write(data)
open('zip64-descriptor.zip', 'wb').write(bytes(pipe.buf))
with zipfile.ZipFile('two.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('first.txt', b'primeiro')
    z.writestr('second.txt', b'segundo')
with zipfile.ZipFile('none.zip', 'w') as z:
    pass
with zipfile.ZipFile('bzip2.zip', 'w', zipfile.ZIP_BZIP2) as z:
    z.writestr('arq.zeq', data)
with zipfile.ZipFile('commented.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.comment = b'PK\x05\x06 a comment that looks like an end record ' + b'x' * 3000
    z.writestr('arq.zeq', data)
with zipfile.ZipFile('extra.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    info = zipfile.ZipInfo('arq.zeq')
    info.compress_type = zipfile.ZIP_DEFLATED
    info.extra = b'\xfe\xca\x10\x00' + b'e' * 16
    z.writestr(info, data)
# Sizes kept in zip64 extra fields only: the central directory's own fields say 0xFFFFFFFF.
limit = zipfile.ZIP64_LIMIT
zipfile.ZIP64_LIMIT = 0
with zipfile.ZipFile('zip64-sizes.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('arq.zeq', data)
zipfile.ZIP64_LIMIT = limit
open('prefixed.zip', 'wb').write(b'MZ' + b'\x00' * 5000)
with zipfile.ZipFile('prefixed.zip', 'a', zipfile.ZIP_DEFLATED) as z:
    z.writestr('arq.zeq', data)
)");
  // Each read whole and in pieces: the entry's bytes are found where each layout puts them.
  for (const char* name : {"deflated.zip", "stored.zip", "zip64-descriptor.zip", "commented.zip", "extra.zip",
                           "zip64-sizes.zip", "prefixed.zip"}) {
    // Read whole and through a sink, each layout must give the same bytes.
    const std::string env = envelopeOf(readFile(dir_ / name));
    EXPECT_EQ(TBase64ZipUtils::arquivoBase64ZipadoToStream(env), doc) << name;
    Bytes pieces;
    TBase64ZipUtils::arquivoBase64ZipadoToSink(
        env, [&](const unsigned char* data, std::size_t size) { pieces.insert(pieces.end(), data, data + size); });
    EXPECT_EQ(pieces, doc) << name;
  }
  const Bytes z64 = readFile(dir_ / "zip64-descriptor.zip");
  // 45 is the version needed for zip64.
  EXPECT_EQ(get16(z64, 4), 45);
  EXPECT_EQ(get16(z64, 6) & 8, 8);
  const Bytes z64Sizes = readFile(dir_ / "zip64-sizes.zip");
  // The local header's compressed size holds the 0xFFFFFFFF marker, so the real sizes exist only
  // in the zip64 field.
  EXPECT_EQ(get32(z64Sizes, 18), 0xFFFFFFFFu) << "no zip64 sizes in the local header";

  // Two entries: the stream takes the first, the text function gives "".
  const std::string two = envelopeOf(readFile(dir_ / "two.zip"));
  // The byte reader takes the first entry, while the text reader refuses two entries by returning
  // "".
  const Bytes first = TBase64ZipUtils::arquivoBase64ZipadoToStream(two);
  EXPECT_EQ(std::string(first.begin(), first.end()), "primeiro");
  EXPECT_EQ(TBase64ZipUtils::stringDeBase64Zipada(two), "");

  // No entry at all.
  const std::string none = envelopeOf(readFile(dir_ / "none.zip"));
  EXPECT_EQ(TBase64ZipUtils::stringDeBase64Zipada(none), "");
  // An archive with no entry is "" as text but an error for the byte reader.
  EXPECT_THROW(TBase64ZipUtils::arquivoBase64ZipadoToStream(none), EZipException);

  // A method other than stored or deflated.
  try {
    TBase64ZipUtils::arquivoBase64ZipadoToStream(envelopeOf(readFile(dir_ / "bzip2.zip")));
    ADD_FAILURE() << "a bzip2 entry was read";
  } catch (const EZipException& e) {
    // The error must name the reason: the method is not supported.
    EXPECT_NE(std::string(e.what()).find("Compression method not supported"), std::string::npos) << e.what();
  }

  // Python reads what we write.
  writeFile(dir_ / "ours.zip", text::base64DecodeLenient(TBase64ZipUtils::arquivoStreamToBase64Zipado(doc)));
  // Python checks the CRC, the single entry named arq.zeq, deflate as method 8, and the bytes.
  python(R"(
z = zipfile.ZipFile('ours.zip')
assert z.testzip() is None
info = z.infolist()
assert len(info) == 1 and info[0].filename == 'arq.zeq' and info[0].compress_type == 8
assert z.read('arq.zeq') == open('documento.pdf', 'rb').read()
)");
  // And Info-ZIP's unzip: the archive tests clean and gives the document back.
  run("unzip -tq ours.zip");
  // unzip -p writes the entry to stdout, and cmp compares it with the document.
  run("unzip -p ours.zip arq.zeq | cmp - documento.pdf");
}

TEST_F(EnvelopeTest, AnEntryPastTheBoundStopsWithAClearError) {
  // 16 MiB of zeros pack into under 50000 characters, far past both bounds used below.
  const Bytes zeros(16u << 20, 0);
  const std::string bomb = TBase64ZipUtils::arquivoStreamToBase64Zipado(zeros);
  EXPECT_LT(bomb.size(), 50000u);
  const auto expectBoundError = [](const std::function<void()>& call, const char* what) {
    try {
      call();
      ADD_FAILURE() << what << ": no error";
    } catch (const EZipException& e) {
      // The error must name the setting, so the operator knows which limit to raise.
      EXPECT_NE(std::string(e.what()).find("MAX_INFLATED_BYTES"), std::string::npos) << what << ": " << e.what();
    }
  };
  expectBoundError([&] { TBase64ZipUtils::arquivoBase64ZipadoToStream(bomb, 1 << 20); }, "explicit bound");
  // Without a bound the setting counts (8M in this program).
  expectBoundError([&] { TBase64ZipUtils::arquivoBase64ZipadoToStream(bomb); }, "setting");

  // A header that claims a small size changes nothing.
  Bytes lying = text::base64DecodeLenient(bomb);
  // Compressed size, from the local header.
  const std::size_t csize = get32(lying, 18);
  // The uncompressed size is changed to 100 in the local header (offset 22) and in the central
  // directory (offset 24 of its record).
  put32(lying, 22, 100);
  put32(lying, 37 + csize + 24, 100);
  // The reader counts the bytes it actually inflates rather than trusting the claim, so the bound
  // still trips.
  EXPECT_THROW(TBase64ZipUtils::arquivoBase64ZipadoToStream(envelopeOf(lying), 1 << 20), EZipException);
  // ... and an entry larger than it claims is damaged even below the bound.
  EXPECT_THROW(TBase64ZipUtils::arquivoBase64ZipadoToStream(envelopeOf(lying), 1ull << 30), EZipException);

  // Exactly at the bound is allowed.
  const Bytes doc = pdfLike(100000, 13);
  // A document of 100000 bytes, used to test the exact edge.
  const std::string env = TBase64ZipUtils::arquivoStreamToBase64Zipado(doc);
  // A bound equal to the size passes, and one byte less fails.
  EXPECT_EQ(TBase64ZipUtils::arquivoBase64ZipadoToStream(env, doc.size()), doc);
  EXPECT_THROW(TBase64ZipUtils::arquivoBase64ZipadoToStream(env, doc.size() - 1), EZipException);
  // "abcdef" is 6 bytes against a bound of 5, so the text reader applies the bound as well.
  EXPECT_THROW(TBase64ZipUtils::stringDeBase64Zipada(TBase64ZipUtils::stringParaBase64Zipada("abcdef"), 5),
               EZipException);
}

// Unpacking piece by piece (as the server writes the request's document to its file): the same
// bytes, never more than a piece of 1 MiB at a time once the entry is large, and the same
// errors for a bomb or a lying header, with at most the bound handed over before them.
TEST_F(EnvelopeTest, UnpackingInPiecesHoldsOnlyAPieceAtATime) {
  // Records what the sink was given: all the bytes, the largest single piece, and how many pieces.
  struct Collected {
    Bytes bytes;
    std::size_t largestPiece = 0;
    std::size_t pieces = 0;
  };
  // Passes the bound explicitly, so the setting plays no part.
  const auto collect = [](const std::string& env, std::uint64_t bound, Collected& c) {
    TBase64ZipUtils::arquivoBase64ZipadoToSink(
        env,
        [&](const unsigned char* data, std::size_t size) {
          c.bytes.insert(c.bytes.end(), data, data + size);
          c.largestPiece = std::max(c.largestPiece, size);
          ++c.pieces;
        },
        bound);
  };

  struct Case {
    const char* what;
    Bytes doc;
    std::size_t largestAllowed;
  };
  // largestAllowed is 300000 for the small document, 1 MiB for the large ones, and 0 for the empty
  // one, so that one may give only empty pieces or none.
  const Case cases[] = {
      {"small document, one piece", pdfLike(300000, 21), 300000},
      // Even with its size declared: whole only up to 1 MiB, whatever the header claims.
      {"3 MiB document, in pieces", pdfLike(3u << 20, 23), 1u << 20},
      {"40 MiB of zeros from a small envelope", Bytes(40u << 20, 0), 1u << 20},
      {"empty document", Bytes{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string env = TBase64ZipUtils::arquivoStreamToBase64Zipado(c.doc);
    Collected got;
    // A bound of 1 GiB, which no case here reaches.
    collect(env, 1ull << 30, got);
    EXPECT_EQ(got.bytes, c.doc);
    EXPECT_LE(got.largestPiece, c.largestAllowed);
  }

  // Past the bound: the bound's error, with no more than the bound handed over.
  const std::string bomb = TBase64ZipUtils::arquivoStreamToBase64Zipado(Bytes(40u << 20, 0));
  Collected partial;
  try {
    // With a 3 MiB bound against 40 MiB of zeros, the error must come before more than the bound
    // has been handed to the sink.
    collect(bomb, 3u << 20, partial);
    ADD_FAILURE() << "no error past the bound";
  } catch (const EZipException& e) {
    EXPECT_NE(std::string(e.what()).find("MAX_INFLATED_BYTES"), std::string::npos) << e.what();
  }
  EXPECT_LE(partial.bytes.size(), 3u << 20);

  // A header that claims more than the entry holds, or less, fails as the whole reading does.
  Bytes lying = text::base64DecodeLenient(TBase64ZipUtils::arquivoStreamToBase64Zipado(pdfLike(200000, 22)));
  // The sizes are rewritten at the same two offsets as in the bound test.
  const std::size_t csize = get32(lying, 18);
  // 100 is below and 900000 is above the real 200000, and both readers must fail in both
  // directions.
  for (const std::uint32_t claimed : {std::uint32_t(100), std::uint32_t(900000)}) {
    SCOPED_TRACE(claimed);
    put32(lying, 22, claimed);
    put32(lying, 37 + csize + 24, claimed);
    Collected c;
    EXPECT_THROW(collect(envelopeOf(lying), 1ull << 30, c), EZipException);
    EXPECT_THROW(TBase64ZipUtils::arquivoBase64ZipadoToStream(envelopeOf(lying), 1ull << 30), EZipException);
  }
}

// Reading the envelope text in its own buffer, or as it arrives in parts of any size, hands over
// the same bytes and fails the same way.
TEST_F(EnvelopeTest, UnpackingInPlaceOrAsItArrivesGivesTheSameBytesAndErrors) {
  using Unpack = std::function<Bytes(std::string, std::uint64_t)>;
  // Builds a sink that appends every piece to out.
  const auto sinkInto = [](Bytes& out) {
    return [&out](const unsigned char* data, std::size_t size) { out.insert(out.end(), data, data + size); };
  };
  // Feeds the envelope to ArrivingEnvelope in parts of partSize. substr clamps the last part, and
  // textSize must add up to the whole text.
  const auto arriving = [&](std::size_t partSize) -> Unpack {
    return [=](std::string env, std::uint64_t bound) {
      envelope::ArrivingEnvelope e;
      for (std::size_t at = 0; at < env.size(); at += partSize) e.add(std::string_view(env).substr(at, partSize));
      EXPECT_EQ(e.textSize(), env.size());
      Bytes out;
      e.entryTo(sinkInto(out), bound);
      return out;
    };
  };
  // The in-place reader takes the text by move, so it may work inside that string's own buffer.
  const std::vector<std::pair<std::string, Unpack>> readers = {
      {"in place",
       [&](std::string env, std::uint64_t bound) {
         Bytes out;
         TBase64ZipUtils::arquivoBase64ZipadoToSinkInPlace(std::move(env), sinkInto(out), bound);
         return out;
       }},
      {"arriving in parts of 32747", arriving(32747)},
      {"arriving in parts of 7", arriving(7)},
  };
  for (const auto& [how, unpack] : readers) {
    SCOPED_TRACE(how);
    for (const Bytes& doc : {Bytes{}, pdfLike(1, 31), pdfLike(100000, 32), randomBytes(3u << 20, 33)}) {
      SCOPED_TRACE(doc.size());
      std::string env = TBase64ZipUtils::arquivoStreamToBase64Zipado(doc);
      // Inserting mid-text puts skipped characters inside the stream, not only at its edges.
      env.insert(env.size() / 2, " \n\t*");  // stray characters are skipped as in the copying reading
      EXPECT_EQ(unpack(env, 1ull << 30), doc);
    }
    // Empty text gives no bytes and no error, as in the copying reader.
    EXPECT_TRUE(unpack("", 1 << 20).empty());
    const std::string bomb = TBase64ZipUtils::arquivoStreamToBase64Zipado(Bytes(16u << 20, 0));
    try {
      unpack(bomb, 1 << 20);
      ADD_FAILURE() << "no error past the bound";
    } catch (const EZipException& e) {
      EXPECT_NE(std::string(e.what()).find("MAX_INFLATED_BYTES"), std::string::npos) << e.what();
    }
    // The copying reader's message is the reference, and each other reader must throw the same
    // text.
    for (const std::string& damaged : {std::string("Isto não é um envelope."), envelopeOf(randomBytes(5000, 34))}) {
      std::string expected;
      try {
        TBase64ZipUtils::arquivoBase64ZipadoToStream(damaged, 1 << 20);
      } catch (const EZipException& e) {
        expected = e.what();
      }
      // Makes sure the reference really threw, so an empty expected text cannot match by accident.
      ASSERT_FALSE(expected.empty());
      try {
        unpack(damaged, 1 << 20);
        ADD_FAILURE() << "no error";
      } catch (const EZipException& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
  }
}

// The answer's text made piece by piece from its packed file: the envelope's text, character for
// character, however it is cut.
TEST_F(EnvelopeTest, TextOfAPackedFileReadInPiecesIsTheEnvelopeText) {
  // Writes the bytes, opens them, and serves their envelope text through Base64FileText with the
  // file's size.
  const auto textOf = [&](const Bytes& bytes) {
    const fs::path file = dir_ / "packed.zip";
    writeFile(file, bytes);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return std::make_unique<envelope::Base64FileText>(fd, bytes.size());
  };
  // Sizes around one and two full 57-byte lines (56, 57, 58, 114, 115) and around the group of 3
  // (1, 2, 3).
  for (const std::size_t n : {0, 1, 2, 3, 56, 57, 58, 114, 115, 1000, 100003}) {
    SCOPED_TRACE(n);
    const Bytes bytes = randomBytes(n, static_cast<unsigned>(n));
    const std::string expected = text::base64Encode(bytes, text::Base64Layout::lines76CrLf);
    const auto text = textOf(bytes);
    ASSERT_EQ(text->size(), expected.size());
    // A full line is 78 characters with its CRLF, so pieces of 77, 78 and 79 cross line ends at
    // every offset.
    for (const std::size_t piece : {1, 77, 78, 79, 1000, 32747}) {
      std::string got;
      // read appends to got, so reading in order rebuilds the whole text.
      for (std::uint64_t at = 0; at < text->size(); at += piece) text->read(at, piece, got);
      ASSERT_EQ(got, expected) << "pieces of " << piece;
    }
    std::string past;
    // A read at the end, or of length 0, must append nothing.
    text->read(text->size(), 10, past);
    text->read(text->size() / 2, 0, past);
    EXPECT_TRUE(past.empty());
  }

  // The packed archive of a file gives the text of its envelope, which unpacks to the file.
  const Bytes doc = pdfLike(250000, 35);
  writeFile(dir_ / "documento.pdf", doc);
  // arquivoToZip gives the raw archive whose envelope text the file reader serves.
  const Bytes zip = TBase64ZipUtils::arquivoToZip((dir_ / "documento.pdf").string());
  const auto text = textOf(zip);
  std::string whole;
  text->read(0, static_cast<std::size_t>(text->size()), whole);
  EXPECT_EQ(whole, envelopeOf(zip));
  EXPECT_EQ(TBase64ZipUtils::arquivoBase64ZipadoToStream(whole), doc);
  // A missing file fails with the open error, not a zip error.
  EXPECT_THROW(TBase64ZipUtils::arquivoToZip((dir_ / "nada.pdf").string()), EFOpenError);
}

TEST_F(EnvelopeTest, DamagedArchivesFailWithTheReadersError) {
  const Bytes doc = pdfLike(100000, 14);
  // A good archive, to damage in different ways below.
  const Bytes good = text::base64DecodeLenient(TBase64ZipUtils::arquivoStreamToBase64Zipado(doc));
  const std::size_t csize = get32(good, 18);

  Bytes flipped = good;  // damage inside the deflated data
  // Sixteen bytes in the middle of the deflated data are changed.
  for (std::size_t i = 37 + csize / 2; i < 37 + csize / 2 + 16; ++i) flipped[i] ^= 0x5A;
  Bytes badCrc = good;
  // The CRC is changed in both the local header and the central directory, so only the check
  // against the data can catch it.
  put32(badCrc, 14, get32(good, 14) ^ 1);
  put32(badCrc, 37 + csize + 16, get32(good, 14) ^ 1);
  // Half the archive, so the central directory and the end record are gone.
  const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // Only the 22-byte end record is dropped.
  const Bytes noEnd(good.begin(), good.end() - 22);

  struct Case {
    const char* what;
    std::string envelope;
  } cases[] = {
      {"not base64 of a zip", "Isto não é um envelope."},
      {"random bytes", envelopeOf(randomBytes(5000, 3))},
      {"flipped data", envelopeOf(flipped)},
      {"wrong CRC", envelopeOf(badCrc)},
      {"truncated", envelopeOf(truncated)},
      {"no end record", envelopeOf(noEnd)},
  };
  for (const auto& c : cases) {
    // Every case must fail in both readers with the zip error type.
    EXPECT_THROW(TBase64ZipUtils::arquivoBase64ZipadoToStream(c.envelope, 1 << 20), EZipException) << c.what;
    EXPECT_THROW(TBase64ZipUtils::stringDeBase64Zipada(c.envelope, 1 << 20), EZipException) << c.what;
  }
}

TEST_F(EnvelopeTest, AFileThatCannotBeOpened) {
  const std::string missing = (dir_ / "não existe.pdf").string();
  try {
    TBase64ZipUtils::arquivoToBase64Zipado(missing);
    ADD_FAILURE() << "no error";
  } catch (const EFOpenError& e) {
    // The message quotes the path and adds the system's error text.
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  try {
    // A folder opens but cannot be read as a file, and that too is an open error.
    TBase64ZipUtils::arquivoToBase64Zipado(dir_.string());
    ADD_FAILURE() << "a folder was packed";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + dir_.string() + "\". Is a directory");
  }
}
