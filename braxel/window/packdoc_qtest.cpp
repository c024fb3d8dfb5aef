// The window's layer over the libraries, without a display: every file of the archive and image
// fuzz corpora opens, browses down its nested packs and shows its pictures without ending the
// process; a damaged archive opens with its intact entries and the reason.
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

#include "braxel/archive/pack_fixtures.h"
#include "braxel/window/packdoc.h"

struct PackEntry;

namespace {

// Everything a player can reach in the window: rows, nested packs, pictures, bytes.
int browse(bxw::PackFile& file, PackEntry* directory, int depth) {
  int reached = 0;
  for (const bxw::Row& row : bxw::rows_of(directory)) {
    ++reached;
    bxw::Picture picture;
    bxw::decode_picture(row.entry, &picture);
    std::vector<std::uint8_t> bytes;
    bxw::read_bytes(row.entry, 4096, &bytes);
    bxw::Outcome outcome;
    if (depth < 4)
      if (PackEntry* inner = file.open_nested(row.entry, &outcome)) reached += browse(file, inner, depth + 1);
  }
  return reached;
}

void write(const QString& path, const pack_fixtures::Bytes& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

}  // namespace

class PackDocTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { bxw::library_init(); }

  void everyCorpusFileOpens_data() {
    QTest::addColumn<QString>("path");
    const QDir corpus(QStringLiteral(HT_SOURCE_DIR "/fuzz/corpus"));
    for (const char* target :
         {"fuzz_braxel_pack", "fuzz_braxel_pack_nested", "fuzz_braxel_shpi", "fuzz_braxel_lz77",
          "fuzz_braxel_huffman", "fuzz_braxel_bytepair", "fuzz_braxel_bmp", "fuzz_braxel_gif",
          "fuzz_braxel_ilbm", "fuzz_braxel_jpeg", "fuzz_braxel_pcx", "fuzz_braxel_png", "fuzz_braxel_pel",
          "fuzz_braxel_exif", "fuzz_braxel_roundtrip"}) {
      const QDir dir(corpus.filePath(QString::fromLatin1(target)));
      for (const QString& name : dir.entryList(QDir::Files))
        QTest::newRow(qPrintable(QString::fromLatin1(target) + "/" + name)) << dir.filePath(name);
    }
  }
  void everyCorpusFileOpens() {
    QFETCH(QString, path);
    bxw::PackFile file;
    const bxw::Outcome outcome = file.open(path.toStdString());
    QVERIFY2(outcome.ok || !outcome.reason.empty(), "a failure always says why");
    if (file.root() != nullptr) {
      bxw::Picture picture;
      bxw::decode_picture(file.root(), &picture);
      if (!picture.rgba.empty())
        QCOMPARE(picture.rgba.size(), static_cast<std::size_t>(picture.width) * picture.height * 4);
    }
    if (file.directory() != nullptr) browse(file, file.directory(), 0);
  }

  // A directory entry pointing past the end: the other entries stay usable and the reason shows.
  void damagedArchiveOpensWithItsIntactEntries() {
    QTemporaryDir dir;
    pack_fixtures::Bytes bytes = pack_fixtures::bigf(
        {{"good.txt", pack_fixtures::text("hello")}, {"lost.dat", pack_fixtures::text("0123456789abcdef")}});
    bytes.resize(bytes.size() - 12);
    const QString path = dir.filePath("damaged.viv");
    write(path, bytes);
    bxw::PackFile file;
    const bxw::Outcome outcome = file.open(path.toStdString());
    QVERIFY(file.directory() != nullptr);
    QVERIFY(!outcome.reason.empty());
    const std::vector<bxw::Row> rows = bxw::rows_of(file.directory());
    QCOMPARE(rows.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(rows[0].name), QStringLiteral("good.txt"));
    std::vector<std::uint8_t> text;
    QVERIFY(bxw::read_bytes(rows[0].entry, 100, &text).ok);
    QCOMPARE(std::string(text.begin(), text.end()), std::string("hello"));
  }

  // A fatal error of the libraries (a missing file given to a command) comes back as a failure.
  void fatalErrorsComeBack() {
    QTemporaryDir dir;
    const bxw::Outcome outcome =
        bxw::replace_picture(dir.filePath("none.fsh").toStdString(), dir.filePath("none.png").toStdString(),
                             "ABCD", false, true, dir.filePath("out.fsh").toStdString());
    QVERIFY(!outcome.ok);
    QVERIFY(!outcome.reason.empty());
    QVERIFY(!QFile::exists(dir.filePath("out.fsh")));
  }
};

QTEST_GUILESS_MAIN(PackDocTest)
#include "packdoc_qtest.moc"
