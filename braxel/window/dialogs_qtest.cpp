// The player faces and patch dialogs against braxel's console commands: the same game folder and
// pictures give the same archives and the same patch file, a failed install changes nothing, and
// the pictures the faces dialog shows are the ones the game gets.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <map>

#include "braxel/archive/pack.h"
#include "braxel/archive/pack_fixtures.h"
#include "braxel/cli/console/console.h"
#include "braxel/cli/shpi_fixtures.h"
#include "braxel/image/imagefile.h"
#include "braxel/image/shpi.h"
#include "braxel/window/facesdialog.h"
#include "braxel/window/patchdialog.h"

namespace {

using namespace pack_fixtures;
using namespace shpi_fixtures;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Every file below a folder with its bytes.
std::map<std::string, Bytes> snapshot(const fs::path& root) {
  std::map<std::string, Bytes> all;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) all[fs::relative(e.path(), root).generic_string()] = read_file(e.path());
  return all;
}

std::vector<Colour> ramp() {
  std::vector<Colour> colours(256);
  for (int i = 0; i < 256; ++i)
    colours[i] = {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2 + 40)};
  return colours;
}

Bytes image_pack(const char* name, int width, int height, std::uint8_t shade = 7) {
  Bytes pixels(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(shade + i % 5);
  return shpi_pack("GIMX", {{name, image_block(0x7B, width, height, pixels, palette_block(ramp()))}});
}

// A game folder of edition 99 or 98 with face 1 in every archive.
void make_game(const fs::path& root, int edition) {
  if (edition == 98) {
    write_file(root / "required/FACES.VIV", bigf({{"FAC00001.FSH", image_pack("face", 8, 8)}}));
    write_file(root / "PHOTOS/BPHOTO.VIV", bigf({{"L001.FSH", image_pack("l001", 60, 80)}}));
    write_file(root / "PHOTOS/SPHOTO.VIV", bigf({{"S001.FSH", image_pack("s001", 52, 74)}}));
  } else {
    write_file(root / "gamedata/FACES99.VIV", bigf({{"FAC00001.FSH", image_pack("FAC1", 8, 8)}}));
    write_file(root / "PHOTOS/BPHOTO.VIV", bigf({{"0001.fsh", image_pack("0001", 60, 80)}}));
    write_file(root / "PHOTOS/SPHOTO.VIV", bigf({{"0001.fsh", image_pack("0001", 36, 43)}}));
  }
}

// A PNG with a soft pattern: a bright face on a dark edge, so that the small photo is cut from
// the middle of the large one.
void write_png(const fs::path& path, int width, int height, int seed) {
  ShapeImage p;
  p.width = static_cast<std::int16_t>(width);
  p.height = static_cast<std::int16_t>(height);
  p.rgb = static_cast<std::uint8_t*>(console.allocate(static_cast<std::size_t>(width) * height * 3));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* c = p.rgb + 3 * (static_cast<std::size_t>(y) * width + x);
      const bool edge = x < 3 || x >= width - 3;
      c[0] = edge ? 5 : static_cast<std::uint8_t>(120 + (x * 7 + seed) % 120);
      c[1] = edge ? 5 : static_cast<std::uint8_t>(90 + (y * 5 + seed) % 100);
      c[2] = edge ? 5 : static_cast<std::uint8_t>(60 + ((x + y) * 3) % 80);
    }
  ImageBytes png;
  ImageError error;
  QVERIFY(png_encode(p, &png, &error));
  write_file(path, Bytes(png.data, png.data + png.size));
  image_bytes_release(&png);
  shape_image_release(&p);
}

// The picture `name` of the image pack `pack` inside an archive, as the game would show it.
QImage installed_picture(const fs::path& archive, const char* pack, const char* name) {
  QImage image;
  std::string ignored;
  console_catch_fatal(
      [&] {
        PackEntry* dir = pack_open(archive.c_str(), 0);
        PackEntry* e = dir == nullptr ? nullptr : pack_find(dir, pack);
        std::int64_t size = 0;
        std::uint8_t* data = e == nullptr ? nullptr : pack_read_whole(e, &size);
        ShpiDirectory images;
        ShpiError error;
        if (data != nullptr &&
            shpi_scan(data, static_cast<std::size_t>(size), &images, &error) == ShpiStatus::kOk)
          for (std::size_t i = 0; i < images.entries.size(); ++i) {
            if (std::string(images.entries[i].name) != name) continue;
            ShapeImage p;
            if (shpi_decode_entry(data, static_cast<std::size_t>(size), images, i, &p, &error) ==
                ShpiStatus::kOk) {
              image = QImage(p.width, p.height, QImage::Format_ARGB32);
              for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) {
                  const std::uint8_t* c = p.rgb + 3 * (static_cast<std::size_t>(y) * p.width + x);
                  const int a = p.alpha != nullptr ? p.alpha[static_cast<std::size_t>(y) * p.width + x] : 255;
                  image.setPixel(x, y, qRgba(c[0], c[1], c[2], a));
                }
            }
            shape_image_release(&p);
          }
        console.release(data);
        pack_release(dir);
      },
      &ignored, &ignored);
  return image;
}

// Runs braxel in a folder; gives its exit status.
int run_braxel(const fs::path& folder, const QStringList& args, QString* output = nullptr) {
  QProcess braxel;
  braxel.setWorkingDirectory(QString::fromStdString(folder.string()));
  braxel.setProcessChannelMode(QProcess::MergedChannels);
  braxel.start(QStringLiteral(BRAXEL_EXE), args);
  braxel.waitForFinished(-1);
  if (output != nullptr) *output = QString::fromLocal8Bit(braxel.readAll());
  return braxel.exitStatus() == QProcess::NormalExit ? braxel.exitCode() : -1;
}

QString q(const fs::path& p) {
  return QString::fromStdString(p.string());
}

}  // namespace

class DialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    console_init();
  }
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    root_ = dir_->path().toStdString();
    // The dialogs' work folders go below the scratch folder, where the test sees them.
    fs::create_directories(root_ / "tmp");
    qputenv("TMPDIR", QByteArray::fromStdString((root_ / "tmp").string()));
  }
  void cleanup() {
    qunsetenv("TMPDIR");
    dir_.reset();
  }

  // The same player and pictures give the same archives, byte for byte, as "-face" in the console,
  // and the pictures the dialog shows are the ones in the archives.
  void facesMatchTheConsole_data() {
    QTest::addColumn<int>("edition");
    QTest::addColumn<bool>("small");
    QTest::newRow("edition 99, small photo cut from the large") << 99 << false;
    QTest::newRow("edition 98, every picture given") << 98 << true;
  }
  void facesMatchTheConsole() {
    QFETCH(int, edition);
    QFETCH(bool, small);
    const fs::path pictures = root_ / "pictures";
    write_png(pictures / "G0123.png", 8, 8, 1);
    write_png(pictures / "L0123.png", 60, 80, 2);
    if (small) write_png(pictures / "S0123.png", edition == 98 ? 52 : 36, edition == 98 ? 74 : 43, 3);
    make_game(root_ / "console", edition);
    make_game(root_ / "window", edition);

    QString said;
    QCOMPARE(
        run_braxel(pictures, {QStringLiteral("-face"), q(root_ / "console"), QStringLiteral("123")}, &said),
        0);

    FacesDialog dialog;
    QCOMPARE(dialog.edition(), 0);
    dialog.preload(q(root_ / "window"), 123, q(pictures / "G0123.png"), q(pictures / "L0123.png"),
                   small ? q(pictures / "S0123.png") : QString());
    QCOMPARE(dialog.edition(), edition);
    const QImage shown[3] = {dialog.preview(FacesDialog::GameFace), dialog.preview(FacesDialog::LargePhoto),
                             dialog.preview(FacesDialog::SmallPhoto)};
    for (const QImage& image : shown) QVERIFY2(!image.isNull(), qPrintable(dialog.status()));
    QVERIFY2(dialog.install(), qPrintable(dialog.status()));
    QVERIFY2(dialog.status().startsWith(QStringLiteral("Installed player 123")), qPrintable(dialog.status()));

    const auto console_files = snapshot(root_ / "console");
    const auto window_files = snapshot(root_ / "window");
    QCOMPARE(window_files.size(), console_files.size());
    for (const auto& [name, bytes] : console_files) {
      QVERIFY2(window_files.count(name) == 1, name.c_str());
      QVERIFY2(window_files.at(name) == bytes, name.c_str());
    }
    // A game face, large and small photo went in; each shows as installed.
    const bool e98 = edition == 98;
    const fs::path faces = root_ / "window" / (e98 ? "required/FACES.VIV" : "gamedata/FACES99.VIV");
    QCOMPARE(installed_picture(faces, "FAC00123.FSH", e98 ? "face" : "FAC1"), shown[0]);
    QCOMPARE(installed_picture(root_ / "window/PHOTOS/BPHOTO.VIV", e98 ? "L123.FSH" : "0123.fsh",
                               e98 ? "l123" : "0123"),
             shown[1]);
    QCOMPARE(installed_picture(root_ / "window/PHOTOS/SPHOTO.VIV", e98 ? "S123.FSH" : "0123.fsh",
                               e98 ? "s123" : "0123"),
             shown[2]);
    QCOMPARE(shown[2].size(), e98 ? QSize(52, 74) : QSize(36, 43));
    // The dialog's work files are gone.
    QVERIFY(fs::is_empty(root_ / "tmp"));
  }

  // An install that fails at the last archive leaves every archive as it was and no temporary
  // behind, and the dialog says so (and stays open).
  void failedInstallChangesNothing_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("says");
    QTest::newRow("the small photo archive cannot be written beside")
        << QStringLiteral("blocked") << QStringLiteral("SPHOTO.tmp");
    QTest::newRow("the small photo archive is damaged")
        << QStringLiteral("damaged") << QStringLiteral("createshpi failed");
  }
  void failedInstallChangesNothing() {
    QFETCH(QString, what);
    QFETCH(QString, says);
    const fs::path game = root_ / "game";
    make_game(game, 99);
    write_png(root_ / "G0042.png", 8, 8, 4);
    write_png(root_ / "L0042.png", 60, 80, 5);
    FacesDialog dialog;
    dialog.preload(q(game), 42, q(root_ / "G0042.png"), q(root_ / "L0042.png"));
    QVERIFY(!dialog.preview(FacesDialog::SmallPhoto).isNull());
    // The game face and large photo archives are ready by the time the small photos fail.
    if (what == QStringLiteral("blocked"))
      fs::create_directories(game / "PHOTOS/SPHOTO.tmp");
    else
      write_file(game / "PHOTOS/SPHOTO.VIV",
                 text("BIGF not really an archive, only its name and some bytes"));
    const auto before = snapshot(game);
    QVERIFY(!dialog.install());
    QVERIFY2(dialog.status().startsWith(QStringLiteral("Nothing was installed")),
             qPrintable(dialog.status()));
    QVERIFY2(dialog.status().contains(says), qPrintable(dialog.status()));
    QCOMPARE(snapshot(game), before);
    QVERIFY(fs::is_empty(root_ / "tmp"));
  }

  // Pictures dropped on the dialog go where they are dropped, else where the game's own names say
  // (G, L or S and the number), else to the first picture missing; the folder of a successful
  // install is the next dialog's folder.
  void facesTakeDroppedPicturesAndRememberTheFolder() {
    const fs::path game = root_ / "game";
    make_game(game, 99);
    write_png(root_ / "L0042.png", 60, 80, 1);
    write_png(root_ / "mine.png", 36, 43, 2);
    write_png(root_ / "face.png", 8, 8, 3);
    FacesDialog dialog;
    dialog.setGameFolder(q(game));
    dialog.findChild<QSpinBox*>(QStringLiteral("playerNumber"))->setValue(42);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const auto path_of = [&](int kind) {
      return dialog.findChild<QLineEdit*>(QStringLiteral("picture%1").arg(kind))->text();
    };
    const auto drop = [&](const fs::path& file, QPoint at) {
      QMimeData data;
      data.setUrls({QUrl::fromLocalFile(q(file))});
      // As a drag from the file manager: it enters, then drops.
      QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&dialog, &enter);
      QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&dialog, &event);
    };
    const QWidget* small_column = dialog.findChild<QLineEdit*>(QStringLiteral("picture2"))->parentWidget();
    drop(root_ / "L0042.png", QPoint(1, 1));
    drop(root_ / "mine.png", small_column->geometry().center());
    drop(root_ / "face.png", QPoint(1, 1));
    QCOMPARE(path_of(FacesDialog::GameFace), q(root_ / "face.png"));
    QCOMPARE(path_of(FacesDialog::LargePhoto), q(root_ / "L0042.png"));
    QCOMPARE(path_of(FacesDialog::SmallPhoto), q(root_ / "mine.png"));
    QVERIFY2(dialog.install(), qPrintable(dialog.status()));
    QCOMPARE(installed_picture(game / "PHOTOS/SPHOTO.VIV", "0042.fsh", "0042").size(), QSize(36, 43));

    FacesDialog next;
    QCOMPARE(next.findChild<QLineEdit*>(QStringLiteral("gameFolder"))->text(), q(game));
    QCOMPARE(next.edition(), 99);
  }

  // The differences listed and the patch written are the console's for the same folders and
  // message: a changed picture as a partial image pack, a changed and a new entry, an untouched
  // archive, and an archive that has no original.
  void patchMatchesTheConsole() {
    const fs::path original = root_ / "original", changed = root_ / "changed";
    const Bytes pack_before =
        shpi_pack("GIMX", {{"FAC1", image_block(0x7B, 8, 8, Bytes(64, 3), palette_block(ramp()))},
                           {"FAC8", image_block(0x7B, 4, 4, Bytes(16, 9), palette_block(ramp()))}});
    const Bytes pack_after =
        shpi_pack("GIMX", {{"FAC1", image_block(0x7B, 8, 8, Bytes(64, 3), palette_block(ramp()))},
                           {"FAC8", image_block(0x7B, 4, 4, Bytes(16, 1), palette_block(ramp()))}});
    const Bytes same = bigf({{"rink.dat", Bytes(300, 0x5A)}});
    write_file(original / "gamedata/FACES99.VIV",
               bigf({{"FAC00002.FSH", pack_before}, {"rules.txt", text("old rules, one line")}}));
    write_file(changed / "gamedata/FACES99.VIV", bigf({{"FAC00002.FSH", pack_after},
                                                       {"rules.txt", text("new rules, two lines\n")},
                                                       {"extra.dat", Bytes(40, 0x11)}}));
    write_file(original / "gamedata/ARENA.VIV", same);
    write_file(changed / "gamedata/ARENA.VIV", same);
    write_file(changed / "sound/CROWD.VIV", bigf({{"cheer.asf", Bytes(120, 0x22)}}));
    write_file(changed / "readme.txt", Bytes(200, 'x'));  // no archive: not compared

    PatchDialog dialog;
    dialog.preload(q(original), q(changed), QStringLiteral("New faces for the second line"));
    QSignalSpy finished(&dialog, &PatchDialog::scanFinished);
    dialog.startScan();
    QVERIFY(finished.wait(60000));
    const QString crowd_note =
        QStringLiteral("sound\\CROWD.VIV: Couldn't load '%1'").arg(q(original / "sound/CROWD.VIV"));
    // In the archive's directory order; the picture pack holds only FAC8 (header, one slot, image
    // block, its palette).
    QCOMPARE(dialog.differenceLines(),
             (QStringList{QStringLiteral("gamedata\\FACES99.VIV\\extra.dat 40 %1").arg(kPatchNewEntry),
                          QStringLiteral("gamedata\\FACES99.VIV\\FAC00002.FSH %1 %2")
                              .arg(16 + 8 + 16 + 16 + 16 + 256 * 3)
                              .arg(kPatchChangedImages),
                          QStringLiteral("gamedata\\FACES99.VIV\\rules.txt 21 %1").arg(kPatchChangedEntry),
                          crowd_note}));
    QVERIFY(dialog.findChild<QPushButton*>(QStringLiteral("write"))->isEnabled());
    QVERIFY2(dialog.writePatch(q(root_ / "window.viv")), qPrintable(dialog.status()));
    // Written twice, the same patch: the difference archives stay until the dialog goes.
    QVERIFY2(dialog.writePatch(q(root_ / "again.viv")), qPrintable(dialog.status()));

    write_file(root_ / "info.txt",
               text("; made by hand\r\n!message\r\nNew faces for the second line\r\n!message\r\n"
                    "gamedata\\ARENA.VIV\r\ngamedata\\FACES99.VIV\r\nsound\\CROWD.VIV\r\n"));
    run_braxel(changed, {QStringLiteral("-makepatch"), q(root_ / "info.txt"), q(root_ / "console.viv"),
                         q(original) + QStringLiteral("/")});
    const Bytes console_patch = read_file(root_ / "console.viv");
    QVERIFY(!console_patch.empty());
    QVERIFY(read_file(root_ / "window.viv") == console_patch);
    QVERIFY(read_file(root_ / "again.viv") == console_patch);
    // Neither left a work file in either game folder.
    QCOMPARE(snapshot(changed).size(), std::size_t{4});
  }

  // Folders without differences: nothing to write; a cancelled search: nothing either; and a patch
  // file that cannot be written (a folder in its place) is reported without touching anything.
  void patchWithoutDifferences() {
    const fs::path original = root_ / "original", changed = root_ / "changed";
    const Bytes archive = bigf({{"rink.dat", Bytes(300, 0x5A)}});
    write_file(original / "ARENA.VIV", archive);
    write_file(changed / "ARENA.VIV", archive);
    PatchDialog dialog;
    dialog.preload(q(original), q(changed), QStringLiteral("nothing"));
    QSignalSpy finished(&dialog, &PatchDialog::scanFinished);
    dialog.startScan();
    QVERIFY(finished.wait(60000));
    QVERIFY(dialog.differenceLines().isEmpty());
    QVERIFY2(dialog.status().startsWith(QStringLiteral("No differences found")), qPrintable(dialog.status()));
    QVERIFY(!dialog.findChild<QPushButton*>(QStringLiteral("write"))->isEnabled());

    // A search cancelled (here at once) finds nothing and keeps no difference archive.
    write_file(changed / "ARENA.VIV", bigf({{"rink.dat", Bytes(300, 0x5B)}}));
    dialog.startScan();
    dialog.cancelScan();
    QVERIFY(finished.wait(60000));
    QVERIFY(dialog.differenceLines().isEmpty());
    QVERIFY2(dialog.status().startsWith(QStringLiteral("Cancelled")), qPrintable(dialog.status()));
    QVERIFY(!dialog.findChild<QPushButton*>(QStringLiteral("write"))->isEnabled());
    std::size_t work_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp"))
      work_files += e.is_regular_file() ? 1 : 0;
    QCOMPARE(work_files, std::size_t{0});

    dialog.startScan();
    QVERIFY(finished.wait(60000));
    QCOMPARE(dialog.differenceLines().size(), 1);
    fs::create_directories(root_ / "taken.viv");
    QVERIFY(!dialog.writePatch(q(root_ / "taken.viv")));
    QVERIFY2(dialog.status().contains(QStringLiteral("couldn't open")), qPrintable(dialog.status()));
    QVERIFY(fs::is_directory(root_ / "taken.viv"));
  }

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  fs::path root_;
};

QTEST_MAIN(DialogsTest)
#include "dialogs_qtest.moc"
